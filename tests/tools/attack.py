#!/usr/bin/env python3
"""Attacks of clients without credentials against a running agent, each bounded to seconds.

Usage: attack.py PORT TOKEN MAX_CONNS

The attacker connects from 127.0.0.1; the legitimate phone, which has the token, from 127.0.0.2 (any
127.x address reaches the loopback listener). During each attack the phone must be served within 1 s; after
it, every slot the attacker held must be back. Prints one line per check and exits non-zero on a failure.
"""
import socket
import ssl
import sys
import threading
import time

PORT = int(sys.argv[1])
TOKEN = sys.argv[2]
MAX_CONNS = int(sys.argv[3])
PER_PEER = max(1, MAX_CONNS // 2)
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def dial(alpn, source="127.0.0.1", timeout=5.0):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=timeout, source_address=(source, 0))
    return ctx.wrap_socket(raw)


def read_until(sock, needle, timeout):
    """Reads until `needle` arrives, the connection ends or `timeout` passes; returns what was read."""
    got = b""
    end = time.monotonic() + timeout
    while needle not in got:
        left = end - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            break
        if not chunk:
            break
        got += chunk
    return got


def phone_served(source="127.0.0.2", limit=1.0):
    """The phone asks for the endpoints list with the token; True when the 200 reply came within `limit`."""
    start = time.monotonic()
    try:
        s = dial("http/1.1", source, timeout=limit)
        s.sendall(b"GET /api/endpoints HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN.encode() +
                  b"\r\nConnection: close\r\n\r\n")
        got = read_until(s, b"\"port\"", limit)
        s.close()
    except OSError:
        return False
    return got.startswith(b"HTTP/1.1 200") and time.monotonic() - start <= limit


def slots_back():
    """The attacker's own share of connections is usable again, all at once, and so is the phone's."""
    conns = []
    try:
        for _ in range(PER_PEER):
            s = dial("http/1.1")
            s.sendall(b"GET /api/endpoints HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN.encode() +
                      b"\r\n\r\n")
            conns.append(s)
        ok = all(read_until(s, b"\"port\"", 3.0).startswith(b"HTTP/1.1 200") for s in conns)
    except OSError:
        ok = False
    for s in conns:
        s.close()
    return ok and phone_served()


# --- HTTP/2 frames ---------------------------------------------------------------------------------

def frame(ftype, flags, stream, payload=b""):
    n = len(payload)
    return bytes([n >> 16 & 0xff, n >> 8 & 0xff, n & 0xff, ftype, flags]) + stream.to_bytes(4, "big") + payload


def hpack_literal(name, value):
    def length(n):  # 7-bit prefix integer, no Huffman bit
        if n < 127:
            return bytes([n])
        out, n = bytearray([127]), n - 127
        while n >= 128:
            out.append(0x80 | (n & 0x7f))
            n >>= 7
        out.append(n)
        return bytes(out)
    return b"\x00" + length(len(name)) + name + length(len(value)) + value


def h2_headers(stream, method, path, end_stream, extra=()):
    block = b"".join(hpack_literal(k, v) for k, v in
                     [(b":method", method), (b":scheme", b"https"), (b":path", path), (b":authority", b"x")] +
                     list(extra))
    return frame(1, 0x4 | (0x1 if end_stream else 0), stream, block)


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)


def during(name, attack, hold):
    """Runs `attack` (which returns its sockets) and checks the phone while the attack holds."""
    socks = []
    try:
        socks = attack()
        time.sleep(0.3)  # let the agent take in what was sent
        check(phone_served(), f"{name}: the phone is served within 1 s during the attack")
        hold(socks)
    except OSError as e:  # the attack itself could not be run: the agent no longer takes connections
        check(False, f"{name}: the attack failed to connect: {e}")
    finally:
        for s in socks:
            try:
                s.close()
            except OSError:
                pass
    time.sleep(0.3)
    check(slots_back(), f"{name}: every slot is back after the attack")


# 1. A chunk-size line that never ends, then the client goes away.
def chunk_extension():
    socks = []
    for _ in range(MAX_CONNS):
        try:
            s = dial("http/1.1")
            s.sendall(b"POST /api/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                      b"e" * 100_000)
            socks.append(s)
        except OSError:
            pass  # beyond its share the attacker's connections are closed at once
    return socks


def chunk_extension_hold(socks):
    answered = sum(1 for s in socks if read_until(s, b"400 Bad Request", 3.0).startswith(b"HTTP/1.1 400"))
    check(socks and answered == len(socks), f"chunk extension: {answered} of {len(socks)} connections answered 400")


# 2. HTTP/2 connections, each with 100 enrollment streams whose bodies never come, and as many streams
#    with wrong tokens.
def h2_streams():
    socks = []
    for c in range(PER_PEER):
        s = dial("h2")
        out = PREFACE
        for i in range(100):
            sid = 2 * i + 1
            if c % 2 == 0:
                out += h2_headers(sid, b"POST", b"/api/enroll", False, [(b"content-length", b"100")])
            else:
                out += h2_headers(sid, b"GET", b"/api/endpoints", True, [(b"authorization", b"Bearer nope")])
        s.sendall(out)
        socks.append(s)
    return socks


def h2_hold(socks):
    time.sleep(1.0)
    check(phone_served(), "h2 streams: the phone is still served a second into the attack")


# 3. Bodies that start and then stall.
def slow_bodies():
    socks = []
    for _ in range(MAX_CONNS):
        try:
            s = dial("http/1.1")
            s.sendall(b"POST /api/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"c")
            socks.append(s)
        except OSError:
            pass
    return socks


def slow_bodies_hold(socks):
    # The body deadline (10 s) ends every stalled request with 408 and frees its connection.
    timed_out = sum(1 for s in socks if read_until(s, b"408", 12.0).startswith(b"HTTP/1.1 408"))
    check(socks and timed_out == len(socks), f"slow bodies: {timed_out} of {len(socks)} requests ended with 408")


# 4. A header spread over many short lines.
def header_lines():
    s = dial("http/1.1")
    s.sendall(b"GET /api/endpoints HTTP/1.1\r\nHost: x\r\n" +
              b"".join(b"X-F%04d: %s\r\n" % (i, b"v" * 90) for i in range(200)) + b"\r\n")
    return [s]


def header_lines_hold(socks):
    got = read_until(socks[0], b"\r\n\r\n", 3.0)
    check(got.startswith(b"HTTP/1.1 431"), "header lines: 20 KB over 200 lines gets 431")


check(phone_served(), "before: the phone is served")
during("chunk extension", chunk_extension, chunk_extension_hold)
during("h2 streams", h2_streams, h2_hold)
during("slow bodies", slow_bodies, slow_bodies_hold)
during("header lines", header_lines, header_lines_hold)
print(f"{len(failures)} failed", flush=True)
sys.exit(1 if failures else 0)
