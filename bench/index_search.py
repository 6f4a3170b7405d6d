#!/usr/bin/env python3
"""The full-text index through the running program, next to references in
the same run.

  index_search.py <vexlo-webmail binary> [--sizes 1000,10000,50000] [--rounds 30]
                  [--only backfill,xsearch,listing,label,freshness] [--search-rounds 3]

For each size N a mailbox bench-index-N@example.test gets a folder Bench of N
messages (maildir files written directly, then indexed by Dovecot; kept
between runs). Then, on a program started for the run:

  backfill   from the first /api/index/status to "ready": messages per
             second, next to a reference client fetching the same items
             (SELECT, UID SEARCH ALL, UID FETCH 200 at a time) on one plain
             IMAP connection; the program's resident memory growth; index
             size on disk next to the maildir's;
  xsearch    p50 and p95 of /api/xsearch over 8 query shapes (one word, two
             words, phrase, from:, label:, date range, has:attachment, a word
             with no hit), and /api/search scope=all on the same words (the
             IMAP search the index replaces; fewer rounds, it is slow);
  listing    /api/messages of the folder with the index open, next to the
             same listing on a second program that never opens the index
             (alternating rounds, so that both see the same load);
  label      POST /api/label (add and remove) next to POST /api/flags;
  freshness  delivery through Postfix until the message is a hit of
             /api/xsearch, next to delivery until it is a row of
             /api/messages (p50 and p95 of 10 deliveries).

Goals: xsearch p95 <= 50 ms and >= 100x faster than /api/search; backfill
>= 1,000 msg/s and <= 1.5x the reference; memory growth <= 64 MiB;
freshness p95 <= 5 s; listing <= 1.1x; label <= 1.2x flags. Every figure is
printed with the load average of the machine. Runs as root against the local
mail stack; not part of CI.
"""

import argparse
import http.client
import os
import shutil
import smtplib
import statistics
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_messages as rm  # noqa: E402  (maildir builder, plain IMAP client, program runner)

ITEMS = (b"(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[1]<0.24000> BODY.PEEK[1.1]<0.24000> "
         b"BODY.PEEK[2]<0.24000> BODY.PEEK[2.1]<0.24000> "
         b"BODY.PEEK[HEADER.FIELDS (References List-Id List-Unsubscribe Precedence Auto-Submitted)])")


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def du(path):
    total = 0
    for root, _, files in os.walk(path):
        for n in files:
            try:
                total += os.lstat(os.path.join(root, n)).st_size
            except OSError:
                pass
    return total


def reference_fetch(raw):
    t0 = time.perf_counter()
    raw.command(b"SELECT Bench")
    uids = rm.search_uids(raw.command(b"UID SEARCH ALL"))
    for i in range(0, len(uids), 200):
        raw.command(b"UID FETCH " + rm.uid_set(uids[i:i + 200]) + b" " + ITEMS)
    raw.command(b"UNSELECT")
    return time.perf_counter() - t0


def load():
    with open("/proc/loadavg") as f:
        return "load %s" % " ".join(f.read().split()[:3])


def status(prog):
    return prog.get("/api/index/status")[1]


def xs(prog, q, **params):
    return prog.get("/api/xsearch?" + urllib.parse.urlencode(dict(q=q, **params)))


def deliver(address, word):
    s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
    s.sendmail("bench@other.test", [address],
               ("From: bench@other.test\r\nTo: %s\r\nSubject: %s\r\n\r\nfresh %s\r\n" % (address, word, word)).encode())
    s.quit()


def run_size(binary, n, rounds, only, search_rounds):
    address = "bench-index-%d@example.test" % n
    rm.ADDRESS, rm.PASSWORD = address, "bench-index-pass"
    rm.fixture("adduser", rm.TEST_ROOT, address, rm.PASSWORD)
    raw = rm.Raw(address, rm.PASSWORD)
    if rm.build_folder("Bench", n):
        raw.command(b"SELECT Bench")
        raw.command(b"FETCH 1:* (UID FLAGS ENVELOPE BODYSTRUCTURE)")
        raw.command(b"UNSELECT")
    # Every run measures a backfill from nothing.
    index_dir = os.path.join(rm.VMAIL, ".webmail", address, "index")
    shutil.rmtree(index_dir, ignore_errors=True)
    prog = rm.Program(binary)
    # The same listing on a program that never opens the index.
    bare = rm.Program(binary) if "listing" in only else None
    try:
        path = "/api/messages?folder=Bench&size=50"
        rss0 = rss_kib(prog.proc.pid)
        t0 = time.perf_counter()
        st = status(prog)
        while not st["ready"] or st["building"]:
            time.sleep(0.05)
            st = status(prog)
        backfill = time.perf_counter() - t0
        rss1 = rss_kib(prog.proc.pid)
        ref = statistics.median(reference_fetch(raw) for _ in range(3))
        # The reference kept the program's keep-alive connection idle long
        # enough for the server to close it.
        prog.conn = http.client.HTTPConnection("127.0.0.1", prog.port, timeout=600)
        print("size %d: %d documents (%s)" % (n, st["docs"], load()))
        print("  backfill          %8.2f s  %8.0f msg/s   reference fetch %.2f s  ratio %.2fx  (%s)" % (
            backfill, n / backfill, ref, backfill / ref, load()))
        print("  memory growth     %8.1f MiB" % ((rss1 - rss0) / 1024.0))
        print("  index on disk     %8.1f MiB  maildir %.1f MiB" % (du(index_dir) / 2**20, du(rm.maildir()) / 2**20))

        if bare:
            closed, opened = rm.median_pair(rounds, lambda: bare.get(path)[0], lambda: prog.get(path)[0])
            print("  listing           %8.1f ms  closed %.1f ms  ratio %.2fx  (%s)" % (
                opened, closed, opened / closed, load()))
        if not only & {"xsearch", "label", "freshness"}:
            return

        # A label on every 10th message for label:.
        lid = "Lblbench00001"
        prog.call("PUT", "/api/labels",
                        '{"labels":[{"id":"%s","name":"Bench","color":""}]}' % lid)
        for uid in range(1, min(n, 200) + 1, 10):
            prog.call("POST", "/api/label", '{"folder":"Bench","uid":%d,"labelId":"%s","add":true}' % (uid, lid))

        shapes = [("one word", "consectetur"), ("two words", "plain text"),
                  ("phrase", '"lorem ipsum dolor"'), ("from:", "from:sender5"), ("label:", "label:bench"),
                  ("date range", "after:2024-03-05 before:2024-03-09"),
                  ("has:attachment", "has:attachment"), ("no hit", "zzzznothing")]
        print("  %-16s %9s %9s %12s %8s  (%s)" % ("xsearch", "p50 ms", "p95 ms", "search p50", "speedup", load()))
        for name, q in shapes if "xsearch" in only else []:
            times = [xs(prog, q)[0] for _ in range(rounds)]
            word = q.split(":")[-1].strip('"') if name not in ("date range", "has:attachment", "label:") else None
            imap = None
            if word and search_rounds:
                imap = statistics.median(prog.get("/api/search?" + urllib.parse.urlencode(
                    dict(q=word, scope="all")))[0] for _ in range(search_rounds))
            print("  %-16s %9.1f %9.1f %12s %8s" % (
                name, pct(times, 50), pct(times, 95), "%.1f" % imap if imap else "-",
                "%.0fx" % (imap / pct(times, 50)) if imap else "-"))

        def label_round():
            t = time.perf_counter()
            prog.call("POST", "/api/label", '{"folder":"Bench","uid":2,"labelId":"%s","add":true}' % lid)
            prog.call("POST", "/api/label", '{"folder":"Bench","uid":2,"labelId":"%s","add":false}' % lid)
            return (time.perf_counter() - t) * 500

        def flags_round():
            t = time.perf_counter()
            prog.call("POST", "/api/flags", '{"folder":"Bench","uid":2,"flag":"flagged","add":true}')
            prog.call("POST", "/api/flags", '{"folder":"Bench","uid":2,"flag":"flagged","add":false}')
            return (time.perf_counter() - t) * 500

        if "label" in only:
            f, lbl = rm.median_pair(rounds, flags_round, label_round)
            print("  label             %8.1f ms  flags %.1f ms  ratio %.2fx  (%s)" % (lbl, f, lbl / f, load()))

        hits, rows = [], []
        for i in range(10 if "freshness" in only else 0):
            word = "fresh%d%s" % (i, os.urandom(3).hex())
            t0 = time.perf_counter()
            deliver(address, word)
            row = hit = None
            while hit is None or row is None:
                now = time.perf_counter() - t0
                if row is None and any(m["subject"] == word for m in
                                       prog.get("/api/messages?folder=INBOX&size=10")[1]["messages"]):
                    row = time.perf_counter() - t0
                if hit is None and xs(prog, word)[1]["total"] == 1:
                    hit = time.perf_counter() - t0
                if now > 60:
                    raise RuntimeError("delivery not seen in 60 s")
            hits.append(hit)
            rows.append(row)
            # Searches start a catch-up at most every 5 s: space deliveries so
            # each one measures a fresh wait, as a person's would.
            time.sleep(max(0.0, 5.5 - (time.perf_counter() - t0)))
        if hits:
            print("  freshness         p50 %.2f s p95 %.2f s   row in list p50 %.2f s p95 %.2f s  (%s)" % (
                pct(hits, 50), pct(hits, 95), pct(rows, 50), pct(rows, 95), load()))
    finally:
        prog.stop()
        if bare:
            bare.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("--sizes", default="1000,10000,50000")
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--only", default="backfill,xsearch,listing,label,freshness")
    ap.add_argument("--search-rounds", type=int, default=3,
                    help="rounds of the IMAP search reference per word (0: not measured)")
    a = ap.parse_args()
    only = set(a.only.split(","))
    subprocess.run([os.path.join(rm.SCRIPTS, "mailstack.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    for n in (int(x) for x in a.sizes.split(",")):
        run_size(a.binary, n, a.rounds, only, a.search_rounds)


if __name__ == "__main__":
    main()
