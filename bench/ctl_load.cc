// ctl_load: a load generator for the control routes, which need a client certificate (h2load cannot
// present one). It keeps CLIENTS requests in flight over HTTP/2 (multiplexed on as few connections as
// libcurl chooses) or HTTP/1.1 (one connection each) until REQUESTS have completed, then prints the
// request rate, bytes per second, latency percentiles and the status codes seen.
// Usage: ctl_load URL CERT KEY [CLIENTS=16] [REQUESTS=20000] [h1]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returning the full byte count tells libcurl the data was taken; any other value would abort the
// transfer with a write error.
size_t sink(char*, size_t size, size_t n, void* counter) {
  *static_cast<size_t*>(counter) += size * n;
  return size * n;
}

// One unit of concurrency: its easy handle is reused for request after request, and start is reset
// at each launch.
struct Slot {
  CURL* easy = nullptr;
  Clock::time_point start;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ctl_load URL CERT KEY [CLIENTS] [REQUESTS] [h1]\n");
    return 2;
  }
  const char* url = argv[1];
  int clients = argc > 4 ? std::atoi(argv[4]) : 16;
  long total = argc > 5 ? std::atol(argv[5]) : 20000;
  bool h1 = argc > 6 && std::string(argv[6]) == "h1";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, h1 ? CURLPIPE_NOTHING : CURLPIPE_MULTIPLEX);
  size_t bytes = 0;
  std::vector<Slot> slots(clients);
  std::vector<double> lat;
  lat.reserve(total);
  std::map<long, long> codes;
  long started = 0;
  // Adding a handle only queues it; the transfer advances in curl_multi_perform. Callers check
  // started < total first, so no more than total requests are launched.
  auto launch = [&](Slot& s) {
    curl_multi_add_handle(multi, s.easy);
    s.start = Clock::now();
    started++;
  };
  for (auto& s : slots) {
    s.easy = curl_easy_init();
    curl_easy_setopt(s.easy, CURLOPT_URL, url);
    curl_easy_setopt(s.easy, CURLOPT_SSLCERT, argv[2]);
    curl_easy_setopt(s.easy, CURLOPT_SSLKEY, argv[3]);
    curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(s.easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(s.easy, CURLOPT_HTTP_VERSION, h1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    // With HTTP/2, a new transfer waits to learn whether a pending connection can multiplex;
    // otherwise the first burst could open a connection per slot.
    curl_easy_setopt(s.easy, CURLOPT_PIPEWAIT, h1 ? 0L : 1L);
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &bytes);
    // The pointer leads from a finished handle back to its slot. It stays valid because slots is
    // sized up front and never grows.
    curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
    if (started < total) launch(s);
  }
  auto t0 = Clock::now();
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    CURLMsg* msg;
    int left;
    while ((msg = curl_multi_info_read(multi, &left)) != nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* s = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
      long code = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
      // Completed transfers count under their HTTP status, errors such as 404 included; failed
      // ones under the negated CURLcode, so a refused connection (7) shows as -7.
      codes[msg->data.result == CURLE_OK ? code : -static_cast<long>(msg->data.result)]++;
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s->start).count());
      // A handle must leave the multi before it can be added again. Removal also invalidates msg,
      // so its result is read first.
      curl_multi_remove_handle(multi, s->easy);
      if (started < total) launch(*s);
    }
    if (running > 0 || started < total) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running > 0 || static_cast<long>(lat.size()) < total);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(lat.begin(), lat.end());
  // Needs lat sorted: with 20000 samples, p99 reads index 19800. The min keeps the index inside
  // the vector.
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))]; };
  std::printf("requests %zu in %.2f s: %.0f req/s, %.2f MB/s, latency ms p50 %.3f p99 %.3f max %.3f, codes",
              lat.size(), secs, lat.size() / secs, bytes / secs / 1e6, pct(0.5), pct(0.99), lat.back());
  for (auto [c, n] : codes) std::printf(" %ld:%ld", c, n);
  std::printf("\n");
  for (auto& s : slots) curl_easy_cleanup(s.easy);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  return 0;
}
