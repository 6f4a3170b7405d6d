#!/usr/bin/env python3
"""One-click unsubscribe through the real vexlo-webmail binary: an HTTPS
list endpoint on an address the outbound guard treats as public (a network
namespace with a 198.51.100.x address, a throwaway CA trusted through
VEXLO_WEBMAIL_EXTRA_CA), its statuses and redirects; loopback, private and
this host's own addresses refused without a connection; the unsubscribe
mail delivered through Postfix and Dovecot; the senders left recorded.

Needs root (namespace, veth, /etc/hosts); without it the test is skipped.
Everything it makes is removed again, also when it fails or is stopped.

Usage: unsub_test.py <path to vexlo-webmail>
"""

import email
import email.header
import email.policy
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402
from filters_test import cross_site, uids, wait_for  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE for this test
VMAIL = "/var/lib/vexlo-mail/vmail"
HOSTS = "/etc/hosts"
PID = os.getpid()
TAG = "t-unsub-%d" % PID            # namespace name and /etc/hosts marker
HOST = "unsub-%d.test" % PID         # the list's web server, in the namespace
LOOP_HOST = "unsub-lo-%d.test" % PID   # a name for a loopback address
PRIV_HOST = "unsub-priv-%d.test" % PID  # a name for a private address
LOOP_ADDR = "127.77.%d.%d" % (PID // 250 % 250, PID % 250 + 1)
PRIV_ADDR = "10.213.%d.%d" % (PID // 250 % 250, PID % 250 + 1)

NOT_SAFE = "Unsubscribe link isn't a safe HTTPS URL."
BLOCKED = "Unsubscribe link points to a non-public address — blocked."
UNREACHABLE = "Couldn't reach the unsubscribe endpoint."
ACCEPTED = "Unsubscribe request accepted."
BAD_ADDRESS = "Invalid unsubscribe address."
MAIL_SENT = "Unsubscribe email sent."

SERVER_PY = r'''
import http.server, json, ssl, sys
log_path, cert, key, host = sys.argv[1:5]
REDIRECTS = {
    "/r1": (302, "/s202"), "/r2": (301, "https://%s/r1" % host), "/r3": (307, "/r2"),
    "/r303": (303, "/s200"), "/to-http": (302, "http://%s/s200" % host),
    "/to-private": (302, "https://%s/s200" % sys.argv[5]),
}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def handle_one(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "type": self.headers.get("Content-Type", ""), "body": body}) + "\n")
        if self.path in REDIRECTS:
            status, to = REDIRECTS[self.path]
            self.send_response(status); self.send_header("Location", to)
        elif self.path.startswith("/s") and self.path[2:].isdigit():
            self.send_response(int(self.path[2:]))
        else:
            self.send_response(404)
        self.send_header("Content-Length", "0"); self.send_header("Connection", "close"); self.end_headers()
    do_POST = do_GET = handle_one
srv = http.server.ThreadingHTTPServer(("0.0.0.0", 443), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", flush=True)
srv.serve_forever()
'''


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Env:
    """The namespace, veth pair, /etc/hosts lines, CA and server of this run."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wm-unsub-")
        self.ns = TAG
        self.veth_h = "tu%dh" % (PID % 10000000)
        self.veth_n = "tu%dn" % (PID % 10000000)
        self.server = None
        self.listeners = []
        self.made = False

    def free_subnet(self):
        """A /30 of 198.51.100.0/24 no interface of this host uses."""
        out = subprocess.run(["ip", "-o", "-4", "addr"], check=True, capture_output=True, text=True).stdout
        used = {line.split()[3].split("/")[0] for line in out.splitlines()}
        start = (PID % 60) * 4
        for i in range(64):
            base_ = (start + 4 * i) % 256
            if base_ == 0:
                continue
            host, peer = "198.51.100.%d" % (base_ + 1), "198.51.100.%d" % (base_ + 2)
            if host not in used and peer not in used:
                return host, peer
        raise RuntimeError("no free 198.51.100.x/30")

    def up(self):
        self.made = True
        self.host_addr, self.addr = self.free_subnet()
        run("ip", "netns", "add", self.ns)
        run("ip", "link", "add", self.veth_h, "type", "veth", "peer", "name", self.veth_n)
        run("ip", "link", "set", self.veth_n, "netns", self.ns)
        run("ip", "addr", "add", self.host_addr + "/30", "dev", self.veth_h)
        run("ip", "link", "set", self.veth_h, "up")
        run("ip", "-n", self.ns, "addr", "add", self.addr + "/30", "dev", self.veth_n)
        run("ip", "-n", self.ns, "link", "set", self.veth_n, "up")
        run("ip", "-n", self.ns, "link", "set", "lo", "up")
        with open(HOSTS, "a") as f:
            f.write("%s %s # %s\n%s %s # %s\n%s %s # %s\n" % (
                self.addr, HOST, TAG, LOOP_ADDR, LOOP_HOST, TAG, PRIV_ADDR, PRIV_HOST, TAG))
        # The throwaway CA and the list server's certificate.
        d = self.dir
        self.ca = os.path.join(d, "ca.pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-days", "1", "-subj", "/CN=unsub test CA %d" % PID, "-keyout", os.path.join(d, "ca.key"),
            "-out", self.ca)
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=" + HOST, "-keyout", os.path.join(d, "srv.key"), "-out", os.path.join(d, "srv.csr"))
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % HOST)
        run("openssl", "x509", "-req", "-in", os.path.join(d, "srv.csr"), "-CA", self.ca,
            "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "1",
            "-extfile", os.path.join(d, "ext.cnf"), "-out", os.path.join(d, "srv.pem"))
        # The list's web server in the namespace.
        self.log = os.path.join(d, "requests.jsonl")
        open(self.log, "w").close()
        with open(os.path.join(d, "server.py"), "w") as f:
            f.write(SERVER_PY)
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, sys.executable, os.path.join(d, "server.py"), self.log,
             os.path.join(d, "srv.pem"), os.path.join(d, "srv.key"), HOST, PRIV_HOST],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("list server did not start: " + self.server.stderr.read())
        # Listeners on this host's own veth address and on a loopback address:
        # any connection the webmail makes to them is counted.
        self.accepted = {}
        for addr in (self.host_addr, LOOP_ADDR):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((addr, 443))
            s.listen(8)
            self.accepted[addr] = 0
            self.listeners.append(s)
            threading.Thread(target=self.count, args=(s, addr), daemon=True).start()

    def count(self, s, addr):
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            self.accepted[addr] += 1
            c.close()

    def requests(self):
        with open(self.log) as f:
            return [json.loads(l) for l in f if l.strip()]

    def down(self):
        """Removes everything this run made; each step on its own."""
        for s in self.listeners:
            try:
                s.close()
            except OSError:
                pass
        if self.server and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
        if self.made:
            run("ip", "link", "del", self.veth_h, check=False)
            run("ip", "netns", "del", self.ns, check=False)
            try:
                with open(HOSTS) as f:
                    lines = f.readlines()
                keep = [l for l in lines if not l.rstrip().endswith("# " + TAG)]
                if keep != lines:
                    with open(HOSTS, "w") as f:
                        f.writelines(keep)
            except OSError as e:
                print("could not clean %s: %s" % (HOSTS, e), file=sys.stderr)
        shutil.rmtree(self.dir, ignore_errors=True)


ENV = None


def records(address):
    path = os.path.join(VMAIL, ".webmail", address, "unsubscribed.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f)


class Unsubscribe(base.MailboxCase):
    @classmethod
    def seed(cls):
        cls.list_addr = "t-list-%s@example.test" % secrets.token_hex(4)
        cls.list_password = secrets.token_hex(8)
        base.fixture("adduser", base.SERVER.dir, cls.list_addr, cls.list_password)
        cls.list_imap = base.imap_login(cls.list_addr, cls.list_password)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.list_imap.logout()
        except Exception:
            pass
        base.fixture("deluser", base.SERVER.dir, cls.list_addr)
        super().tearDownClass()

    def offer(self, header, post=True, sender=None):
        """A message offering the way out; its UID."""
        mid = "%s@lists.example.test" % secrets.token_hex(8)
        sender = sender or "news-%s@lists.example.test" % secrets.token_hex(3)
        extra = "List-Unsubscribe: " + header
        if post:
            extra += "\nList-Unsubscribe-Post: List-Unsubscribe=One-Click"
        self.append("INBOX", base.msg("weekly", sender="News <%s>" % sender, mid=mid, headers=extra))
        got = uids(self.imap, "INBOX", mid)
        self.assertEqual(len(got), 1)
        return int(got[0]), sender

    def unsubscribe(self, uid):
        return self.client.post("/api/unsubscribe", {"folder": "INBOX", "uid": uid})

    def test_one_click_statuses_and_redirects(self):
        rows = [
            ("/s200", True, ACCEPTED, ["/s200"]),
            ("/s202", True, ACCEPTED, ["/s202"]),
            ("/s400", False, "The sender's server returned 400.", ["/s400"]),
            ("/s500", False, "The sender's server returned 500.", ["/s500"]),
            ("/r1", True, ACCEPTED, ["/r1", "/s202"]),
            ("/r2", True, ACCEPTED, ["/r2", "/r1", "/s202"]),
            ("/r3", False, UNREACHABLE, ["/r3", "/r2", "/r1"]),
            ("/r303", True, ACCEPTED, ["/r303", "/s200"]),
            ("/to-http", False, UNREACHABLE, ["/to-http"]),
            ("/to-private", False, UNREACHABLE, ["/to-private"]),
        ]
        for path, ok, message, reached in rows:
            with self.subTest(path=path):
                before = len(ENV.requests())
                uid, sender = self.offer("<https://%s%s>, <mailto:%s>" % (HOST, path, self.list_addr))
                status, body = self.unsubscribe(uid)
                self.assertEqual(status, 200, body)
                self.assertEqual(body, {"ok": ok, "method": "one-click", "message": message})
                seen = ENV.requests()[before:]
                self.assertEqual([r["path"] for r in seen], reached)
                for r in seen:
                    self.assertEqual((r["method"], r["type"], r["body"]),
                                     ("POST", "application/x-www-form-urlencoded", "List-Unsubscribe=One-Click"))
                got = [r for r in records(self.address) if r["sender"] == sender]
                if ok:
                    self.assertEqual(len(got), 1)
                    self.assertEqual(got[0]["method"], "one-click")
                    self.assertGreater(got[0]["at"], 0)
                else:
                    self.assertEqual(got, [], "a failed attempt writes no record")

    def test_non_public_targets_refused_without_a_connection(self):
        rows = [
            ("https://127.0.0.1/s200", BLOCKED),
            ("https://%s/s200" % LOOP_HOST, BLOCKED),
            ("https://%s/s200" % PRIV_HOST, BLOCKED),
            ("https://10.1.2.3/s200", BLOCKED),
            ("https://[::1]/s200", BLOCKED),
            ("https://%s/s200" % ENV.host_addr, BLOCKED),  # this host's own address
            ("https://%s:8443/s200" % HOST, NOT_SAFE),   # not the standard port
        ]
        for url, message in rows:
            with self.subTest(url=url):
                before = len(ENV.requests())
                uid, sender = self.offer("<%s>" % url)
                self.assertEqual(self.unsubscribe(uid), (200, {"ok": False, "method": "one-click", "message": message}))
                self.assertEqual(ENV.requests()[before:], [])
                self.assertEqual([r for r in records(self.address) if r["sender"] == sender], [])
        self.assertEqual(ENV.accepted, {ENV.host_addr: 0, LOOP_ADDR: 0}, "no connection to loopback or own addresses")

    def test_mail_delivered_and_recorded(self):
        typ, _ = self.list_imap.select("INBOX")
        self.assertEqual(typ, "OK")
        # Percent-encoded subject with a line break and a non-ASCII character.
        target = "%s?subject=Leave%%20%%E2%%82%%AC%%0D%%0ABcc:%%20%s&body=ignored" % (self.list_addr, self.address)
        uid, sender = self.offer("<http://%s/plain>, <mailto:%s>" % (HOST, target))
        self.assertEqual(self.unsubscribe(uid), (200, {"ok": True, "method": "email", "message": MAIL_SENT}))

        def arrived():
            self.list_imap.select("INBOX")
            typ, data = self.list_imap.uid("SEARCH", "FROM", self.address)
            return data[0].split() if typ == "OK" else []
        got = wait_for(arrived, what="the unsubscribe mail")
        self.assertEqual(len(got), 1)
        typ, data = self.list_imap.uid("FETCH", got[0], "(BODY.PEEK[])")
        raw = data[0][1]
        m = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(str(m["Subject"]), "Leave \u20acBcc: " + self.address)
        self.assertIn(b"=?utf-8?", raw.split(b"\r\n\r\n")[0].lower())
        self.assertEqual(m.get_all("Bcc"), None)
        self.assertEqual(m["To"].addresses[0].addr_spec, self.list_addr)
        self.assertEqual(m["From"].addresses[0].addr_spec, self.address)
        self.assertEqual(m.get_content().strip(), "Please unsubscribe me.")
        # Nothing reached the address of the Bcc attempt.
        typ, data = self.imap.select("INBOX")
        typ, data = self.imap.uid("SEARCH", "SUBJECT", "Leave")
        self.assertEqual(data[0].split(), [])
        got = [r for r in records(self.address) if r["sender"] == sender]
        self.assertEqual([(r["sender"], r["method"]) for r in got], [(sender, "email")])

        # Unsubscribing from the same sender again leaves one record.
        uid2, _ = self.offer("<mailto:%s>" % self.list_addr, post=False, sender=sender)
        self.assertEqual(self.unsubscribe(uid2), (200, {"ok": True, "method": "email", "message": MAIL_SENT}))
        got2 = [r for r in records(self.address) if r["sender"] == sender]
        self.assertEqual(len(got2), 1)
        wait_for(lambda: len(arrived()) == 2, what="the second unsubscribe mail")
        self.assertGreaterEqual(got2[0]["at"], got[0]["at"])

    def test_mail_to_unsafe_addresses_refused(self):
        def sent():
            self.list_imap.select("INBOX")
            typ, data = self.list_imap.uid("SEARCH", "FROM", self.address)
            return data[0].split()
        before = sent()
        other = "t-list2-%s@example.test" % secrets.token_hex(4)
        # (A bare ">" cannot stand inside the header's angle brackets: it ends
        # the URI there, leaving a valid one.)
        for target in ("%s,%s" % (self.list_addr, other), "%s%%2C%s" % (self.list_addr, other),
                       "%s%%3E" % self.list_addr, "%s%%3E%%20NOTIFY=NEVER" % self.list_addr,
                       "%s%%20ORCPT=rfc822;x@example.test" % self.list_addr, "%s%%0D%%0A" % self.list_addr + "x",
                       "a%20b@example.test", "nobody.example.test"):
            with self.subTest(target=target):
                uid, sender = self.offer("<mailto:%s>" % target, post=False)
                self.assertEqual(self.unsubscribe(uid),
                                 (200, {"ok": False, "method": "email", "message": BAD_ADDRESS}))
                self.assertEqual([r for r in records(self.address) if r["sender"] == sender], [])
        self.assertEqual(sent(), before, "nothing was sent")

    def test_link_only_no_option_and_route_rules(self):
        uid, sender = self.offer("<https://%s/page>" % HOST, post=False)
        before = len(ENV.requests())
        self.assertEqual(self.unsubscribe(uid), (200, {
            "ok": False, "method": "link", "message": "Open the unsubscribe page to finish.",
            "open": "https://%s/page" % HOST}))
        self.assertEqual(ENV.requests()[before:], [], "the page is the user's to open")
        self.assertEqual([r for r in records(self.address) if r["sender"] == sender], [])

        self.append("INBOX", base.msg("plain", mid="plain-%s@example.test" % PID))
        plain = int(uids(self.imap, "INBOX", "plain-%s@example.test" % PID)[0])
        self.assertEqual(self.unsubscribe(plain), (400, {"error": "This message has no unsubscribe option."}))
        self.assertEqual(self.client.post("/api/unsubscribe", {"folder": "INBOX", "uid": 0}),
                         (400, {"error": "bad request"}))
        status, _ = self.client.post("/api/unsubscribe", {"folder": "INBOX", "uid": 999999})
        self.assertEqual(status, 502)
        self.assertEqual(cross_site(self.client, "POST", "/api/unsubscribe", {"folder": "INBOX", "uid": uid}), 403)
        self.assertEqual(self.client.get("/api/unsubscribe")[0], 405)


def main():
    global ENV
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    if os.geteuid() != 0:
        print("SKIPPED: unsub_test.py needs root for its network namespace, veth pair and /etc/hosts lines")
        sys.exit(SKIP)
    base.BINARY = sys.argv.pop(1)
    ENV = Env()

    def stop(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, stop)
    ok = False
    try:
        ENV.up()
        os.environ["VEXLO_WEBMAIL_EXTRA_CA"] = ENV.ca
        subprocess.run([os.path.join(base.SCRIPTS, "mailstack.sh"), "start"], check=True,
                       stdout=subprocess.DEVNULL)
        base.SERVER = base.Server()
        try:
            result = unittest.main(verbosity=2, exit=False).result
            ok = result.wasSuccessful()
        finally:
            base.SERVER.stop()
    finally:
        ENV.down()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
