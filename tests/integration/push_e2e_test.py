#!/usr/bin/env python3
"""Web Push through the real vexlo-webmail binary: a push service on an
address the outbound guard treats as public (network namespace, throwaway
CA trusted through VEXLO_WEBMAIL_EXTRA_CA), written with Node's crypto apart
from the server's own code, checks every VAPID token and decrypts every
message. Mail delivered through Postfix is notified with its sender and a
cut subject; 410 removes a subscription, 404/500 and a hanging service keep
theirs; redirects are not followed; loopback endpoints are never connected
to.

Needs root (namespace, veth, /etc/hosts); without it the test is skipped.

Usage: push_e2e_test.py <path to vexlo-webmail>
"""

import email.header
import json
import os
import secrets
import smtplib
import ssl
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402
import testnet  # noqa: E402

VMAIL = "/var/lib/vexlo-mail/vmail"
PID = os.getpid()
PUSH_HOST = "push-%d.test" % PID
LOOP_HOST = "push-lo-%d.test" % PID
LOOP_ADDR = testnet.pid_addr("127.78")
PASSWORD = "Push-pa55word-e2e"
NET = None


def deliver(to, sender, subject):
    msg = ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@other.test>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n") % (
        sender, to, subject, secrets.token_hex(8))
    with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
        s.sendmail("sender@other.test", [to], msg.encode())


def wait_for(cond, limit, what):
    end = time.time() + limit
    while True:
        v = cond()
        if v:
            return v
        if time.time() > end:
            raise AssertionError("not within %d s: %s" % (limit, what))
        time.sleep(0.2)


def service_get(path):
    ctx = ssl.create_default_context(cafile=NET.ca)
    with urllib.request.urlopen("https://%s%s" % (PUSH_HOST, path), context=ctx, timeout=10) as r:
        return json.loads(r.read())


def stored_endpoints(address):
    path = os.path.join(VMAIL, ".webmail", address, "push.json")
    with open(path) as f:
        return [s["endpoint"] for s in json.load(f) or []]


class PushEndToEnd(base.MailboxCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.log = os.path.join(NET.dir, "push.jsonl")

    def requests(self, kind=None):
        try:
            seen = testnet.read_jsonl(self.log)
        except FileNotFoundError:
            return []
        return [r for r in seen if kind is None or r["kind"] == kind]

    def subscribe(self, endpoint, device=None):
        keys = service_get("/device/" + device) if device else service_get("/device/spare-%s" % secrets.token_hex(3))
        return self.client.post("/api/push/subscribe", {"endpoint": endpoint, "keys": keys})

    def test_new_mail_reaches_the_devices_and_the_service_answers_are_kept(self):
        status, key = self.client.get("/api/push/key")
        self.assertEqual(status, 200)
        server_key = key["key"]

        url = lambda kind, name: "https://%s/%s/%s" % (PUSH_HOST, kind, name)  # noqa: E731
        loop_url = "https://%s/loop" % LOOP_HOST
        for endpoint, device in ((url("ok", "phone"), "phone"), (url("gone", "old"), "old"),
                                 (url("fail", "flaky"), "flaky"), (url("redirect", "moved"), "moved"),
                                 (url("hang", "stuck"), "stuck"), (loop_url, None)):
            status, body = self.subscribe(endpoint, device)
            self.assertEqual(status, 200, (endpoint, body))
        # Endpoints the server would fetch in the clear, or with a user name, are refused.
        for endpoint in ("http://%s/ok/plain" % PUSH_HOST, "https://user@%s/ok/x" % PUSH_HOST):
            status, _ = self.subscribe(endpoint)
            self.assertEqual(status, 400, endpoint)

        subject = "Quarterly report " + "é" * 6000  # about 12 KB
        deliver(self.address, '"Ann Sender" <ann@other.test>',
                email.header.Header(subject, "utf-8").encode().replace("\n", "\r\n"))

        got = wait_for(lambda: [r for r in self.requests("ok") if "payload" in r], 60, "a push to the device")
        r = got[-1]
        self.assertNotIn("vapidError", r)
        self.assertNotIn("decryptError", r)
        self.assertEqual(r["method"], "POST")
        self.assertEqual(r["encoding"], "aes128gcm")
        self.assertEqual(r["ttl"], "86400")
        self.assertEqual(r["vapid"]["header"]["alg"], "ES256")
        claims = r["vapid"]["claims"]
        self.assertEqual(claims["aud"], "https://" + PUSH_HOST)
        self.assertTrue(claims["sub"].startswith("mailto:"), claims)
        self.assertGreater(claims["exp"], time.time())
        self.assertLessEqual(claims["exp"], time.time() + 24 * 3600)
        self.assertLess(r["length"], 4096, "within what push services must accept")
        payload = r["payload"]
        self.assertIn("Ann Sender", payload["title"])
        self.assertTrue(payload["body"].startswith("Quarterly report é"), payload["body"][:40])
        self.assertLess(len(payload["body"].encode()), 1100, "the long subject arrives cut")
        self.assertNotIn("\ufffd", payload["body"], "cut at a character boundary")

        # Every service endpoint was tried once for this mail; the redirect was
        # not followed, and the loopback endpoint never connected to.
        wait_for(lambda: all(self.requests(k) for k in ("gone", "fail", "redirect", "hang")), 30,
                 "every endpoint tried")
        for k in ("gone", "fail", "redirect"):
            self.assertNotIn("vapidError", self.requests(k)[0], k)
        self.assertEqual(NET.accepted[LOOP_ADDR], 0, "loopback endpoint never connected to")
        self.assertEqual(NET.accepted[NET.host_addr], 0, "the redirect target never connected to")

        # 410 removes its subscription; 404/500, a redirect and a hang keep theirs.
        left = wait_for(lambda: (lambda e: e if url("gone", "old") not in e else None)(
            stored_endpoints(self.address)), 30, "the gone endpoint removed")
        for kept in (url("ok", "phone"), url("fail", "flaky"), url("redirect", "moved"), url("hang", "stuck"),
                     loop_url):
            self.assertIn(kept, left)
        status, again = self.client.get("/api/push/key")
        self.assertEqual(again["key"], server_key, "one server key")


def main():
    global NET
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("push_e2e_test: skipped, needs root for the network namespace", file=sys.stderr)
        return testnet.SKIP
    base.BINARY = sys.argv[1]
    NET = testnet.TestNet("tpush")
    try:
        NET.up()
        cert, key = NET.cert(PUSH_HOST)
        NET.hosts({PUSH_HOST: NET.addr, LOOP_HOST: LOOP_ADDR})
        NET.counting_listener(LOOP_ADDR)
        NET.counting_listener(NET.host_addr)
        NET.spawn(["node", os.path.join(HERE, "push_service.mjs"), os.path.join(NET.dir, "push.jsonl"), cert, key,
                   "https://%s/after-redirect" % NET.host_addr])
        os.environ["VEXLO_WEBMAIL_EXTRA_CA"] = NET.ca
        base.SERVER = base.Server()
        try:
            prog = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
        finally:
            base.SERVER.stop()
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        NET.down()


if __name__ == "__main__":
    sys.exit(main())
