#!/usr/bin/env python3
"""Load for bench/lean_table.sh, on loopback only, running until it is stopped (SIGTERM):

  scrape URL HZ            GETs URL HZ times a second over one kept-alive plain HTTP connection, the way
                           Prometheus scrapes an exporter.
  hold PORT N PATH [HDR]   opens N TLS connections to 127.0.0.1:PORT (HTTP/1.1, certificate not checked),
                           sends one GET of PATH on each (with the header line HDR, such as
                           "Authorization: Bearer …") and reads whatever comes back, forever; writes
                           "ready" on standard output once every connection has received a first byte.
                           An event stream keeps sending; a plain reply leaves an idle kept-alive
                           connection, which is the point when the peer is a web server.
Not a test: load only.
"""
import http.client
import selectors
import signal
import socket
import ssl
import sys
import time
import urllib.parse


def scrape(url, hz):
    u = urllib.parse.urlsplit(url)
    period = 1.0 / hz
    conn = None
    nxt = time.monotonic()
    while True:
        try:
            if conn is None:
                conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
            conn.request("GET", u.path or "/")
            conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            conn = None
        nxt += period
        time.sleep(max(0.0, nxt - time.monotonic()))


def hold(port, n, path, header):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    sel = selectors.DefaultSelector()
    waiting = set()
    req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    if header:
        req += header + "\r\n"
    req = (req + "\r\n").encode()
    socks = []
    for _ in range(n):
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
        s.sendall(req)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        waiting.add(s)
        socks.append(s)
    announced = False
    while True:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            if not data:
                sel.unregister(s)
                sys.exit("a connection was closed by the server")
            waiting.discard(s)
        if not waiting and not announced:
            print("ready", flush=True)
            announced = True


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if sys.argv[1] == "scrape":
        scrape(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else "")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
