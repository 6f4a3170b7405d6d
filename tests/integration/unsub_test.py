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
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402
import testnet  # noqa: E402
from filters_test import cross_site, uids, wait_for  # noqa: E402

SKIP = testnet.SKIP
VMAIL = "/var/lib/vexlo-mail/vmail"
PID = os.getpid()
HOST = "unsub-%d.test" % PID         # the list's web server, in the namespace
LOOP_HOST = "unsub-lo-%d.test" % PID   # a name for a loopback address
PRIV_HOST = "unsub-priv-%d.test" % PID  # a name for a private address
LOOP_ADDR = testnet.pid_addr("127.77")
PRIV_ADDR = testnet.pid_addr("10.213")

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


class Env(testnet.TestNet):
    """The namespace, host names, CA and list server of this run, with
    counting listeners on this host's own veth address and on a loopback
    address."""

    def __init__(self):
        super().__init__("tunsub")

    def up(self):
        super().up()
        cert, key = self.cert(HOST)
        self.hosts({HOST: self.addr, LOOP_HOST: LOOP_ADDR, PRIV_HOST: PRIV_ADDR})
        self.log = os.path.join(self.dir, "requests.jsonl")
        open(self.log, "w").close()
        server = os.path.join(self.dir, "server.py")
        with open(server, "w") as f:
            f.write(SERVER_PY)
        self.spawn([sys.executable, server, self.log, cert, key, HOST, PRIV_HOST])
        for addr in (self.host_addr, LOOP_ADDR):
            self.counting_listener(addr)

    def requests(self):
        return testnet.read_jsonl(self.log)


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
        cls.list_addr, cls.list_password, cls.list_imap = cls.other_mailbox("t-list")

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

    def test_senders_left_listed_newest_first(self):
        one_uid, one_sender = self.offer("<https://%s/s200>" % HOST)
        self.assertEqual(self.unsubscribe(one_uid)[1]["ok"], True)
        mail_uid, mail_sender = self.offer("<mailto:%s>" % self.list_addr, post=False)
        self.assertEqual(self.unsubscribe(mail_uid)[1]["ok"], True)
        failed_uid, failed_sender = self.offer("<https://%s/s500>" % HOST)
        self.assertEqual(self.unsubscribe(failed_uid)[1]["ok"], False)

        status, body = self.client.get("/api/unsubscribed")
        self.assertEqual(status, 200, body)
        listed = body["unsubscribed"]
        on_disk = records(self.address)
        self.assertEqual(listed, sorted(on_disk, key=lambda r: (-r["at"], r["sender"])))
        methods = {r["sender"]: r["method"] for r in listed}
        self.assertEqual(methods.get(one_sender), "one-click")
        self.assertEqual(methods.get(mail_sender), "email")
        self.assertNotIn(failed_sender, methods)
        for r in listed:
            self.assertEqual(sorted(r), ["at", "method", "sender"])
            self.assertGreater(r["at"], 0)

        # Signed out: nothing to read.
        self.assertEqual(self.client.request("GET", "/api/unsubscribed", cookie=None)[0], 401)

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
