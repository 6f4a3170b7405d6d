#!/usr/bin/env python3
"""Message pages and conversations through the running program, next to the
same IMAP commands issued by a plain reference client in the same run.

  read_messages.py <vexlo-webmail binary> [--sizes 1000,10000,50000] [--rounds 15]

Builds (once, and keeps between runs) a mailbox bench-read@example.test whose
folders Bench1000, Bench10000, ... hold that many messages, written as maildir
files directly and then indexed by Dovecot; plus a small conversation spread
over INBOX, Sent and Archive. Then, for each folder and page size 50 and 200:

  raw     SELECT + UID SEARCH ALL + UID FETCH of the page (the page's items)
          on one logged-in connection, every round (then an untimed UNSELECT);
  sel     the IMAP work alone: the page's UID FETCH on a second connection
          that has the folder selected already (and its UIDs known);
  api     GET /api/messages of page 0 on one signed-in session, every round
          (the session's connection keeps the folder selected);
  switch  GET /api/messages of the folder right after a page of INBOX (the
          folder must be selected again and searched in full).

then opening a message of the folder (a different one each round, never
opened before): /api/message on the session whose connection has the folder
selected, against SELECT + UID FETCH (UID BODY.PEEK[]) (raw) and the UID FETCH
alone on the connection that has it selected (sel);
and /api/thread against its IMAP commands (SELECT, FETCH, LIST, then SELECT +
UID SEARCH + UID FETCH in each thread folder, final SELECT). The measured
rounds rotate; medians in ms, with the ratios api/raw and api/sel. Runs as root against the local mail stack; not part
of CI (building 50,000 messages takes minutes).
"""

import argparse
import http.client
import json
import os
import secrets
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "scripts"))
sys.path.insert(0, SCRIPTS)
from webmail_listen import listening_port  # noqa: E402
TEST_ROOT = "/var/lib/vexlo-test"
VMAIL = "/var/lib/vexlo-mail/vmail"
ADDRESS = "bench-read@example.test"
PASSWORD = "bench-read-pass"
PAGE_ITEMS = ("(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[1]<0.2048> BODY.PEEK[1.1]<0.2048> "
              "BODY.PEEK[HEADER.FIELDS (References List-Id List-Unsubscribe Precedence Auto-Submitted)])")


def fixture(*args):
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), *args], check=True,
                   stdout=subprocess.DEVNULL)


# ---- a plain IMAP client: one command at a time, literals read whole ------

class Raw:
    def __init__(self, user, password):
        self.sock = socket.create_connection(("127.0.0.1", 143))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.pos = 0
        self.n = 0
        self.line()
        self.command(b"STARTTLS")
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.sock = ctx.wrap_socket(self.sock, server_hostname="mail.vexlo.test")
        self.command(b"LOGIN " + quote(user) + b" " + quote(password))

    def recv(self):
        if self.pos:
            del self.buf[:self.pos]
            self.pos = 0
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def line(self):
        while True:
            i = self.buf.find(b"\r\n", self.pos)
            if i >= 0:
                out = bytes(self.buf[self.pos:i + 2])
                self.pos = i + 2
                return out
            self.recv()

    def take(self, size):
        while len(self.buf) - self.pos < size:
            self.recv()
        out = bytes(self.buf[self.pos:self.pos + size])
        self.pos += size
        return out

    def command(self, text):
        """Sends one command; returns the untagged response lines (literals inline)."""
        self.n += 1
        tag = b"r%d" % self.n
        self.sock.sendall(tag + b" " + text + b"\r\n")
        lines = []
        while True:
            parts = [self.line()]
            while parts[-1].endswith(b"}\r\n"):
                ln = parts[-1]
                j = ln.rfind(b"{")
                if j < 0:
                    break
                parts.append(self.take(int(ln[j + 1:-3].rstrip(b"+"))))
                parts.append(self.line())
            ln = b"".join(parts) if len(parts) > 1 else parts[0]
            if ln.startswith(tag + b" "):
                if not ln.startswith(tag + b" OK"):
                    raise RuntimeError(ln.decode(errors="replace"))
                return lines
            lines.append(ln)


def append_copies(raw, kinds, copies):
    """APPENDs `copies` copies of each (name, message bytes) to the mailbox's
    INBOX, empty before, kind after kind; returns {name: [uid, ...]}."""
    uids = {}
    n = 0
    for name, body in kinds:
        uids[name] = []
        for _ in range(copies):
            n += 1
            raw.sock.sendall(b"a%d APPEND INBOX {%d}\r\n" % (n, len(body)))
            assert raw.line().startswith(b"+"), "no continuation"
            raw.sock.sendall(body + b"\r\n")
            while not raw.line().startswith(b"a%d " % n):
                pass
            uids[name].append(n)
    return uids


def quote(s):
    return b'"' + s.encode().replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'


def search_uids(lines):
    out = []
    for ln in lines:
        if ln.startswith(b"* SEARCH"):
            out.extend(int(x) for x in ln[8:].split())
    return out


def uid_set(uids):
    return ",".join(str(u) for u in uids).encode()


# ---- fixtures ----------------------------------------------------------------

def maildir():
    local, domain = ADDRESS.split("@")
    return os.path.join(VMAIL, domain, local)


def message(i, folder):
    day = 1 + i % 28
    subject = "Report %d for %s" % (i, folder)
    if i % 3 == 0:
        body = ('--b%d\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain text of message %d. %s\r\n'
                '--b%d\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>HTML of message %d. %s</p>\r\n'
                '--b%d--\r\n') % (i, i, "Lorem ipsum dolor sit amet. " * 20, i, i,
                                   "Lorem <b>ipsum</b> dolor. " * 20, i)
        ctype = 'multipart/alternative; boundary="b%d"' % i
    else:
        body = "Message %d.\r\n%s\r\n" % (i, "Consectetur adipiscing elit, sed do eiusmod. " * 25)
        ctype = "text/plain; charset=utf-8"
    extra = "List-Id: <news.example.org>\r\nList-Unsubscribe: <https://example.org/u>\r\n" if i % 5 == 0 else ""
    return ("From: Sender %d <sender%d@example.org>\r\nTo: %s\r\nSubject: %s\r\n"
            "Date: %02d Mar 2024 %02d:%02d:00 +0000\r\nMessage-ID: <m%d.%s@example.org>\r\n%s"
            "MIME-Version: 1.0\r\nContent-Type: %s\r\n\r\n%s") % (
        i % 97, i % 97, ADDRESS, subject, day, i % 24, i % 60, i, folder, extra, ctype, body)


def build_folder(name, count):
    path = os.path.join(maildir(), "." + name)
    cur = os.path.join(path, "cur")
    if os.path.isdir(cur) and len(os.listdir(cur)) + len(os.listdir(os.path.join(path, "new"))) == count:
        return False
    shutil.rmtree(path, ignore_errors=True)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub))
    st = os.stat(maildir())
    base = int(time.time()) - count
    host = socket.gethostname()
    for i in range(1, count + 1):
        data = message(i, name).encode()
        fn = os.path.join(cur, "%d.M%dP%d.%s,S=%d:2,%s" % (base + i, i, os.getpid(), host, len(data),
                                                             "S" if i % 4 else ""))
        with open(fn, "wb") as f:
            f.write(data)
        os.utime(fn, (base + i, base + i))
    for root, dirs, files in os.walk(path):
        for n in dirs + files:
            os.chown(os.path.join(root, n), st.st_uid, st.st_gid)
    os.chown(path, st.st_uid, st.st_gid)
    return True


def seed_thread(raw):
    """A conversation over INBOX, Sent and Archive; returns the UID of the reply in INBOX."""
    raw.command(b"SELECT INBOX")
    found = search_uids(raw.command(b"UID SEARCH HEADER Message-ID \"<bench-r2@example.org>\""))
    if found:
        return found[0]
    msgs = [("Archive", "bench-root", "", "09:00"), ("Sent", "bench-r1", "<bench-root@example.org>", "10:00"),
            ("INBOX", "bench-r2", "<bench-root@example.org> <bench-r1@example.org>", "11:00"),
            ("Archive", "bench-r3", "<bench-root@example.org> <bench-r1@example.org>", "12:00")]
    for folder, mid, refs, hhmm in msgs:
        text = ("From: Ann <ann@example.org>\r\nTo: %s\r\nSubject: Plans\r\nDate: 01 Apr 2024 %s:00 +0000\r\n"
                "Message-ID: <%s@example.org>\r\n%sContent-Type: text/plain\r\n\r\nAbout the plans.\r\n") % (
            ADDRESS, hhmm, mid, ("References: %s\r\n" % refs) if refs else "")
        raw.n += 1
        tag = b"a%d" % raw.n
        data = text.encode()
        raw.sock.sendall(tag + b" APPEND " + quote(folder) + b" {%d+}\r\n" % len(data) + data + b"\r\n")
        while not raw.line().startswith(tag + b" "):
            pass
    for i in range(1, 1001):  # an Inbox with some mail for the header searches to go through
        data = message(i, "INBOX").encode()
        raw.n += 1
        tag = b"a%d" % raw.n
        raw.sock.sendall(tag + b" APPEND INBOX {%d+}\r\n" % len(data) + data + b"\r\n")
        while not raw.line().startswith(tag + b" "):
            pass
    raw.command(b"SELECT INBOX")
    return search_uids(raw.command(b"UID SEARCH HEADER Message-ID \"<bench-r2@example.org>\""))[0]


# ---- the program -----------------------------------------------------------------




class Program:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="wm-bench-read-")
        fixture("root", self.dir, "--master-file", TEST_ROOT + "/etc/webmail-master.pass")
        fixture("adduser", self.dir, ADDRESS, PASSWORD)
        log_path = os.path.join(self.dir, "stderr.txt")
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen([binary, "-root", self.dir], stdout=subprocess.DEVNULL, stderr=log,
                                         env=dict(os.environ, VEXLO_WEBMAIL_PORT="0"))
        self.port = listening_port(log_path, self.proc)
        deadline = time.time() + 60
        while True:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.request("GET", "/healthz")
                if c.getresponse().status == 200:
                    break
            except OSError:
                pass
            if time.time() > deadline:
                raise RuntimeError("the program did not start")
            time.sleep(0.1)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        status, _, headers = self.call("POST", "/api/login",
                                       json.dumps({"address": ADDRESS, "password": PASSWORD}))
        assert status == 200, status
        self.cookie = [v for k, v in headers if k.lower() == "set-cookie"][0].split(";")[0]

    def call(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body else {}
        if getattr(self, "cookie", None):
            headers["Cookie"] = self.cookie
        self.conn.request(method, path, body=body, headers=headers)
        r = self.conn.getresponse()
        data = r.read()
        return r.status, data, r.getheaders()

    def get(self, path):
        t0 = time.perf_counter()
        status, data, _ = self.call("GET", path)
        ms = (time.perf_counter() - t0) * 1000
        assert status == 200, (status, data[:200])
        return ms, json.loads(data)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- measurements ------------------------------------------------------------------

def median_of(rounds, fn):
    fn()  # warm-up
    return statistics.median(fn() for _ in range(rounds))


def median_pair(rounds, raw_fn, api_fn):
    """Medians of both, measured in alternating rounds (the order swapped each
    round) so that both see the same load and the same server state."""
    raw_fn()
    api_fn()
    raws, apis = [], []
    for i in range(rounds):
        if i % 2:
            apis.append(api_fn())
            raws.append(raw_fn())
        else:
            raws.append(raw_fn())
            apis.append(api_fn())
    return statistics.median(raws), statistics.median(apis)


def raw_page(raw, folder, size):
    def run():
        t0 = time.perf_counter()
        raw.command(b"SELECT " + quote(folder))
        uids = sorted(search_uids(raw.command(b"UID SEARCH ALL")), reverse=True)[:size]
        lines = raw.command(b"UID FETCH " + uid_set(uids) + b" " + PAGE_ITEMS.encode())
        ms = (time.perf_counter() - t0) * 1000
        assert len(lines) >= len(uids)
        raw.command(b"UNSELECT")
        return ms
    return run


def selected_page(sel, folder, size):
    """The IMAP work alone: the page's UID FETCH on a connection that has the
    folder selected already and knows its UIDs (selected once, untimed)."""
    sel.command(b"SELECT " + quote(folder))
    uids = sorted(search_uids(sel.command(b"UID SEARCH ALL")), reverse=True)[:size]

    def run():
        t0 = time.perf_counter()
        lines = sel.command(b"UID FETCH " + uid_set(uids) + b" " + PAGE_ITEMS.encode())
        ms = (time.perf_counter() - t0) * 1000
        assert len(lines) >= len(uids)
        return ms
    return run


def median_rounds(rounds, fns):
    """Medians of each function, measured in rounds whose order rotates so
    that all see the same load and the same server state."""
    for fn in fns:
        fn()
    got = [[] for _ in fns]
    for i in range(rounds):
        for k in range(len(fns)):
            j = (i + k) % len(fns)
            got[j].append(fns[j]())
    return [statistics.median(g) for g in got]


def raw_thread(raw, folder, uid, root, thread_folders):
    crit = b'OR HEADER References "%s" HEADER Message-ID "%s"' % (root.encode(), root.encode())

    def run():
        t0 = time.perf_counter()
        raw.command(b"SELECT " + quote(folder))
        raw.command(b"UID FETCH %d " % uid + PAGE_ITEMS.encode())
        raw.command(b'LIST "" "*" RETURN (STATUS (MESSAGES UNSEEN))')
        for f in thread_folders:
            raw.command(b"SELECT " + quote(f))
            uids = search_uids(raw.command(b"UID SEARCH " + crit))
            if uids:
                raw.command(b"UID FETCH " + uid_set(uids) + b" " + PAGE_ITEMS.encode())
        raw.command(b"SELECT " + quote(folder))
        ms = (time.perf_counter() - t0) * 1000
        raw.command(b"UNSELECT")
        return ms
    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("--sizes", default="1000,10000,50000")
    ap.add_argument("--rounds", type=int, default=15)
    a = ap.parse_args()
    sizes = [int(x) for x in a.sizes.split(",")]

    subprocess.run([os.path.join(SCRIPTS, "mailstack.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    fixture("adduser", TEST_ROOT, ADDRESS, PASSWORD)
    raw = Raw(ADDRESS, PASSWORD)
    for n in sizes:
        name = "Bench%d" % n
        t0 = time.time()
        if build_folder(name, n):
            raw.command(b"SELECT " + quote(name))  # Dovecot indexes the new files here
            raw.command(b"FETCH 1:* (UID FLAGS ENVELOPE BODYSTRUCTURE)")
            print("built %s in %.0f s" % (name, time.time() - t0), file=sys.stderr)
    thread_uid = seed_thread(raw)
    sel = Raw(ADDRESS, PASSWORD)  # keeps the measured folder selected

    prog = Program(a.binary)
    try:
        print("%-28s %9s %9s %9s %8s %8s" % ("case", "raw ms", "sel ms", "api ms", "api/raw", "api/sel"))
        row = "%-28s %9.2f %9.2f %9.2f %7.2fx %7.2fx"
        for n in sizes:
            folder = "Bench%d" % n
            for size in (50, 200):
                path = "/api/messages?folder=%s&size=%d" % (folder, size)
                def api():
                    ms, body = prog.get(path)
                    assert body["total"] == n and len(body["messages"]) == size
                    return ms
                api()  # the session's connection has the folder selected from here on
                r, sl, p = median_rounds(a.rounds, [raw_page(raw, folder, size), selected_page(sel, folder, size),
                                                    api])

                def switch():
                    prog.get("/api/messages?folder=INBOX&size=10")
                    return prog.get(path)[0]
                sw = median_of(max(3, a.rounds // 3), switch)
                print(row % ("messages %d/%d" % (n, size), r, sl, p, p / r, p / sl))
                print("%-28s %9.2f %9s %9.2f %7.2fx" % ("  after another folder", r, "", sw, sw / r))
            # Opening a message (never opened before by the program) of the
            # folder the session's connection has selected.
            sel.command(b"SELECT " + quote(folder))
            opened = iter(sorted(search_uids(sel.command(b"UID SEARCH ALL")), reverse=True)[300:])
            prog.get("/api/messages?folder=%s&size=50" % folder)

            def raw_open():
                uid = next(opened)
                t0 = time.perf_counter()
                raw.command(b"SELECT " + quote(folder))
                raw.command(b"UID FETCH %d (UID BODY.PEEK[])" % uid)
                ms = (time.perf_counter() - t0) * 1000
                raw.command(b"UNSELECT")
                return ms

            def sel_open():
                uid = next(opened)
                t0 = time.perf_counter()
                sel.command(b"UID FETCH %d (UID BODY.PEEK[])" % uid)
                return (time.perf_counter() - t0) * 1000

            def api_open():
                uid = next(opened)
                t0 = time.perf_counter()
                status, data, _ = prog.call("GET", "/api/message?folder=%s&uid=%d" % (folder, uid))
                ms = (time.perf_counter() - t0) * 1000
                assert status == 200 and b'"subject"' in data, (status, data[:200])
                return ms
            r, sl, p = median_rounds(a.rounds, [raw_open, sel_open, api_open])
            print(row % ("open %d" % n, r, sl, p, p / r, p / sl))
        folders = ["INBOX", "Sent", "Archive"]
        def api_thread():
            ms, body = prog.get("/api/thread?folder=INBOX&uid=%d" % thread_uid)
            assert [m["messageId"] for m in body["messages"]] == [
                "bench-root@example.org", "bench-r1@example.org", "bench-r2@example.org",
                "bench-r3@example.org"], body
            return ms
        r, p = median_pair(a.rounds, raw_thread(raw, "INBOX", thread_uid, "<bench-root@example.org>", folders),
                           api_thread)
        print("%-28s %10.1f %10.1f %6.2fx" % ("thread (INBOX 1,000)", r, p, p / r))
    finally:
        prog.stop()


if __name__ == "__main__":
    main()
