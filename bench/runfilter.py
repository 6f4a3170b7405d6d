#!/usr/bin/env python3
"""Filters through the running program, next to a reference in the same run.

  runfilter.py <vexlo-webmail binary> [--sizes 10000,50000] [--rounds 3] [--deliveries 5]

1. /api/runfilter with a "fileinto" rule over a folder of N messages of which
   half match (the From address), next to Python's imaplib doing the same
   work directly: SELECT, UID SEARCH FROM, UID MOVE of the matches (UID sets
   of at most 2,000 UIDs per command, as the program sends them). Each round
   moves the matches back (untimed) before the next; API and reference rounds
   alternate. Prints both medians in ms and the ratio (goal: at most 1.5).
2. PUT /api/mailconfig with 200 rules (60 are kept): the request's time
   (clamp, save, render, write), then the delivery time of the first message
   under the new script (Dovecot compiles it) and of later ones, next to
   deliveries with no script. A delivery is timed from the end of the SMTP
   transaction to Dovecot's log line for its Message-ID.

Builds (once, and keeps between runs) a mailbox bench-filter@example.test
whose folders FilterN hold N messages written as maildir files. Runs as root
against the local mail stack; not part of CI.
"""

import argparse
import imaplib
import json
import os
import secrets
import smtplib
import socket
import ssl
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_messages as rm  # noqa: E402  (the program harness and the maildir writer)

ADDRESS = "bench-filter@example.test"
PASSWORD = "bench-filter-pass"
MATCH = "match@sender.test"
DOVECOT_LOG = "/var/log/vexlo-mail/dovecot.log"
BATCH = 2000


def maildir():
    local, domain = ADDRESS.split("@")
    return os.path.join(rm.VMAIL, domain, local)


def build_folder(name, count):
    path = os.path.join(maildir(), "." + name)
    cur = os.path.join(path, "cur")
    if os.path.isdir(cur) and len(os.listdir(cur)) + len(os.listdir(os.path.join(path, "new"))) == count:
        return
    import shutil
    shutil.rmtree(path, ignore_errors=True)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub))
    st = os.stat(maildir())
    stamp = int(time.time())
    host = socket.gethostname()
    for i in range(count):
        sender = MATCH if i % 2 else "other%d@sender.test" % (i % 50)
        data = ("From: Sender <%s>\r\nTo: %s\r\nSubject: Message %d\r\nMessage-ID: <f%d.%s@t>\r\n"
                "Date: 01 Mar 2024 10:00:00 +0000\r\n\r\nBody %d.\r\n" % (sender, ADDRESS, i, i, name, i)).encode()
        fn = os.path.join(cur, "%d.M%dP%d.%s,S=%d:2,S" % (stamp, i, os.getpid(), host, len(data)))
        with open(fn, "wb") as f:
            f.write(data)
    for root, dirs, files in os.walk(path):
        for n in dirs + files:
            os.chown(os.path.join(root, n), st.st_uid, st.st_gid)
    os.chown(path, st.st_uid, st.st_gid)


def imap():
    c = imaplib.IMAP4("127.0.0.1", 143)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    c.starttls(ssl_context=ctx)
    c.login(ADDRESS, PASSWORD)
    c._mode_utf8 = False
    return c


def uid_sets(uids):
    """Sorted UIDs as sequence sets of at most BATCH UIDs each."""
    uids = sorted(uids)
    for i in range(0, len(uids), BATCH):
        part = uids[i:i + BATCH]
        out, start, prev = [], part[0], part[0]
        for u in part[1:] + [None]:
            if u is not None and u == prev + 1:
                prev = u
                continue
            out.append(str(start) if start == prev else "%d:%d" % (start, prev))
            if u is not None:
                start = prev = u
        yield ",".join(out)


def move_all(c, src, dst, criteria):
    c.select(src)
    typ, data = c.uid("SEARCH", *criteria)
    assert typ == "OK", data
    found = [int(x) for x in data[0].split()]
    for s in uid_sets(found) if found else []:
        typ, data = c.uid("MOVE", s, dst)
        assert typ == "OK", data
    return len(found)


def call(prog, method, path, body=None):
    """The program's call on a fresh connection: the untimed steps between
    calls outlast the server's keep-alive limit."""
    import http.client
    prog.conn.close()
    prog.conn = http.client.HTTPConnection("127.0.0.1", prog.port, timeout=1200)
    return prog.call(method, path, body)


def runfilter_rounds(prog, c, size, rounds):
    src, dst = "Filter%d" % size, "Filtered%d" % size
    c.create(dst)
    move_all(c, dst, src, ("ALL",))
    c.select(src)
    typ, data = c.uid("SEARCH", "ALL")
    total = len(data[0].split())
    rule = {"match": "all", "conds": [{"field": "from", "op": "is", "value": MATCH}],
            "action": "fileinto", "arg": dst}
    body = json.dumps({"folder": src, "rule": rule})

    def api():
        t0 = time.perf_counter()
        status, data, _ = call(prog, "POST", "/api/runfilter", body)
        ms = (time.perf_counter() - t0) * 1000
        assert status == 200, (status, data[:200])
        assert json.loads(data)["affected"] == total // 2, data
        return ms

    def ref():
        t0 = time.perf_counter()
        n = move_all(c, src, dst, ("FROM", '"%s"' % MATCH))
        ms = (time.perf_counter() - t0) * 1000
        assert n == total // 2, n
        return ms

    def restore():
        move_all(c, dst, src, ("ALL",))
        c.select(src)  # Dovecot indexes the moved-back messages now, untimed
        c.close()

    apis, refs = [], []
    restore()
    for i in range(rounds):
        for fn, out in ((api, apis), (ref, refs)) if i % 2 == 0 else ((ref, refs), (api, apis)):
            out.append(fn())
            restore()
    a, r = statistics.median(apis), statistics.median(refs)
    print("runfilter %6d msgs, %6d match: api %8.1f ms  imaplib %8.1f ms  ratio %.2f"
          % (total, total // 2, a, r, a / r))


def log_size():
    return os.path.getsize(DOVECOT_LOG)


def delivery_ms(tag):
    """Sends one message and waits for Dovecot's log line about it."""
    msgid = "<d-%s@bench>" % tag
    data = ("From: <%s>\r\nTo: <%s>\r\nSubject: delivery %s\r\nMessage-ID: %s\r\n\r\nx\r\n"
            % (MATCH, ADDRESS, tag, msgid)).encode()
    since = log_size()
    with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
        s.sendmail(MATCH, [ADDRESS], data)
        t0 = time.perf_counter()
    deadline = time.time() + 60
    user = "lmtp(%s)" % ADDRESS
    while True:
        with open(DOVECOT_LOG, "rb") as f:
            f.seek(since)
            text = f.read().decode(errors="replace")
        if any(user in l and msgid in l for l in text.splitlines()):
            return (time.perf_counter() - t0) * 1000
        if time.time() > deadline:
            raise RuntimeError("no delivery of " + msgid)
        time.sleep(0.002)


def mailconfig_rounds(prog, deliveries):
    rules = []
    for i in range(200):
        rules.append({"match": "any", "conds": [
            {"field": "subject", "op": "contains", "value": "rule %d \"q\" \\ é" % i},
            {"field": "from", "op": "is", "value": "nobody%d@x.test" % i}],
            "action": ["fileinto", "seen", "discard"][i % 3], "arg": "Rules.R%d" % i, "stop": i % 2 == 0})
    config = json.dumps({"rules": rules, "vacation": None, "blocked": ["b%d.test" % i for i in range(200)],
                         "allowed": ["a%d@x.test" % i for i in range(200)]})
    empty = json.dumps({})
    puts, firsts, laters, plains = [], [], [], []
    for r in range(deliveries):
        status, _, _ = call(prog, "PUT", "/api/mailconfig", empty)
        assert status == 200
        plains.append(delivery_ms(secrets.token_hex(4)))
        t0 = time.perf_counter()
        status, data, _ = call(prog, "PUT", "/api/mailconfig", config)
        puts.append((time.perf_counter() - t0) * 1000)
        assert status == 200, data[:200]
        firsts.append(delivery_ms(secrets.token_hex(4)))
        laters.append(delivery_ms(secrets.token_hex(4)))
    call(prog, "PUT", "/api/mailconfig", empty)
    print("mailconfig PUT with 200 rules (60 kept), 200+200 senders: %.1f ms" % statistics.median(puts))
    print("delivery: no script %.1f ms; first under the script %.1f ms (compiles it); later %.1f ms"
          % (statistics.median(plains), statistics.median(firsts), statistics.median(laters)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--sizes", default="10000,50000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--deliveries", type=int, default=5)
    a = ap.parse_args()
    rm.ADDRESS, rm.PASSWORD = ADDRESS, PASSWORD
    prog = rm.Program(a.binary)
    try:
        sizes = [int(s) for s in a.sizes.split(",") if s]
        for size in sizes:
            build_folder("Filter%d" % size, size)
        c = imap()
        for size in sizes:
            runfilter_rounds(prog, c, size, a.rounds)
        c.logout()
        mailconfig_rounds(prog, a.deliveries)
    finally:
        prog.stop()


if __name__ == "__main__":
    main()
