#!/usr/bin/env python3
"""Many event streams on one small machine.

1. Memory: the program's resident memory grows by so much per open
   /api/events stream (M mailboxes, S streams each, all signed in), next to
   the growth per idle keep-alive connection (one GET /healthz each) measured
   on a second, fresh process in the same run. Goal: a stream costs at most
   24 KiB more than an idle connection.
2. One IDLE connection per mailbox however many streams: Dovecot's count of
   IMAP connections (doveadm who) before and after the streams opened.
3. Latency: R deliveries through Postfix, each to one of the mailboxes;
   from the end of the SMTP transaction to the "mail" event on every stream
   of that mailbox, next to a raw IMAP client idling on the same INBOX that
   sees the EXISTS. Goal: p99 at most 250 ms more than the raw client's
   (the program waits 100 ms for a burst to end before it tells).

Usage: event_streams.py BINARY [-m MAILBOXES] [-s STREAMS_PER_MAILBOX] [-r DELIVERIES]
Runs as root against the local mail stack (scripts/mailstack.sh).
"""

import argparse
import asyncio
import os
import resource
import secrets
import smtplib
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailbench  # noqa: E402
from mailbench import SCRIPTS, BenchRoot, imap, login, stop  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def start(binary, root, name):
    # One log per process: its port is read from it.
    return mailbench.start(binary, root, name + ".log", healthy=True)


def imap_count(addresses):
    out = subprocess.run(["doveadm", "who", "-1"], capture_output=True, text=True).stdout
    want = set(addresses)
    return sum(1 for line in out.splitlines()[1:] if line.split() and line.split()[0] in want)


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


async def idle_connections(port, n):
    conns = []
    sem = asyncio.Semaphore(512)

    async def one():
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
            head = await r.readuntil(b"\r\n\r\n")
            length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
            await r.readexactly(length)
            conns.append((r, w))

    await asyncio.gather(*(one() for _ in range(n)))
    return conns


class Stream:
    def __init__(self, mailbox):
        self.mailbox = mailbox
        self.events = asyncio.Queue()

    async def open(self, port, cookie, sem):
        async with sem:
            self.r, self.w = await asyncio.open_connection("127.0.0.1", port)
            self.w.write(("GET /api/events HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n"
                          "Cookie: webmail_session=%s\r\n\r\n" % cookie).encode())
            head = await self.r.readuntil(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200"), head[:40]
            self.chunked = b"chunked" in head.lower()
            await self.block()  # ": connected"

    async def block(self):
        text = b""
        while b"\n\n" not in text:
            if self.chunked:
                size = int((await self.r.readuntil(b"\r\n"))[:-2], 16)
                text += await self.r.readexactly(size + 2)
                text = text[:-2]
            else:
                text += await self.r.read(4096)
        return text.decode()

    async def pump(self):
        try:
            while True:
                b = await self.block()
                if "event: mail" in b:
                    self.events.put_nowait(time.perf_counter())
        except (asyncio.IncompleteReadError, ConnectionError):
            pass


def raw_idle(address, password, ready, seen):
    """A plain IMAP client idling on INBOX: puts the time of the first EXISTS
    in seen, then ends."""
    c = imap(address, password)
    c.select("INBOX")
    c.send(b"i1 IDLE\r\n")
    c.readline()  # "+ idling"
    ready.set()
    while b"EXISTS" not in c.readline():
        pass
    seen.put_nowait(time.perf_counter())
    c.send(b"DONE\r\n")
    while not c.readline().startswith(b"i1 "):
        pass
    c.logout()


def deliver(to):
    msg = ("From: bench@other.test\r\nTo: %s\r\nSubject: latency %s\r\nMessage-ID: <%s@other.test>\r\n\r\nx\r\n"
           % (to, secrets.token_hex(3), secrets.token_hex(8)))
    with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
        s.sendmail("bench@other.test", [to], msg)
    return time.perf_counter()


async def main_async(a, binary, root, boxes):
    import queue
    # 1a. The reference: idle keep-alive connections on a fresh process.
    proc, port = start(binary, root, "idle")
    try:
        base = rss_kib(proc.pid)
        conns = await idle_connections(port, a.m * a.s)
        await asyncio.sleep(1)
        idle_per = (rss_kib(proc.pid) - base) / len(conns)
        for _, w in conns:
            w.close()
    finally:
        stop(proc)

    # 1b. The streams, on another fresh process.
    proc, port = start(binary, root, "streams")
    try:
        cookies = {}
        for addr, pw in boxes:
            cookies[addr] = login(port, addr, pw)
        addrs = [b[0] for b in boxes]
        imap_before = imap_count(addrs)
        await asyncio.sleep(1)
        base = rss_kib(proc.pid)
        streams = [Stream(addr) for addr in addrs for _ in range(a.s)]
        sem = asyncio.Semaphore(512)
        t0 = time.perf_counter()
        await asyncio.gather(*(s.open(port, cookies[s.mailbox], sem) for s in streams))
        opened = time.perf_counter() - t0
        pumps = [asyncio.create_task(s.pump()) for s in streams]
        # Watchers dial, log in and select in the background.
        deadline = time.time() + 120
        while imap_count(addrs) < imap_before + a.m and time.time() < deadline:
            await asyncio.sleep(0.5)
        await asyncio.sleep(1)
        stream_per = (rss_kib(proc.pid) - base) / len(streams)
        imap_after = imap_count(addrs)

        # 3. Latency, one delivery at a time, once every watcher is idling:
        # a first (untimed) mail to each mailbox reaches each of its streams.
        by_box = {}
        for s in streams:
            by_box.setdefault(s.mailbox, []).append(s)
        warm_missed = 0
        for addr, _ in boxes:
            await asyncio.to_thread(deliver, addr)
        for s in streams:
            try:
                await asyncio.wait_for(s.events.get(), 60)
            except asyncio.TimeoutError:
                warm_missed += 1
        await asyncio.sleep(1.5)
        missed = 0
        ours, raw = [], []
        for i in range(a.r):
            addr, pw = boxes[i % len(boxes)]
            ready, seen = threading.Event(), queue.Queue()
            t = threading.Thread(target=raw_idle, args=(addr, pw, ready, seen), daemon=True)
            t.start()
            ready.wait(30)
            for s in by_box[addr]:
                while not s.events.empty():
                    s.events.get_nowait()
            sent = await asyncio.to_thread(deliver, addr)
            for s in by_box[addr]:
                try:
                    got = await asyncio.wait_for(s.events.get(), 30)
                    ours.append((got - sent) * 1000)
                except asyncio.TimeoutError:
                    missed += 1
            raw.append((await asyncio.to_thread(seen.get, True, 30) - sent) * 1000)
            t.join(5)
            await asyncio.sleep(0.3)  # let the burst window of this mailbox close
        for p in pumps:
            p.cancel()
        for s in streams:
            s.w.close()
    finally:
        stop(proc)

    print("streams: %d over %d mailboxes, opened in %.1f s" % (len(streams), a.m, opened))
    print("memory per idle keep-alive connection: %.1f KiB" % idle_per)
    print("memory per event stream:               %.1f KiB (%.1f KiB more; goal: at most 24)"
          % (stream_per, stream_per - idle_per))
    print("IMAP connections of the mailboxes: %d before the streams, %d with them (+%d; goal: +%d, one per mailbox)"
          % (imap_before, imap_after, imap_after - imap_before, a.m))
    print("streams without the first mail's event: %d; timed deliveries a stream missed: %d" % (warm_missed, missed))
    p99o, p99r = percentile(ours, 99), percentile(raw, 99)
    print("delivery -> event p50 %.0f ms p99 %.0f ms (every stream of the mailbox, %d samples)"
          % (statistics.median(ours), p99o, len(ours)))
    print("delivery -> raw IDLE EXISTS p50 %.0f ms p99 %.0f ms (%d samples)" % (statistics.median(raw), p99r, len(raw)))
    print("p99 difference: %.0f ms (goal: at most 250)" % (p99o - p99r))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("-m", type=int, default=100, help="mailboxes")
    p.add_argument("-s", type=int, default=100, help="streams per mailbox")
    p.add_argument("-r", type=int, default=20, help="deliveries timed")
    a = p.parse_args()
    need = a.m * a.s * 2 + 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(need, hard)), hard))
    subprocess.run([os.path.join(SCRIPTS, "mailstack.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    tag = secrets.token_hex(3)
    boxes = [("bench-ev%d-%s@example.test" % (i, tag), secrets.token_hex(8)) for i in range(a.m)]
    with BenchRoot("wm-bench-streams-") as br:
        br.add_users(boxes)
        asyncio.run(main_async(a, os.path.abspath(a.binary), br.path, boxes))


if __name__ == "__main__":
    main()
