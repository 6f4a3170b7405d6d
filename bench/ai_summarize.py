#!/usr/bin/env python3
"""/api/ai/summarize against an instant provider, next to /api/message of
the same kind of message, in the same run.

  ai_summarize.py <vexlo-webmail binary> [--rounds 15]

Starts the program on a root of its own with the assistant switched on and
the host's provider pointed at a provider of this script on 127.0.0.1 (plain
HTTP, a fixed answer written at once), and a fresh mailbox. Appends 2 x
(rounds + 1) copies of each kind of message (a 100 KB HTML newsletter and a
4 KB plain-text letter), so that every request opens a copy never opened
before, then round after round:

  view       GET /api/message?uid=<uid>, the first open of a copy (fetch,
             parse, sanitise, trackers, verdict, JSON);
  summarize  POST /api/ai/summarize of another copy (fetch, parse, text,
             the provider call, JSON).

Medians in ms and summarize/view (goal: at most 1.2). Runs as root against
the local mail stack (scripts/mailstack.sh); not part of CI. Build the
binary with a Release configuration.
"""

import argparse
import http.client
import json
import os
import secrets
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import message_view as view  # noqa: E402  (the newsletter message)
import read_messages as shared  # noqa: E402  (plain IMAP client and the program harness)

ANSWER = json.dumps({"choices": [{"message": {"role": "assistant",
                                              "content": "- one\n- two\n- three\nAction: none"}}]}).encode()


class Instant:
    """The provider: reads each request on a kept connection and writes the
    fixed answer at once, in one write (a second small segment would wait
    for the peer's delayed acknowledgement). Plain sockets rather than
    http.server, whose header parsing alone costs more than the answer."""

    count = 0

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.server_address = self.sock.getsockname()
        self.answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                       % len(ANSWER) + ANSWER)

    def serve_forever(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        buf = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                buf = buf[length:]
                Instant.count += 1
                conn.sendall(self.answer)

    def shutdown(self):
        self.sock.close()


def letter(kib):
    text = ("Hello Bob,\r\n\r\nThe meeting moves to Thursday at 10. Please bring the draft budget and the "
            "list of open questions.\r\n\r\n") * (kib * 1024 // 130 + 1)
    return ("From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: Meeting\r\n"
            "Date: Tue, 01 Jul 2003 10:52:37 +0200\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text[:kib * 1024]).encode()


class Program(shared.Program):
    """The harness's program with the host's provider named before it starts."""

    def __init__(self, binary, provider_port):
        orig = shared.fixture

        def fixture(*args):
            orig(*args)
            if args[0] == "root":
                conf = os.path.join(args[1], "etc", "config.toml")
                with open(conf) as f:
                    text = f.read()
                text = text.replace("  ai_enabled = false\n",
                                    "  ai_enabled = true\n  ai_base_url = \"http://127.0.0.1:%d/v1\"\n"
                                    "  ai_model = \"instant\"\n" % provider_port)
                with open(conf, "w") as f:
                    f.write(text)

        shared.fixture = fixture
        try:
            super().__init__(binary)
        finally:
            shared.fixture = orig


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()

    subprocess.run([os.path.join(shared.SCRIPTS, "mailstack.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    provider = Instant()
    threading.Thread(target=provider.serve_forever, daemon=True).start()
    shared.ADDRESS = "bench-ai-%s@example.test" % secrets.token_hex(4)
    prog = Program(args.binary, provider.server_address[1])
    try:
        raw = shared.Raw(shared.ADDRESS, shared.PASSWORD)
        kinds = [("newsletter 100 KB", view.newsletter(100)), ("letter 4 KB", letter(4))]
        copies = 2 * (args.rounds + 1)
        uids = shared.append_copies(raw, kinds, copies)
        prog.conn.close()
        prog.conn = http.client.HTTPConnection("127.0.0.1", prog.port, timeout=600)

        print("%-20s %9s %12s %8s" % ("message", "view ms", "summarize ms", "s/v"))
        for name, _ in kinds:
            views, sums = [], []
            pairs = list(zip(uids[name][0::2], uids[name][1::2]))
            for i, (a, b) in enumerate(pairs):
                t0 = time.perf_counter()
                status, text, _ = prog.call("GET", "/api/message?folder=INBOX&uid=%d" % a)
                v = (time.perf_counter() - t0) * 1000
                assert status == 200, (status, text[:200])
                before = Instant.count
                t0 = time.perf_counter()
                status, text, _ = prog.call("POST", "/api/ai/summarize",
                                            json.dumps({"folder": "INBOX", "uid": b}))
                s = (time.perf_counter() - t0) * 1000
                assert status == 200 and b"Action: none" in text, (status, text[:200])
                assert Instant.count == before + 1, "one provider call"
                if i:  # the first pair only warms up
                    views.append(v)
                    sums.append(s)
            v, s = statistics.median(views), statistics.median(sums)
            print("%-20s %9.2f %12.2f %8.2f" % (name, v, s, s / v))
    finally:
        shared.fixture("deluser", prog.dir, shared.ADDRESS)
        prog.stop()
        provider.shutdown()


if __name__ == "__main__":
    main()
