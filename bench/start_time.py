#!/usr/bin/env python3
"""Cold start of a server: starts COMMAND, and prints the milliseconds from exec until a line holding
TEXT reaches its standard error (--line) and until 127.0.0.1:PORT accepts a connection (--port), then,
after --settle seconds, the process's resident set (VmRSS, KiB). The process is then stopped by its own
id (SIGTERM, then SIGKILL after 5 s). Output: one line of name=value pairs. Not a test: figures only.

Usage: bench/start_time.py [--line TEXT] [--port PORT] [--settle S] -- COMMAND...
"""
import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import time


def port_open(port):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--line")
    ap.add_argument("--port", type=int)
    ap.add_argument("--settle", type=float, default=0)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    out = {}
    buf = b""
    want = a.line.encode() if a.line else None
    deadline = t0 + 20
    try:
        while time.monotonic() < deadline and p.poll() is None:
            if want is not None and "line_ms" not in out:
                ready, _, _ = select.select([p.stderr], [], [], 0.0005)
                if ready:
                    chunk = os.read(p.stderr.fileno(), 65536)
                    buf += chunk
                    if want in buf:
                        out["line_ms"] = (time.monotonic() - t0) * 1000
            else:
                time.sleep(0.0005)
            if a.port and "port_ms" not in out and port_open(a.port):
                out["port_ms"] = (time.monotonic() - t0) * 1000
            if (want is None or "line_ms" in out) and (not a.port or "port_ms" in out):
                break
        if p.poll() is not None:
            sys.exit(f"{cmd[0]} ended early: {buf.decode(errors='replace')[-400:]}")
        # Keep draining standard error while settling, so a chatty server never blocks on the pipe.
        end = time.monotonic() + a.settle
        while time.monotonic() < end:
            ready, _, _ = select.select([p.stderr], [], [], max(0.0, end - time.monotonic()))
            if ready and not os.read(p.stderr.fileno(), 65536):
                break
        out["rss_kib"] = rss_kib(p.pid)
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    print(" ".join(f"{k}={v:.1f}" if isinstance(v, float) else f"{k}={v}" for k, v in out.items()))


if __name__ == "__main__":
    main()
