#!/usr/bin/env python3
"""/api/message opened for the first and the second time, next to the raw
BODY.PEEK[] fetch of the same message, in the same run.

  message_view.py <vexlo-webmail binary> [--rounds 15]

Starts the program on a root of its own with a fresh mailbox, appends
rounds + 1 copies each of a 100 KB HTML newsletter and a 5 MB message with
attachments (every copy is a message of its own, never opened before), then
for each kind, round after round on a new copy:

  raw     SELECT INBOX + UID FETCH <uid> (UID BODY.PEEK[]) on one logged-in
          connection (a plain client that reads the literal and nothing more);
  first   GET /api/message?uid=<uid> on one signed-in session, the first
          open of the copy (fetch, parse, sanitise, trackers, verdict,
          unsubscribe data, JSON);
  sel     the IMAP work alone: UID FETCH <uid> (UID BODY.PEEK[]) on a second
          connection that has INBOX selected already;
  second  the same request again (the view is kept: the folder's state and
          the flags).

  parse   one HTML5 parse of the message's HTML (libgumbo through ctypes,
          default options, the tree freed), the reference of the sanitising.

Medians in ms and the ratios first/raw, second/raw, first/sel and
first/(raw + parse) (goal for HTML: at most 1.3).
Both answers of a copy must be the same bytes. Runs as root against the local
mail stack (scripts/mailstack.sh); not part of CI. Build the binary with a
Release configuration.
"""

import argparse
import base64
import ctypes
import ctypes.util
import http.client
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


def gumbo_parser():
    """A function timing one parse of HTML bytes in ms (None without libgumbo)."""
    name = ctypes.util.find_library("gumbo")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.gumbo_parse_with_options.restype = ctypes.c_void_p
    lib.gumbo_parse_with_options.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.gumbo_destroy_output.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    options = ctypes.c_void_p.in_dll(lib, "kGumboDefaultOptions")
    options_addr = ctypes.addressof(options)

    def parse(html):
        t0 = time.perf_counter()
        out = lib.gumbo_parse_with_options(options_addr, html, len(html))
        ms = (time.perf_counter() - t0) * 1000
        lib.gumbo_destroy_output(options_addr, out)
        return ms
    return parse


def html_of(body):
    """The HTML part of one of the messages made here (empty when none)."""
    start = body.find(b"<html>")
    return body[start:body.rfind(b"</html>") + 7] if start >= 0 else b""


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
        kinds = [("newsletter 100 KB", newsletter(100)), ("attachments 5 MB", with_attachments(5))]
        copies = args.rounds + 1
        uids = shared.append_copies(raw, kinds, copies)

        # The appends outlast the server's keep-alive wait: a new connection
        # (the session cookie stays good).
        prog.conn.close()
        prog.conn = http.client.HTTPConnection("127.0.0.1", prog.port, timeout=600)

        sel = shared.Raw(shared.ADDRESS, shared.PASSWORD)
        sel.command(b"SELECT INBOX")
        parser = gumbo_parser()
        print("%-20s %9s %9s %9s %9s %9s %8s %8s %8s %8s" % ("message", "raw ms", "sel ms", "parse ms", "first ms",
                                                            "second ms", "first/r", "second/r", "first/s",
                                                            "f/(r+p)"))
        for name, body in kinds:
            def fetch_raw(uid):
                t0 = time.perf_counter()
                raw.command(b"SELECT INBOX")
                lines = raw.command(b"UID FETCH %d (UID BODY.PEEK[])" % uid)
                assert any(len(ln) >= len(body) for ln in lines), "short fetch"
                return (time.perf_counter() - t0) * 1000

            def fetch_selected(uid):
                t0 = time.perf_counter()
                lines = sel.command(b"UID FETCH %d (UID BODY.PEEK[])" % uid)
                assert any(len(ln) >= len(body) for ln in lines), "short fetch"
                return (time.perf_counter() - t0) * 1000

            def api(uid):
                t0 = time.perf_counter()
                status, text, _ = prog.call("GET", "/api/message?folder=INBOX&uid=%d" % uid)
                ms = (time.perf_counter() - t0) * 1000
                assert status == 200 and b'"isHTML"' in text, (status, text[:200])
                return ms, text

            # The three alternate so that all see the same machine load; the
            # first copy only warms up.
            html = html_of(body)
            raws, sels, firsts, seconds, parses = [], [], [], [], []
            for i, uid in enumerate(uids[name]):
                r = fetch_raw(uid)
                sl = fetch_selected(uid)
                p = parser(html) if parser and html else 0.0
                f, first = api(uid)
                s, second = api(uid)
                assert first == second, "second answer differs"
                if i:
                    parses.append(p)
                    raws.append(r)
                    sels.append(sl)
                    firsts.append(f)
                    seconds.append(s)
            r, sl = statistics.median(raws), statistics.median(sels)
            f, s = statistics.median(firsts), statistics.median(seconds)
            p = statistics.median(parses)
            print("%-20s %9.2f %9.2f %9.2f %9.2f %9.2f %8.2f %8.2f %8.2f %8.2f" %
                  (name, r, sl, p, f, s, f / r, s / r, f / sl, f / (r + p)))
    finally:
        shared.fixture("deluser", prog.dir, shared.ADDRESS)
        prog.stop()


if __name__ == "__main__":
    main()
