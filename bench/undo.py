#!/usr/bin/env python3
"""Undo send held by the server against a direct send.

With an undo window of W seconds (default 10) the web client hands the
message to /api/schedule due W seconds after the click. Each round times,
from the request until the recipient's INBOX holds the message, (a) that
held send and (b) a plain /api/send of a message of the same size. Goal: the
median held send takes at most W + 1.2 times the median direct send.

The due time is whole seconds (floor(now) + W), as the client computes it.

Usage: undo.py BINARY [-n ROUNDS] [-w SECONDS]
Runs as root against the local mail stack (scripts/mailstack.sh).
"""

import argparse
import json
import os
import secrets
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mailbench import BenchRoot, imap, login, post, start, stop  # noqa: E402


def delivered(c, mid, t0, limit=120):
    """Seconds from t0 until the connection's INBOX holds the message."""
    while True:
        c.noop()
        typ, d = c.uid("SEARCH", None, "HEADER", "Message-ID", "<%s>" % mid)
        if d[0].split():
            return time.perf_counter() - t0
        if time.perf_counter() - t0 > limit:
            sys.exit("%s was not delivered" % mid)
        time.sleep(0.01)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("-n", type=int, default=5)
    p.add_argument("-w", type=int, default=10)
    a = p.parse_args()
    tag = secrets.token_hex(3)
    sender, rcpt = "bench-u-%s@example.test" % tag, "bench-ur-%s@example.test" % tag
    spw, rpw = secrets.token_hex(8), secrets.token_hex(8)
    proc = None
    held, direct = [], []
    with BenchRoot("wm-bench-undo-") as br:
        try:
            br.add_users([(sender, spw), (rcpt, rpw)])
            proc, port = start(a.binary, br.path, healthy=True)
            cookie = login(port, sender, spw)
            watch = imap(rcpt, rpw)
            watch.select("INBOX")

            def message(subject):
                return {"from": sender, "to": [rcpt], "subject": subject,
                        "text": "Lorem ipsum dolor sit amet. " * 200}

            # Warm-up: the session's IMAP connection opens at its first use.
            assert post(port, "/api/send", json.dumps(message("warm-up")), cookie)[0] == 200
            for i in range(a.n):
                body = message("held %d %s" % (i, tag))
                t0 = time.perf_counter()
                body["sendAt"] = int(time.time()) + a.w
                status, data, _ = post(port, "/api/schedule", json.dumps(body), cookie)
                assert status == 200, data
                held.append(delivered(watch, json.loads(data)["messageId"], t0))

                subject = "direct %d %s" % (i, tag)
                t0 = time.perf_counter()
                status, data, _ = post(port, "/api/send", json.dumps(message(subject)), cookie)
                assert status == 200, data
                while True:
                    watch.noop()
                    typ, d = watch.uid("SEARCH", None, "SUBJECT", '"%s"' % subject)
                    if d[0].split():
                        direct.append(time.perf_counter() - t0)
                        break
                    if time.perf_counter() - t0 > 120:
                        sys.exit("the direct send was not delivered")
                    time.sleep(0.01)
            watch.logout()
        finally:
            if proc:
                stop(proc)

    mh, md = statistics.median(held), statistics.median(direct)
    print("undo window %d s, %d rounds" % (a.w, a.n))
    print("held send (request to delivery)   median %6.2f s  max %6.2f s" % (mh, max(held)))
    print("direct send (request to delivery) median %6.2f s  max %6.2f s" % (md, max(direct)))
    print("goal: held <= %d + 1.2 x direct = %.2f s   (%s)" % (a.w, a.w + 1.2 * md,
                                                          "met" if mh <= a.w + 1.2 * md else "not met"))


if __name__ == "__main__":
    main()
