#!/usr/bin/env python3
"""/api/message next to the raw BODY.PEEK[] fetch of the same message, in the
same run.

  message_view.py <vexlo-webmail binary> [--rounds 15]

Starts the program on a root of its own with a fresh mailbox, appends a
100 KB HTML newsletter and a 5 MB message with attachments, then for each:

  raw   SELECT INBOX + UID FETCH <uid> (UID BODY.PEEK[]) on one logged-in
        connection (a plain client that reads the literal and nothing more);
  api   GET /api/message?uid=<uid> on one signed-in session (fetch, parse,
        sanitise, trackers, verdict, unsubscribe data, JSON).

Medians in ms and the ratio api/raw (goal: at most 1.3). Runs as root against
the local mail stack (scripts/mailstack.sh); not part of CI. Build the binary
with a Release configuration.
"""

import argparse
import base64
import os
import random
import secrets
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_messages as shared  # noqa: E402  (plain IMAP client and the program harness)


def newsletter(kib):
    rows = []
    i = 0
    while sum(len(r) for r in rows) < kib * 1024:
        rows.append('<tr><td style="padding:8px;font-family:Arial"><h2>Offer %d</h2><p>Lorem ipsum dolor sit '
                    'amet, <b>consectetur</b> adipiscing elit &amp; more.</p><a href="https://click.shop.example'
                    '/c?id=%d&amp;u=42"><img src="https://cdn.shop.example/img/%d.jpg" width="600" alt="Offer">'
                    '</a></td></tr>\r\n' % (i, i, i))
        i += 1
    html = ('<html><body><table width="100%">' + "".join(rows) +
            '</table><img src="https://shop.us1.list-manage.com/o.gif" width=1 height=1></body></html>')
    return ("From: Shop News <news@shop.example>\r\nTo: %s\r\nSubject: Newsletter\r\n"
            "Date: Tue, 03 Mar 2026 10:00:00 +0000\r\nMessage-ID: <nl@shop.example>\r\n"
            "Authentication-Results: mail.vexlo.test; spf=pass dkim=pass dmarc=pass\r\n"
            "List-Unsubscribe: <https://shop.example/u>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n" % shared.ADDRESS + html + "\r\n").encode()


def with_attachments(mib):
    rng = random.Random(7)
    parts = []
    remaining = int(mib * 1024 * 1024 * 3 / 4)
    n = 0
    while remaining > 0:
        size = min(remaining, 1200 * 1024)
        data = base64.encodebytes(bytes(rng.getrandbits(8) for _ in range(size))).replace(b"\n", b"\r\n")
        n += 1
        parts.append(b"--m\r\nContent-Type: application/octet-stream; name=\"file%d.bin\"\r\n"
                     b"Content-Disposition: attachment; filename=\"file%d.bin\"\r\n"
                     b"Content-Transfer-Encoding: base64\r\n\r\n" % (n, n) + data)
        remaining -= size
    head = ("From: Ann <ann@example.test>\r\nTo: %s\r\nSubject: Files\r\nDate: Tue, 03 Mar 2026 10:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
            "--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe files.\r\n" % shared.ADDRESS).encode()
    return head + b"".join(parts) + b"--m--\r\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()

    subprocess.run([os.path.join(shared.SCRIPTS, "mailstack.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    shared.ADDRESS = "bench-view-%s@example.test" % secrets.token_hex(4)
    prog = shared.Program(args.binary)
    try:
        raw = shared.Raw(shared.ADDRESS, shared.PASSWORD)
        messages = [("newsletter 100 KB", newsletter(100)), ("attachments 5 MB", with_attachments(5))]
        for uid, (_, body) in enumerate(messages, start=1):
            raw.sock.sendall(b"a%d APPEND INBOX {%d}\r\n" % (uid, len(body)))
            assert raw.line().startswith(b"+"), "no continuation"
            raw.sock.sendall(body + b"\r\n")
            while not raw.line().startswith(b"a%d " % uid):
                pass

        print("%-20s %10s %10s %8s" % ("message", "raw ms", "api ms", "ratio"))
        for uid, (name, body) in enumerate(messages, start=1):
            def fetch_raw():
                t0 = time.perf_counter()
                raw.command(b"SELECT INBOX")
                lines = raw.command(b"UID FETCH %d (UID BODY.PEEK[])" % uid)
                assert any(len(ln) >= len(body) for ln in lines), "short fetch"
                return (time.perf_counter() - t0) * 1000

            def api():
                ms, view = prog.get("/api/message?folder=INBOX&uid=%d" % uid)
                assert "isHTML" in view
                return ms

            # Alternate the two so that both see the same machine load.
            raws, apis = [], []
            fetch_raw(), api()
            for _ in range(args.rounds):
                raws.append(fetch_raw())
                apis.append(api())
            r, a = statistics.median(raws), statistics.median(apis)
            print("%-20s %10.2f %10.2f %8.2f" % (name, r, a, a / r))
    finally:
        shared.fixture("deluser", prog.dir, shared.ADDRESS)
        prog.stop()


if __name__ == "__main__":
    main()
