#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET /healthz
on each and reads its answer, then (all of them open and idle) prints the
resident memory of process PID (the sum over several processes when PID is a
comma-separated list, such as nginx's workers) and closes them.

usage: idle_conns.py PORT N PID[,PID...]
"""
import asyncio
import sys


def rss_kib(pids):
    total = 0
    for pid in pids.split(","):
        with open(f"/proc/{pid}/status") as f:
            total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return total


async def open_one(port, sem, conns):
    async with sem:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        await reader.readexactly(length)
        conns.append((reader, writer))


async def main():
    port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    conns = []
    sem = asyncio.Semaphore(1024)
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    await asyncio.gather(*(open_one(port, sem, conns) for _ in range(n)))
    took = loop.time() - t0
    await asyncio.sleep(0.5)  # let the server settle into its idle wait
    rss = rss_kib(pid)
    # Still open? A closed connection reads EOF at once.
    open_count = sum(1 for r, _ in conns if not r.at_eof())
    print(f"{rss} {open_count} {took:.1f}")
    for _, w in conns:
        w.close()


asyncio.run(main())
