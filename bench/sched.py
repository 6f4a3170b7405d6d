#!/usr/bin/env python3
"""Due scheduled sends of many mailboxes against direct submissions of the
same bytes.

Starts the program on a root of its own with M mailboxes, schedules K sends
from each (far in the future) to one recipient mailbox, stops the program,
makes every entry due by rewriting the mailboxes' scheduled.json, and
starts it again: the time from the start until the recipient holds all M*K
messages is the scheduler's figure. The reference submits the same bytes
(the "Scheduled" copies) straight to 127.0.0.1:587 one after another, each
as its mailbox (fresh connection, STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA),
timed until the recipient holds them all as well. Goal: the scheduler's
time is at most 2 times the direct one.

Usage: sched.py BINARY [-m MAILBOXES] [-k SENDS_PER_MAILBOX]
Runs as root against the local mail stack (scripts/mailstack.sh).
"""

import argparse
import json
import os
import secrets
import smtplib
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mailbench import (VMAIL, BenchRoot, imap, login, message_count, post, start, stop,  # noqa: E402
                       tls, write_json_as)


def wait_count(c, folder, n, limit=600):
    end = time.time() + limit
    while True:
        have = message_count(c, folder)
        if have >= n:
            return
        if time.time() > end:
            sys.exit("only %d of %d messages arrived" % (have, n))
        time.sleep(0.05)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("-m", type=int, default=50)
    p.add_argument("-k", type=int, default=10)
    a = p.parse_args()
    tag = secrets.token_hex(3)
    rcpt, rpw = "bench-sched-rcpt-%s@example.test" % tag, secrets.token_hex(8)
    boxes = [("bench-sched-%s-%d@example.test" % (tag, i), secrets.token_hex(8)) for i in range(a.m)]
    proc = None
    with BenchRoot("wm-bench-sched-") as br:
        root = br.path
        try:
            br.add_users([(rcpt, rpw)] + boxes)
            proc, port = start(a.binary, root)
            later = int(time.time()) + 86400
            for addr, pw in boxes:
                cookie = login(port, addr, pw)
                for i in range(a.k):
                    st, data, _ = post(port, "/api/schedule", json.dumps({
                        "from": addr, "to": [rcpt], "subject": "bench %d" % i, "text": "x" * 2000,
                        "sendAt": later}), cookie)
                    assert st == 200, data
            stop(proc)
            proc = None

            raws = []
            for addr, pw in boxes:
                c = imap(addr, pw)
                c.select("Scheduled", readonly=True)
                typ, d = c.uid("SEARCH", None, "ALL")
                for uid in d[0].split():
                    typ, msg = c.uid("FETCH", uid, "(BODY.PEEK[])")
                    raws.append((addr, pw, msg[0][1]))
                c.logout()
                path = os.path.join(VMAIL, ".webmail", addr, "scheduled.json")
                entries = json.load(open(path))
                for e in entries:
                    e["sendAt"] = 1
                write_json_as(path, entries, path)
            n = len(raws)
            assert n == a.m * a.k, n

            watch = imap(rcpt, rpw)
            t0 = time.perf_counter()
            proc, port = start(a.binary, root)
            wait_count(watch, "INBOX", n)
            sched = time.perf_counter() - t0

            ctx = tls()
            t0 = time.perf_counter()
            for addr, pw, raw in raws:
                m = smtplib.SMTP("127.0.0.1", 587, local_hostname="localhost", timeout=60)
                m.starttls(context=ctx)
                m.login(addr, pw)
                m.sendmail(addr, [rcpt], raw)
                m.close()
            wait_count(watch, "INBOX", 2 * n)
            direct = time.perf_counter() - t0
            watch.logout()
        finally:
            if proc:
                stop(proc)

    print("%d due sends across %d mailboxes" % (n, a.m))
    print("scheduler (start to all delivered)  %7.2f s" % sched)
    print("direct submissions (all delivered)  %7.2f s" % direct)
    print("ratio %.2f   (goal <= 2)" % (sched / direct))


if __name__ == "__main__":
    main()
