#!/usr/bin/env python3
"""Opening messages through the real vexlo-webmail binary against the local
Dovecot: the message view, raw text and attachment downloads, settings and
the image proxy's refusals. Crafted messages are appended over IMAP to a
fresh mailbox.

Usage: view_routes_test.py <path to vexlo-webmail>
"""

import base64
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402  (the shared binary and mailbox harness)


def raw_get(client, path, **params):
    """Status, headers and bytes of a non-JSON answer."""
    url = base.SERVER.url(path + ("?" + urllib.parse.urlencode(params) if params else ""))
    req = urllib.request.Request(url)
    if client is not None:
        req.add_header("Cookie", client.cookie)
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, dict(r.getheaders()), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers.items()), e.read()


ALTERNATIVE = """From: Shop <news@shop.example>
To: bob@example.test
Subject: Offers
Date: Tue, 03 Mar 2026 10:00:00 +0000
Message-ID: <alt@shop.example>
Authentication-Results: mail.vexlo.test; spf=pass dkim=pass dmarc=pass
Authentication-Results: evil.example; dmarc=fail
List-Unsubscribe: <https://shop.example/u/1>
List-Unsubscribe-Post: List-Unsubscribe=One-Click
Disposition-Notification-To: news@shop.example
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary=b

--b
Content-Type: text/plain

plain version
--b
Content-Type: text/html

<p>Hi<script>alert(1)</script><img src="https://cdn.shop.example/hero.jpg"></p>
--b--
"""

RELATED = """From: ann@example.test
To: bob@example.test
Subject: Related
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary=m

--m
Content-Type: multipart/related; boundary=r

--r
Content-Type: text/html

<p><img src="cid:logo@x"></p>
--r
Content-Type: image/png
Content-ID: <logo@x>
Content-Transfer-Encoding: base64

iVBORw0KGgo=
--r--
--m
Content-Type: application/octet-stream

first
--m
Content-Type: application/octet-stream

second
--m
Content-Type: text/plain
Content-Disposition: attachment; filename="say \\"hi\\".txt"

quoted
--m--
"""

UNKNOWN_CHARSET = """From: ann@example.test
Subject: Odd charset
MIME-Version: 1.0
Content-Type: text/plain; charset=x-no-such-charset

caf\xc3\xa9 \xff ok
"""


class View(base.MailboxCase):
    @classmethod
    def seed(cls):
        cls.append("INBOX", ALTERNATIVE)       # uid 1
        cls.append("INBOX", RELATED)           # uid 2
        cls.append("INBOX", UNKNOWN_CHARSET.encode("latin-1"))  # uid 3
        cls.append("Sent", ALTERNATIVE)        # uid 1 in Sent

    def message(self, uid, folder="INBOX", **params):
        status, body = self.client.get("/api/message", folder=folder, uid=uid, **params)
        self.assertEqual(status, 200, body)
        return body

    def test_alternative_view(self):
        m = self.message(1)
        self.assertEqual(list(m.keys()), sorted(m.keys()))
        self.assertTrue(m["isHTML"])
        self.assertNotIn("text", m)
        self.assertTrue(m["hasRemoteImages"])
        self.assertNotIn("<script", m["html"])
        self.assertNotIn(" src=", m["html"])
        self.assertIn('data-blocked-src="https://cdn.shop.example/hero.jpg"', m["html"])
        self.assertEqual(m["from"], [{"name": "Shop", "addr": "news@shop.example"}])
        self.assertIsNone(m["cc"])
        self.assertEqual(m["date"], 1772532000)
        self.assertEqual(m["messageId"], "<alt@shop.example>")
        self.assertEqual(m["security"]["verdict"], "verified")
        self.assertEqual(m["unsubscribe"], {"http": "https://shop.example/u/1", "mailto": "", "oneClick": True})
        self.assertEqual(m["receiptTo"], "news@shop.example")
        with_images = self.message(1, images="1")
        self.assertIn('src="/api/image-proxy?u=', with_images["html"])
        # Viewing leaves the message unread.
        typ, data = self.imap.select("INBOX")
        typ, data = self.imap.uid("FETCH", "1", "(FLAGS)")
        self.assertNotIn(b"\\Seen", data[0])

    def test_receipt_rules(self):
        self.assertIn("receiptTo", self.message(1))
        sent = self.message(1, folder="Sent")
        self.assertNotIn("receiptTo", sent)
        self.assertNotIn("security", sent)
        self.assertNotIn("unsubscribe", sent)
        self.imap.select("INBOX")
        self.imap.uid("STORE", "1", "+FLAGS", "($MDNSent)")
        try:
            self.assertNotIn("receiptTo", self.message(1))
        finally:
            self.imap.uid("STORE", "1", "-FLAGS", "($MDNSent)")

    def test_related_image_and_attachments(self):
        m = self.message(2)
        self.assertIn('src="data:image/png;base64,iVBORw0KGgo="', m["html"])
        self.assertEqual([(a["part"], a["filename"], a["mime"], a["size"]) for a in m["attachments"]],
                         [("att2", "", "application/octet-stream", 5),
                          ("att3", "", "application/octet-stream", 6),
                          ("att4", 'say "hi".txt', "text/plain", 6)])
        # The inlined image still downloads, without a listed type or name.
        status, headers, body = raw_get(self.client, "/api/attachment", uid=2, part="att1")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename=""')
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(body, base64.b64decode("iVBORw0KGgo="))
        status, headers, body = raw_get(self.client, "/api/attachment", uid=2, part="att4")
        self.assertEqual((status, body), (200, b"quoted"))
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="say \\"hi\\".txt"')
        self.assertEqual(headers["Content-Type"], "text/plain")
        status, headers, body = raw_get(self.client, "/api/attachment", uid=2, part="att9")
        self.assertEqual((status, body), (404, b"404 page not found\n"))

    def test_unknown_charset_opens_and_raw_is_exact(self):
        m = self.message(3)
        self.assertFalse(m["isHTML"])
        self.assertEqual(m["text"], "caf\u00e9 \ufffd ok\r\n")  # valid UTF-8 kept, the rest replaced
        status, headers, body = raw_get(self.client, "/api/raw", uid=3)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["Content-Disposition"], "inline")
        want = UNKNOWN_CHARSET.encode("latin-1").replace(b"\n", b"\r\n")
        self.assertEqual(body, want)

    def test_errors(self):
        for params in ({}, {"uid": "0"}, {"uid": "x"}, {"uid": "4294967296"}):
            self.assertEqual(self.client.get("/api/message", **params), (400, {"error": "missing uid"}))
        self.assertEqual(self.client.get("/api/raw"), (400, {"error": "missing uid"}))
        self.assertEqual(self.client.get("/api/attachment", uid=2), (400, {"error": "missing uid/part"}))
        self.assertEqual(self.client.get("/api/message", uid=999), (502, {"error": "not found"}))
        status, body = self.client.get("/api/message", uid=1, folder="No Such Folder")
        self.assertEqual(status, 502)
        status, _, _ = raw_get(None, "/api/message", uid=1)
        self.assertEqual(status, 401)


KEPT_A = """From: Ann <ann@example.test>
To: bob@example.test
Subject: Before the folder was made again
Date: Tue, 03 Mar 2026 10:00:00 +0000
Content-Type: text/plain

first message
"""

KEPT_B = KEPT_A.replace("Before the folder was made again", "After the folder was made again").replace(
    "first message", "second message")


class KeptViews(base.MailboxCase):
    """A message opened again is answered from the view kept by the first
    open; what can change between the opens is still read afresh."""

    @classmethod
    def seed(cls):
        cls.append("INBOX", ALTERNATIVE)  # uid 1

    def answer(self, uid=1, folder="INBOX", **params):
        status, headers, body = raw_get(self.client, "/api/message", folder=folder, uid=uid, **params)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
        return body

    def webmail_file(self, name):
        return os.path.join("/var/lib/vexlo-mail/vmail/.webmail", self.address, name)

    def test_second_open_is_the_same_answer(self):
        first = self.answer()
        self.assertTrue(first.endswith(b"}\n"))
        self.assertEqual(self.answer(), first)
        # Images shown is another view, kept beside the first.
        shown = self.answer(images="1")
        self.assertIn(b"/api/image-proxy?u=", shown)
        self.assertNotEqual(shown, first)
        self.assertEqual(self.answer(images="1"), shown)
        self.assertEqual(self.answer(), first)

    def test_flags_are_read_afresh(self):
        first = self.answer()
        self.assertIn("receiptTo", json.loads(first))
        self.imap.select("INBOX")
        self.imap.uid("STORE", "1", "+FLAGS", "($MDNSent)")
        try:
            after = json.loads(self.answer())
        finally:
            self.imap.uid("STORE", "1", "-FLAGS", "($MDNSent)")
        self.assertNotIn("receiptTo", after)
        # Everything else is as it was.
        want = json.loads(first)
        del want["receiptTo"]
        self.assertEqual(after, want)
        self.assertEqual(self.answer(), first)

    def test_settings_and_unsubscribed_senders_are_read_afresh(self):
        first = self.answer()
        status, saved = self.client.get("/api/settings")
        self.assertEqual(status, 200)
        changed = dict(saved, showImages=True, readReceipts="never")
        self.assertEqual(self.client.request("PUT", "/api/settings", changed)[0], 200)
        try:
            m = json.loads(self.answer())
            self.assertIn('src="/api/image-proxy?u=', m["html"])
            self.assertNotIn("receiptTo", m)
            # The setting shows what images=1 shows.
            self.assertEqual(self.answer(images="1"), self.answer())
        finally:
            self.assertEqual(self.client.request("PUT", "/api/settings", saved)[0], 200)
        self.assertEqual(self.answer(), first)

        # The owner left the sender a day before the message was sent.
        path = self.webmail_file("unsubscribed.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump([{"sender": "news@shop.example", "at": 1772532000 - 86400, "method": "email"}], f)
        try:
            self.assertIs(json.loads(self.answer()).get("unsubStale"), True)
            self.assertEqual(self.client.get("/api/unsubscribed"), (200, {"unsubscribed": [
                {"sender": "news@shop.example", "at": 1772532000 - 86400, "method": "email"}]}))
        finally:
            os.remove(path)
        self.assertEqual(self.answer(), first)
        self.assertEqual(self.client.get("/api/unsubscribed"), (200, {"unsubscribed": []}))

    def test_a_folder_made_again_is_not_mistaken_for_the_old_one(self):
        def uidvalidity():
            typ, data = self.imap.status("Kept", "(UIDVALIDITY)")
            self.assertEqual(typ, "OK", data)
            return int(data[0].decode().split("UIDVALIDITY")[1].strip(" )"))

        self.imap.create("Kept")
        self.append("Kept", KEPT_A)
        old = uidvalidity()
        self.assertEqual(json.loads(self.answer(folder="Kept"))["subject"], "Before the folder was made again")
        self.answer()  # the session's connection leaves Kept before it is deleted
        self.imap.delete("Kept")
        self.imap.create("Kept")
        self.append("Kept", KEPT_B)
        self.assertNotEqual(uidvalidity(), old)
        m = json.loads(self.answer(folder="Kept"))  # uid 1 again
        self.assertEqual((m["subject"], m["text"]), ("After the folder was made again", "second message\r\n"))
        self.imap.delete("Kept")


class SettingsRoute(base.MailboxCase):
    def test_put_get_and_clamp(self):
        status, d = self.client.get("/api/settings")
        self.assertEqual(status, 200)
        self.assertEqual((d["previewPane"], d["checkPeriod"], d["listPageSize"]), ("right", 60, 50))
        self.assertEqual(list(d.keys())[:3], ["previewPane", "density", "conversationOrder"])
        status, s = self.client.request("PUT", "/api/settings", {"listPageSize": 5, "language": "de"})[:2]
        self.assertEqual(status, 200, s)
        self.assertEqual((s["listPageSize"], s["previewPane"], s["checkPeriod"], s["composeSize"],
                          s["undoSend"], s["categories"], s["inboxLayout"], s["language"]),
                         (50, "right", 0, 10, 0, False, "simple", ""))
        self.assertEqual(self.client.get("/api/settings"), (200, s))
        self.assertEqual(self.client.post("/api/settings", {"listPageSize": 100}), (200, s))
        self.assertEqual(self.client.request("PUT", "/api/settings", raw=b"{")[:2],
                         (400, {"error": "bad request"}))
        big = b'{"signature":"' + b"a" * 9000 + b'"}'
        self.assertEqual(self.client.request("PUT", "/api/settings", raw=big)[:2],
                         (400, {"error": "bad request"}))

    def test_put_from_another_site_is_refused(self):
        req = urllib.request.Request(base.SERVER.url("/api/settings"), data=b"{}", method="PUT")
        req.add_header("Cookie", self.client.cookie)
        req.add_header("Sec-Fetch-Site", "cross-site")
        with self.assertRaises(urllib.error.HTTPError) as ctx:
            urllib.request.urlopen(req, timeout=30)
        self.assertEqual(ctx.exception.code, 403)


class ImageProxyRoute(base.MailboxCase):
    def test_refusals(self):
        def proxy(url, encode=True):
            u = base64.urlsafe_b64encode(url.encode()).rstrip(b"=").decode() if encode else url
            return raw_get(self.client, "/api/image-proxy", u=u)

        for target in ("http://127.0.0.1/x.png", "http://10.1.2.3/x.png", "http://[::1]/x.png",
                       "http://169.254.169.254/x", "http://localhost/x.png"):
            status, headers, body = proxy(target)
            self.assertEqual((status, body), (403, b"blocked\n"), target)
            self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(proxy("ftp://example.com/x.png")[::2], (400, b"bad url\n"))
        self.assertEqual(proxy("%%%", encode=False)[::2], (400, b"bad url\n"))
        self.assertEqual(raw_get(None, "/api/image-proxy", u="eA")[0], 401)


def main():
    base.main(__doc__)


if __name__ == "__main__":
    main()
