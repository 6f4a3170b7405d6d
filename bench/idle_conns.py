#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET /healthz
on each and reads its answer, then (all of them open and idle) prints the
resident memory of process PID (the sum over several processes when PID is a
comma-separated list, such as nginx's workers) and closes them.

Plain blocking sockets: all requests go out first, then every answer is read
(they wait in the kernel meanwhile). This opens 10,000 connections in a few
seconds even on a loaded machine, well inside the servers' idle limits, so
every connection is still open when the memory is read.

usage: idle_conns.py PORT N PID[,PID...]
"""
import socket
import sys
import time


def rss_kib(pids):
    total = 0
    for pid in pids.split(","):
        with open(f"/proc/{pid}/status") as f:
            total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return total


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed inside the answer")
        body += chunk


def main():
    port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    request = b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"
    t0 = time.monotonic()
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(request)
        conns.append(s)
    for s in conns:
        read_answer(s)
    took = time.monotonic() - t0
    time.sleep(0.5)  # let the server settle into its idle wait
    rss = rss_kib(pid)
    # Still open? A connection the server closed reads EOF at once.
    open_count = 0
    for s in conns:
        s.setblocking(False)
        try:
            open_count += 1 if s.recv(1) else 0
        except BlockingIOError:
            open_count += 1
    print(f"{rss} {open_count} {took:.1f}")
    for s in conns:
        s.close()


main()
