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
import imaplib
import json
import os
import secrets
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from send import MASTER_FILE, fixture, known, post, tls  # noqa: E402
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "scripts")))
from webmail_listen import listening_port  # noqa: E402

VMAIL = "/var/lib/vexlo-mail/vmail"


def start(binary, root):
    log = open(os.path.join(root, "stderr.txt"), "ab")
    proc = subprocess.Popen([binary, "-root", root], stdout=subprocess.DEVNULL, stderr=log,
                            env=dict(os.environ, VEXLO_WEBMAIL_PORT="0"))
    return proc, listening_port(log.name, proc)


def stop(proc):
    proc.terminate()
    proc.wait(20)


def imap(addr, pw):
    c = imaplib.IMAP4("127.0.0.1", 143)
    c.starttls(ssl_context=tls())
    c.login(addr, pw)
    return c


def wait_count(c, folder, n, limit=600):
    end = time.time() + limit
    while True:
        typ, d = c.status(folder, "(MESSAGES)")
        have = int(d[0].decode().split("MESSAGES")[1].strip(" )"))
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
    root = tempfile.mkdtemp(prefix="wm-bench-sched-")
    fixture("root", root, "--master-file", MASTER_FILE)
    tag = secrets.token_hex(3)
    rcpt, rpw = "bench-sched-rcpt-%s@example.test" % tag, secrets.token_hex(8)
    boxes = [("bench-sched-%s-%d@example.test" % (tag, i), secrets.token_hex(8)) for i in range(a.m)]
    made = []
    proc = None
    try:
        for addr, pw in [(rcpt, rpw)] + boxes:
            fixture("adduser", root, addr, pw)
            made.append(addr)
        for addr, pw in [(rcpt, rpw)] + boxes:
            known(addr, pw, root)
        proc, port = start(a.binary, root)
        later = int(time.time()) + 86400
        for addr, pw in boxes:
            st, data, h = post(port, "/api/login", json.dumps({"address": addr, "password": pw}))
            assert st == 200, data
            cookie = h["Set-Cookie"].split(";")[0].split("=", 1)[1]
            for i in range(a.k):
                st, data, _ = post(port, "/api/schedule", json.dumps({
                    "from": addr, "to": [rcpt], "subject": "bench %d" % i, "text": "x" * 2000, "sendAt": later}),
                    cookie)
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
            st = os.stat(path)
            with open(path + ".tmp", "w") as f:
                json.dump(entries, f, indent=2)
            os.chown(path + ".tmp", st.st_uid, st.st_gid)
            os.chmod(path + ".tmp", 0o600)
            os.rename(path + ".tmp", path)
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
        for addr in made:
            subprocess.run([sys.executable, os.path.join(HERE, "..", "scripts", "mailfixture.py"), "deluser", root,
                            addr], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)

    print("%d due sends across %d mailboxes" % (n, a.m))
    print("scheduler (start to all delivered)  %7.2f s" % sched)
    print("direct submissions (all delivered)  %7.2f s" % direct)
    print("ratio %.2f   (goal <= 2)" % (sched / direct))


if __name__ == "__main__":
    main()
