#!/usr/bin/env python3
"""Due snoozes of many mailboxes against a raw IMAP client doing the same
IMAP work.

Builds M mailboxes with K snoozed messages each (the state a snooze leaves:
the message in "Snoozed", unread flag cleared by the user's reading, an
entry in snooze.json) with every entry already due, then starts the program:
the time from the start until every message is back in INBOX is the
scheduler's figure. The reference moves the messages into "Snoozed" again
(not timed) and brings them back with one logged-in IMAP connection per
mailbox (logins not timed), message by message: UID SEARCH on the
Message-ID header, UID STORE -FLAGS (\\Seen), UID MOVE to INBOX, one after
another. Goal: the scheduler's time is at most 3 times the reference.

Usage: snooze.py BINARY [-m MAILBOXES] [-k SNOOZES_PER_MAILBOX]
Runs as root against the local mail stack (scripts/mailstack.sh).
"""

import argparse
import os
import secrets
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mailbench import VMAIL, BenchRoot, imap, start, stop, write_json_as  # noqa: E402
from mailbench import message_count as count  # noqa: E402

MESSAGE = ("From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: snoozed %d\r\n"
           "Date: Tue, 01 Jul 2003 10:52:37 +0200\r\nMessage-ID: <%s>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" + "x" * 2000 + "\r\n")


def write_snoozes(addr, entries):
    d = os.path.join(VMAIL, ".webmail", addr)
    write_json_as(os.path.join(d, "snooze.json"), entries, d)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("-m", type=int, default=10)
    p.add_argument("-k", type=int, default=100)
    a = p.parse_args()
    tag = secrets.token_hex(3)
    boxes = [("bench-snooze-%s-%d@example.test" % (tag, i), secrets.token_hex(8)) for i in range(a.m)]
    proc = None
    ids = {}
    with BenchRoot("wm-bench-snooze-") as br:
        root = br.path
        try:
            br.add_users(boxes)
            # The program makes each mailbox's file directory at its first start.
            proc, port = start(a.binary, root)
            stop(proc)
            proc = None
            conns = {}
            for addr, pw in boxes:
                c = imap(addr, pw)
                conns[addr] = c
                c.create("Snoozed")
                ids[addr] = ["sn-%s-%d-%s@example.test" % (tag, i, addr.split("@")[0]) for i in range(a.k)]
                for i, mid in enumerate(ids[addr]):
                    typ, _ = c.append("Snoozed", "(\\Seen)", None, (MESSAGE % (i, mid)).encode())
                    assert typ == "OK"
                os.makedirs(os.path.join(VMAIL, ".webmail", addr), exist_ok=True)
                write_snoozes(addr, [{"messageId": mid, "wakeAt": 1, "origFolder": ""} for mid in ids[addr]])
            n = a.m * a.k

            t0 = time.perf_counter()
            proc, port = start(a.binary, root)
            for addr, c in conns.items():
                while count(c, "INBOX") < a.k:
                    if time.perf_counter() - t0 > 900:
                        sys.exit("the scheduler did not wake every message")
                    time.sleep(0.05)
            sched = time.perf_counter() - t0
            stop(proc)
            proc = None
            for addr, c in conns.items():
                assert count(c, "Snoozed") == 0, addr
                c.select("INBOX")
                typ, d = c.uid("SEARCH", None, "UNSEEN")
                assert len(d[0].split()) == a.k, "woken messages are unread"

            # The reference: the same messages back in "Snoozed", then the raw client.
            for addr, c in conns.items():
                c.select("INBOX")
                typ, d = c.uid("SEARCH", None, "ALL")
                c.uid("STORE", b",".join(d[0].split()), "+FLAGS.SILENT", "(\\Seen)")
                c.uid("MOVE", b",".join(d[0].split()), "Snoozed")
            t0 = time.perf_counter()
            for addr, c in conns.items():
                c.select("Snoozed")
                for mid in ids[addr]:
                    typ, d = c.uid("SEARCH", None, "HEADER", "Message-ID", "<%s>" % mid)
                    uid = d[0].split()[-1]
                    c.uid("STORE", uid, "-FLAGS.SILENT", "(\\Seen)")
                    c.uid("MOVE", uid, "INBOX")
            raw = time.perf_counter() - t0
            for addr, c in conns.items():
                assert count(c, "INBOX") == a.k, addr
                c.logout()
        finally:
            if proc:
                stop(proc)

    print("%d due snoozes across %d mailboxes" % (n, a.m))
    print("scheduler (start to all woken)      %7.2f s" % sched)
    print("raw IMAP client (logged in)         %7.2f s" % raw)
    print("ratio %.2f   (goal <= 3)" % (sched / raw))


if __name__ == "__main__":
    main()
