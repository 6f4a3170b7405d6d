#!/usr/bin/env python3
"""/api/send end to end against a direct SMTP submission of the same bytes.

Starts the program on a root of its own, signs a fresh mailbox in, and sends
the same message N times through /api/send (request, sender check, message
building, submission through Postfix, answer; the Sent copy over IMAP follows
the answer, and the run checks afterwards that every send left one). The
reference submits the bytes the program produced (its Sent copy) N times
straight to 127.0.0.1:587 the same way the program does: a fresh connection,
STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA. Goal: the ratio of the medians is at
most 1.1.

Usage: send.py BINARY [-n N] [--attachment-kib K] [--pause-ms MS]
Runs as root against the local mail stack (scripts/mailstack.sh).
"""

import argparse
import base64
import http.client
import json
import os
import secrets
import smtplib
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mailbench import SCRIPTS, BenchRoot, imap, login, post, start, stop, tls  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("-n", type=int, default=40)
    p.add_argument("--attachment-kib", type=int, default=100)
    p.add_argument("--pause-ms", type=int, default=0,
                   help="wait between sends (both sides), so that a send's Sent copy does not overlap the next")
    a = p.parse_args()

    subprocess.run([os.path.join(SCRIPTS, "mailstack.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    tag = secrets.token_hex(4)
    sender, rcpt = "bench-s-%s@example.test" % tag, "bench-r-%s@example.test" % tag
    spw, rpw = secrets.token_hex(8), secrets.token_hex(8)
    with BenchRoot("wm-bench-send-") as br:
        br.add_users([(sender, spw), (rcpt, rpw)])
        proc, port = start(a.binary, br.path, healthy=True)
        try:
            cookie = login(port, sender, spw)

            body = json.dumps({
                "to": ["Receiver <%s>" % rcpt], "subject": "bench " + tag,
                "html": "<p>" + "Lorem ipsum dolor sit amet. " * 400 + "</p>",
                "attachments": [{"filename": "data.bin", "mime": "application/octet-stream",
                                 "data": base64.b64encode(os.urandom(a.attachment_kib * 1024)).decode()}],
            }).encode()

            # Warm-up: the session's IMAP connection is opened by the first use.
            post(port, "/api/send", body, cookie)
            api = []
            for _ in range(a.n):
                time.sleep(a.pause_ms / 1000)
                t0 = time.perf_counter()
                status, data, _ = post(port, "/api/send", body, cookie)
                api.append(time.perf_counter() - t0)
                assert status == 200, (status, data)

            # The session's next request runs after the last Sent copy was stored.
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            c.request("GET", "/api/messages?folder=Sent", headers={"Cookie": "webmail_session=" + cookie})
            assert c.getresponse().status == 200
            c.close()

            # The bytes the program submitted: its Sent copy, one per send.
            c = imap(sender, spw)
            c.select("Sent")
            typ, d = c.uid("SEARCH", None, "ALL")
            assert len(d[0].split()) == a.n + 1, "Sent copies: %d of %d" % (len(d[0].split()), a.n + 1)
            uid = d[0].split()[-1]
            typ, msg = c.uid("FETCH", uid, "(BODY.PEEK[])")
            raw = msg[0][1]
            c.logout()

            ctx = tls()  # made once: loading the CA store would dominate
            smtp = []
            for _ in range(a.n + 1):
                time.sleep(a.pause_ms / 1000)
                t0 = time.perf_counter()
                # No name lookup for EHLO and no QUIT, as the program does it.
                m = smtplib.SMTP("127.0.0.1", 587, local_hostname="localhost", timeout=60)
                m.starttls(context=ctx)
                m.login(sender, spw)
                m.sendmail(sender, [rcpt], raw)
                m.close()
                smtp.append(time.perf_counter() - t0)
            smtp = smtp[1:]
        finally:
            stop(proc)

    ma, ms = statistics.median(api), statistics.median(smtp)
    print("message: %d bytes (request body %d bytes), %d sends each" % (len(raw), len(body), a.n))
    print("/api/send          median %7.1f ms  p90 %7.1f ms" % (ma * 1e3, sorted(api)[int(a.n * 0.9)] * 1e3))
    print("direct submission  median %7.1f ms  p90 %7.1f ms" % (ms * 1e3, sorted(smtp)[int(a.n * 0.9)] * 1e3))
    print("ratio (medians)    %.2f   (goal <= 1.1)" % (ma / ms))


if __name__ == "__main__":
    main()
