#!/usr/bin/env python3
"""The event stream /api/events through the real vexlo-webmail binary, with
mail delivered by the local Postfix into the local Dovecot: one IDLE
connection per mailbox however many streams listen, one "mail" event per
stream for new mail, nothing for mail in other folders or for flag changes,
mailboxes kept apart, and the IDLE connection closed when the last stream
ends.

Usage: live_events_test.py <path to vexlo-webmail>
"""

import imaplib
import json
import os
import queue
import secrets
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, SCRIPTS)
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402  (the shared binary harness)

TEST_ROOT = "/var/lib/vexlo-test"
PASSWORD = "Live-pa55word"
BINARY = None
SERVER = None

# How long an expected event may take (delivery through Postfix included),
# and how long a stream must stay quiet to count as "no event".
EVENT_WITHIN = 30
QUIET_FOR = 2.0


def fixture(*args):
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), *args],
                   check=True, stdout=subprocess.DEVNULL)


def deliver(to, subject):
    """Inbound mail through Postfix on port 25 (runs like real mail)."""
    msg = ("From: sender@other.test\r\nTo: %s\r\nSubject: %s\r\n"
           "Message-ID: <%s@other.test>\r\n\r\nHello.\r\n") % (to, subject, secrets.token_hex(8))
    with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
        s.sendmail("sender@other.test", [to], msg)


def imap_login(address):
    c = imaplib.IMAP4("127.0.0.1", 143, timeout=30)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    c.starttls(ssl_context=ctx)
    c.login(address, PASSWORD)
    return c


def until_watching(stream, address):
    """Returns once the mailbox's watcher idles: a stream that opens a
    watcher hears only mail that arrives after the watcher's SELECT, so
    test mail is delivered until one is heard. Events of the extra test mail
    are drained."""
    before = inbox_count(address)
    sent = 0
    for _ in range(10):
        deliver(address, "until watching")
        sent += 1
        if stream.next_event(5) == MAIL:
            break
    else:
        raise AssertionError("the stream of %s heard no mail" % address)
    wait_until(lambda: inbox_count(address) == before + sent, EVENT_WITHIN, "test mail delivered")
    stream.drain()


def imap_connections(address):
    """Open IMAP connections of the user, as Dovecot counts them."""
    out = subprocess.run(["doveadm", "who", "-1", address], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines()[1:] if line.split() and line.split()[0] == address)


def wait_until(cond, limit, what):
    end = time.time() + limit
    while not cond():
        if time.time() > end:
            raise AssertionError("not within %.1f s: %s" % (limit, what))
        time.sleep(0.05)


def inbox_count(address):
    c = imap_login(address)
    try:
        typ, data = c.select("INBOX", readonly=True)
        return int(data[0])
    finally:
        c.logout()


def sign_in(address):
    req = urllib.request.Request(SERVER.url("/api/login"), method="POST",
                                 data=json.dumps({"address": address, "password": PASSWORD}).encode())
    req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=60) as r:
        cookie = [v for k, v in r.getheaders() if k.lower() == "set-cookie"][0]
    return cookie.split(";")[0]


class Stream:
    """One open /api/events request read as it arrives: the status line and
    headers, then each event-stream block (text up to its empty line) in a
    queue."""

    def __init__(self, cookie, port=None):
        self.sock = socket.create_connection(("127.0.0.1", port or SERVER.port), timeout=None)
        head = "GET /api/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
        if cookie:
            head += "Cookie: %s\r\n" % cookie
        self.sock.sendall((head + "\r\n").encode())
        self.buf = b""
        self.blocks = queue.Queue()
        self.status, self.headers = self._read_head()
        self.chunked = self.headers.get("transfer-encoding", "").lower() == "chunked"
        self.thread = threading.Thread(target=self._pump, daemon=True)
        if self.status == 200:
            self.thread.start()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def _read_head(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        return status, headers

    def _pump(self):
        text = b""
        try:
            while True:
                if self.chunked:
                    while b"\r\n" not in self.buf:
                        self._fill()
                    size_line, self.buf = self.buf.split(b"\r\n", 1)
                    size = int(size_line, 16)
                    while len(self.buf) < size + 2:
                        self._fill()
                    text += self.buf[:size]
                    self.buf = self.buf[size + 2:]
                    if size == 0:
                        break
                else:
                    self._fill()
                    text += self.buf
                    self.buf = b""
                while b"\n\n" in text:
                    block, text = text.split(b"\n\n", 1)
                    self.blocks.put(block.decode())
        except (EOFError, OSError):
            pass
        self.blocks.put(None)  # the stream ended

    def next(self, limit=EVENT_WITHIN):
        try:
            return self.blocks.get(timeout=limit)
        except queue.Empty:
            return "(nothing)"

    def next_event(self, limit=EVENT_WITHIN):
        """The next block that is not a ping comment."""
        end = time.time() + limit
        while True:
            b = self.next(max(0.0, end - time.time()))
            if b != ": ping":
                return b

    def drain(self):
        """Drops what arrives until the stream has been quiet for QUIET_FOR."""
        while not self.quiet():
            self.blocks.get()

    def quiet(self, limit=QUIET_FOR):
        """True when nothing but pings arrives for limit seconds."""
        end = time.time() + limit
        while True:
            left = end - time.time()
            if left <= 0:
                return True
            try:
                b = self.blocks.get(timeout=left)
            except queue.Empty:
                return True
            if b != ": ping":
                self.blocks.put(b)
                return False

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


MAIL = "event: mail\ndata: {}"


class EventStreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        suffix = secrets.token_hex(4)
        cls.a = "live-a-%s@example.test" % suffix
        cls.b = "live-b-%s@example.test" % suffix
        try:
            for addr in (cls.a, cls.b):
                fixture("adduser", SERVER.dir, addr, PASSWORD)
            cls.cookie_a = sign_in(cls.a)
            cls.cookie_b = sign_in(cls.b)
            cls.base_a = imap_connections(cls.a)
        except Exception:
            cls.tearDownClass()
            raise

    def setUp(self):
        # The watcher of an earlier test's streams has logged out.
        wait_until(lambda: imap_connections(self.a) <= self.base_a, 5, "earlier watchers gone")

    @classmethod
    def tearDownClass(cls):
        for addr in (cls.a, cls.b):
            subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), "deluser", SERVER.dir, addr],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def open(self, cookie):
        s = Stream(cookie)
        self.addCleanup(s.close)
        self.assertEqual(s.status, 200)
        self.assertEqual(s.headers.get("content-type"), "text/event-stream")
        self.assertEqual(s.headers.get("cache-control"), "no-cache")
        self.assertEqual(s.headers.get("x-accel-buffering"), "no")
        self.assertEqual(s.next(), ": connected")
        return s

    def test_without_a_session_401(self):
        for cookie in (None, "webmail_session=forged.token"):
            s = Stream(cookie)
            self.addCleanup(s.close)
            self.assertEqual(s.status, 401)

    def test_streams_share_one_idle_and_each_gets_one_event(self):
        before = self.base_a
        one = self.open(self.cookie_a)
        until_watching(one, self.a)
        two = self.open(self.cookie_a)
        other = self.open(self.cookie_b)
        until_watching(other, self.b)
        # One IDLE connection for mailbox a, whatever the number of streams.
        wait_until(lambda: imap_connections(self.a) == before + 1, 10, "one IDLE connection")

        # Both streams of a: one event each; b hears nothing.
        deliver(self.a, "first")
        self.assertEqual(one.next_event(), MAIL)
        self.assertEqual(two.next_event(), MAIL)
        self.assertTrue(one.quiet() and two.quiet(), "one event per delivery")
        self.assertTrue(other.quiet(0.1), "mailboxes are kept apart")
        self.assertEqual(imap_connections(self.a), before + 1)

        # b's own mail reaches b alone.
        deliver(self.b, "for b")
        self.assertEqual(other.next_event(), MAIL)
        self.assertTrue(one.quiet(0.5) and two.quiet(0.1))

        # The last stream closing ends the IDLE connection (DONE, LOGOUT) at once.
        one.close()
        two.close()
        wait_until(lambda: imap_connections(self.a) == before, 3, "IDLE connection closed")
        # A new stream dials anew and hears the next mail.
        again = self.open(self.cookie_a)
        wait_until(lambda: imap_connections(self.a) == before + 1, 10, "IDLE connection again")
        until_watching(again, self.a)
        deliver(self.a, "second")
        self.assertEqual(again.next_event(), MAIL)

    def test_signing_out_ends_the_streams(self):
        """Signing out ends the streams of that session at once; a second
        session of the mailbox keeps its stream until "log out everywhere"."""
        addr = "live-out-%s@example.test" % secrets.token_hex(4)
        fixture("adduser", SERVER.dir, addr, PASSWORD)
        self.addCleanup(subprocess.run, [sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), "deluser",
                                         SERVER.dir, addr], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        here, there = sign_in(addr), sign_in(addr)
        mine, also_mine, other = self.open(here), self.open(here), self.open(there)

        def post(cookie, path):
            req = urllib.request.Request(SERVER.url(path), method="POST", data=b"{}")
            req.add_header("Content-Type", "application/json")
            req.add_header("Cookie", cookie)
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status

        self.assertEqual(post(here, "/api/logout"), 200)
        self.assertIsNone(mine.next_event(10), "the stream of the signed-out session ends")
        self.assertIsNone(also_mine.next_event(10))
        self.assertTrue(other.quiet(0.5), "the other session's stream stays open")
        self.assertEqual(post(there, "/api/logout-all"), 200)
        self.assertIsNone(other.next_event(10), "log out everywhere ends every stream")
        # A stream opened with the old cookie afterwards is refused.
        late = Stream(there)
        self.addCleanup(late.close)
        self.assertEqual(late.status, 401)

    def test_other_folders_and_flag_changes_give_no_event(self):
        s = self.open(self.cookie_a)
        until_watching(s, self.a)
        c = imap_login(self.a)
        try:
            typ, _ = c.append("Archive", None, None,
                              b"From: x@other.test\r\nSubject: filed\r\n\r\nfiled\r\n")
            self.assertEqual(typ, "OK")
            c.select("INBOX")
            typ, _ = c.store("1:*", "+FLAGS", "(\\Seen \\Flagged)")
            self.assertEqual(typ, "OK")
        finally:
            c.logout()
        self.assertTrue(s.quiet(), "a sub-folder's mail and flag changes wake nobody")
        # The stream still works.
        deliver(self.a, "after")
        self.assertEqual(s.next_event(), MAIL)

    def test_an_expunge_wakes_the_stream(self):
        s = self.open(self.cookie_a)
        until_watching(s, self.a)
        c = imap_login(self.a)
        try:
            c.select("INBOX")
            c.store("1:*", "+FLAGS", "(\\Deleted)")
            c.expunge()
        finally:
            c.logout()
        self.assertEqual(s.next_event(), MAIL)


def api(cookie, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(SERVER.url(path), data=data, method=method)
    req.add_header("Cookie", cookie)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class PushRoutesTest(unittest.TestCase):
    """Subscriptions through the binary: the key of etc/webmail-vapid.json,
    refused endpoints, and the push watcher's IMAP connection from the first
    subscription to the removal of the last."""

    @classmethod
    def setUpClass(cls):
        cls.address = "live-p-%s@example.test" % secrets.token_hex(4)
        try:
            fixture("adduser", SERVER.dir, cls.address, PASSWORD)
            cls.cookie = sign_in(cls.address)
            cls.base = imap_connections(cls.address)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), "deluser", SERVER.dir, cls.address],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def sub(self, endpoint):
        # A real P-256 point: the server's own public key will do.
        status, key = api(self.cookie, "GET", "/api/push/key")
        return {"endpoint": endpoint, "keys": {"p256dh": key["key"], "auth": "AAAAAAAAAAAAAAAAAAAAAA"}}

    def test_key_is_the_stored_one(self):
        status, body = api(self.cookie, "GET", "/api/push/key")
        self.assertEqual(status, 200)
        with open(os.path.join(SERVER.dir, "etc", "webmail-vapid.json")) as f:
            stored = json.load(f)
        self.assertEqual(body["key"], stored["public"])
        self.assertEqual(os.stat(os.path.join(SERVER.dir, "etc", "webmail-vapid.json")).st_mode & 0o777, 0o600)

    def test_refused_subscriptions(self):
        for endpoint in ("http://push.example.net/x", "https://push.example.net/" + "a" * 2100, "/relative"):
            status, _ = api(self.cookie, "POST", "/api/push/subscribe", self.sub(endpoint))
            self.assertEqual(status, 400, endpoint)
        bad_key = self.sub("https://push.example.net/x")
        bad_key["keys"]["p256dh"] = "AAAA"
        self.assertEqual(api(self.cookie, "POST", "/api/push/subscribe", bad_key)[0], 400)
        self.assertEqual(api(self.cookie, "GET", "/api/push/subscribe")[0], 405)

    def test_watcher_from_first_subscription_to_last_removal(self):
        one, two = self.sub("https://push.example.net/1"), self.sub("https://push.example.net/2")
        self.assertEqual(api(self.cookie, "POST", "/api/push/subscribe", one), (200, {"ok": True}))
        self.assertEqual(api(self.cookie, "POST", "/api/push/subscribe", one), (200, {"ok": True}))
        self.assertEqual(api(self.cookie, "POST", "/api/push/subscribe", two), (200, {"ok": True}))
        wait_until(lambda: imap_connections(self.address) == self.base + 1, 10, "one push watcher")
        path = "/var/lib/vexlo-mail/vmail/.webmail/%s/push.json" % self.address
        with open(path) as f:
            self.assertEqual([s["endpoint"] for s in json.load(f)], [one["endpoint"], two["endpoint"]])
        self.assertEqual(api(self.cookie, "POST", "/api/push/unsubscribe", {"endpoint": one["endpoint"]}),
                         (200, {"ok": True}))
        self.assertEqual(api(self.cookie, "POST", "/api/push/unsubscribe", {"endpoint": "https://unknown/"}),
                         (200, {"ok": True}))
        self.assertEqual(imap_connections(self.address), self.base + 1, "a subscription is left")
        self.assertEqual(api(self.cookie, "POST", "/api/push/unsubscribe", {"endpoint": two["endpoint"]}),
                         (200, {"ok": True}))
        wait_until(lambda: imap_connections(self.address) == self.base, 5, "push watcher stopped")


NGINX_CONF = """
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  server {
    listen unix:%(dir)s/front.sock;
    location / {
      proxy_pass http://127.0.0.1:%(port)d;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_read_timeout 1h;
    }
  }
}
"""


class UnixStream(Stream):
    """A Stream through a Unix socket (the front server listens on one, so
    no TCP port is picked and raced for)."""

    def __init__(self, cookie, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        head = "GET /api/events HTTP/1.1\r\nHost: webmail.example.test\r\nAccept: text/event-stream\r\n"
        head += "Cookie: %s\r\n\r\n" % cookie
        self.sock.sendall(head.encode())
        self.buf = b""
        self.blocks = queue.Queue()
        self.status, self.headers = self._read_head()
        self.chunked = self.headers.get("transfer-encoding", "").lower() == "chunked"
        self.thread = threading.Thread(target=self._pump, daemon=True)
        if self.status == 200:
            self.thread.start()


@unittest.skipUnless(shutil.which("nginx"), "nginx is not installed")
class BehindNginxTest(unittest.TestCase):
    """Debian's nginx with its default proxy buffering in front: the stream's
    blocks still pass at once (the answer says X-Accel-Buffering: no)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wm-live-nginx-")
        os.chmod(cls.dir, 0o755)
        conf = os.path.join(cls.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"dir": cls.dir, "port": SERVER.port})
        cls.nginx = subprocess.Popen(["nginx", "-p", cls.dir, "-c", conf, "-e", cls.dir + "/error.log",
                                      "-g", "daemon off; user root;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.sock = os.path.join(cls.dir, "front.sock")
        wait_until(lambda: os.path.exists(cls.sock) or cls.nginx.poll() is not None, 10, "nginx listening")
        if cls.nginx.poll() is not None:
            raise RuntimeError("nginx did not start: " + open(cls.dir + "/error.log").read())
        cls.address = "live-n-%s@example.test" % secrets.token_hex(4)
        try:
            fixture("adduser", SERVER.dir, cls.address, PASSWORD)
            cls.cookie = sign_in(cls.address)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.nginx.terminate()
        cls.nginx.wait(10)
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), "deluser", SERVER.dir, cls.address],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_blocks_pass_unbuffered(self):
        s = UnixStream(self.cookie, self.sock)
        self.addCleanup(s.close)
        self.assertEqual(s.status, 200)
        self.assertEqual(s.headers.get("content-type"), "text/event-stream")
        # The first block arrives while the answer is still open.
        self.assertEqual(s.next(10), ": connected")
        until_watching(s, self.address)
        deliver(self.address, "through the front server")
        self.assertEqual(s.next_event(), MAIL)


def main():
    global BINARY, SERVER
    BINARY = sys.argv.pop(1)
    subprocess.run([os.path.join(SCRIPTS, "mailstack.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    base.BINARY = BINARY
    SERVER = base.Server()
    try:
        unittest.main(verbosity=2)
    finally:
        SERVER.stop()


if __name__ == "__main__":
    main()
