// tarvik-agent entry point: wiring only.
int main() { return 0; }
