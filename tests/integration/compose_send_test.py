#!/usr/bin/env python3
"""Composing and sending through the real program and the real mail stack:
/api/send, /api/draft, /api/draft/delete, /api/receipt and the identity,
signature, template and recipient routes.

A message goes out through Postfix, is delivered by Dovecot, is fetched over
IMAP and is read by two parsers: the program's own message reader (the
wm_parse_dump tool) and Python's email package. Both must see the subject,
names, bodies, attachments and inline images that were sent.

Usage: compose_send_test.py --binary PATH --parse-dump PATH
Runs as root; starts the mail stack when it is down.
"""

import argparse
import base64
import email
import email.policy
import email.utils
import http.client
import imaplib
import json
import os
import re
import secrets
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, SCRIPTS)
from webmail_listen import listening_port  # noqa: E402
MASTER_FILE = "/var/lib/vexlo-test/etc/webmail-master.pass"
DEADLINE = 90  # seconds for a delivery on a busy machine

ARGS = None
ROOT = None
PORT = None
PROC = None
CREATED = []

# A 2x2 PNG and some binary bytes that are not valid UTF-8.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==")
BLOB = bytes(range(256)) * 12 + b"\x00\xff\r\n.\r\nend"


def tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def fixture(*args):
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), *args],
                   check=True, stdout=subprocess.DEVNULL)





def new_mailbox(prefix="s", forwards=(), owner=None):
    """A fresh mailbox (address, password); forwards are alias sources."""
    tag = secrets.token_hex(4)
    addr = "%s-%s@example.test" % (prefix, tag)
    pw = secrets.token_hex(8)
    args = ["adduser", ROOT, addr, pw, "--owner", owner or ("acct-" + tag)]
    for src in forwards:
        args += ["--forward", "%s=%s" % (src, addr)]
    fixture(*args)
    CREATED.append(addr)
    known_to_dovecot(addr, pw, args)
    return addr, pw


def known_to_dovecot(addr, pw, args):
    """Waits until both Dovecot's passdb (logins) and userdb (delivery) know
    the new user. Dovecot re-reads its users file when the file's mtime or
    size changes; two rewrites by parallel fixtures within one second can
    leave the same size and mtime, so the change goes unnoticed until the
    next rewrite, which re-running adduser provides."""
    end = time.time() + 30
    while True:
        user = subprocess.run(["doveadm", "user", addr], capture_output=True)
        auth = subprocess.run(["doveadm", "auth", "test", addr, pw], capture_output=True)
        if user.returncode == 0 and auth.returncode == 0:
            return
        if time.time() > end:
            raise AssertionError("Dovecot does not know %s" % addr)
        time.sleep(1.1)
        fixture(*args)


def imap_login(addr, pw):
    last = None
    for _ in range(20):
        try:
            c = imaplib.IMAP4("127.0.0.1", 143, timeout=20)
            c.starttls(ssl_context=tls())
            c.login(addr, pw)
            return c
        except (imaplib.IMAP4.abort, OSError) as e:  # login processes busy
            last = e
            time.sleep(0.5)
    raise last


def fetch_all(addr, pw, folder="INBOX"):
    """[(uid, flags, raw bytes)] of a folder."""
    c = imap_login(addr, pw)
    try:
        typ, _ = c.select(folder)
        assert typ == "OK", folder
        typ, data = c.uid("SEARCH", None, "ALL")
        uids = data[0].split()
        out = []
        for uid in uids:
            typ, msg = c.uid("FETCH", uid, "(FLAGS BODY.PEEK[])")
            raw = None
            flags = b""
            for item in msg:
                if isinstance(item, tuple):
                    flags = item[0]
                    raw = item[1]
            out.append((int(uid), flags.decode(), raw))
        return out
    finally:
        c.logout()


def wait_for(addr, pw, pred=lambda raw: True, folder="INBOX", count=1):
    end = time.time() + DEADLINE
    while True:
        msgs = [m for m in fetch_all(addr, pw, folder) if pred(m[2])]
        if len(msgs) >= count:
            return msgs
        if time.time() > end:
            raise AssertionError("no delivery to %s/%s within %ds" % (addr, folder, DEADLINE))
        time.sleep(0.3)


def parse_ours(raw):
    r = subprocess.run([ARGS.parse_dump], input=raw, capture_output=True, check=True)
    return json.loads(r.stdout)


class Client:
    """A signed-in browser."""

    def __init__(self, addr, pw):
        self.cookie = None
        status, body, headers = self.call("POST", "/api/login", {"address": addr, "password": pw})
        assert status == 200, (status, body)
        m = re.search(r"webmail_session=([^;]+)", headers.get("Set-Cookie", ""))
        assert m, headers
        self.cookie = m.group(1)

    def call(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
        h = {"Content-Type": "application/json"}
        if self.cookie:
            h["Cookie"] = "webmail_session=" + self.cookie
        h.update(headers or {})
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        raw = r.read()
        hdrs = {k: v for k, v in r.getheaders()}
        c.close()
        try:
            parsed = json.loads(raw)
        except ValueError:
            parsed = raw
        return r.status, parsed, hdrs


    def listed(self, folder):
        """Subjects of the first page of a folder, as the client lists it."""
        status, page, _ = self.call("GET", "/api/messages?folder=" + folder)
        assert status == 200, (status, page)
        return [(m["subject"], m["seen"]) for m in page["messages"]]


def setUpModule():
    global ROOT, PORT, PROC
    subprocess.run([os.path.join(SCRIPTS, "mailstack.sh"), "start"], check=True,
                   stdout=subprocess.DEVNULL)
    ROOT = tempfile.mkdtemp(prefix="wm-send-")
    fixture("root", ROOT, "--master-file", MASTER_FILE)
    log_path = os.path.join(ROOT, "stderr.txt")
    with open(log_path, "wb") as log:
        PROC = subprocess.Popen([ARGS.binary, "-root", ROOT], stdout=log, stderr=log,
                                env=dict(os.environ, VEXLO_WEBMAIL_PORT="0"))
    PORT = listening_port(log_path, PROC)
    end = time.time() + 30
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
            c.request("GET", "/healthz")
            ok = c.getresponse().status == 200
            c.close()
            if ok:
                break
        except OSError:
            pass
        if time.time() > end or PROC.poll() is not None:
            raise RuntimeError("the program did not start")
        time.sleep(0.1)


def tearDownModule():
    if PROC:
        PROC.terminate()
        try:
            PROC.wait(10)
        except subprocess.TimeoutExpired:
            PROC.kill()
    for addr in CREATED:
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), "deluser", ROOT, addr],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if ROOT:
        shutil.rmtree(ROOT, ignore_errors=True)


def subject_is(subject):
    return lambda raw: subject in email.message_from_bytes(raw, policy=email.policy.default)["Subject"]


def header_block(raw):
    return raw.split(b"\r\n\r\n", 1)[0]


class RoundTrip(unittest.TestCase):
    def test_round_trip_through_the_stack(self):
        sender, spw = new_mailbox("s")
        to, topw = new_mailbox("to")
        cc, ccpw = new_mailbox("cc")
        bcc, bccpw = new_mailbox("bcc")
        web = Client(sender, spw)
        subject = "Quarterly plan \u2014 \u00fcbersicht " + secrets.token_hex(3)
        text = "Hello Zo\u00eb,\n\nthe plan is attached.\n-- \nAnn"
        html = ('<p>Hello <b>Zo\u00eb</b></p><p><img alt="dot" src="data:image/png;base64,%s"></p>'
                % base64.b64encode(PNG).decode())
        body = {
            "from": "", "to": ["Bob \u00c9xample <%s>" % to], "cc": ["Carol Cee <%s>" % cc],
            "bcc": [bcc], "subject": subject, "html": html, "text": text,
            "attachments": [{"filename": "report \u00fc.bin", "mime": "application/x-report",
                             "data": base64.b64encode(BLOB).decode()}],
        }
        status, answer, _ = web.call("POST", "/api/send", body)
        self.assertEqual((status, answer), (200, {"ok": True}))

        raw = wait_for(to, topw, subject_is(subject))[0][2]
        # Bcc is in the envelope only.
        self.assertNotIn(b"\nBcc:", header_block(raw))
        self.assertNotIn(bcc.encode(), raw)
        bcc_copy = wait_for(bcc, bccpw, subject_is(subject))[0][2]
        self.assertNotIn(b"\nBcc:", header_block(bcc_copy))
        wait_for(cc, ccpw, subject_is(subject))

        # Python's own reading.
        m = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(m["Subject"], subject)
        self.assertEqual(m["From"].addresses[0].addr_spec, sender)
        self.assertEqual(m["To"].addresses[0].display_name, "Bob \u00c9xample")
        self.assertEqual(m["To"].addresses[0].addr_spec, to)
        self.assertEqual(m["Cc"].addresses[0].display_name, "Carol Cee")
        self.assertIsNone(m["Bcc"])
        self.assertEqual(m.get_content_type(), "multipart/mixed")
        self.assertEqual(m.get_body(("plain",)).get_content().replace("\r\n", "\n"), text)
        py_html = m.get_body(("html",)).get_content()
        cids = re.findall(r'src="cid:([^"]+)"', py_html)
        self.assertEqual(len(cids), 1)
        self.assertEqual(py_html, html.replace(
            'src="data:image/png;base64,%s"' % base64.b64encode(PNG).decode(), 'src="cid:%s"' % cids[0]))
        images = [p for p in m.walk() if p["Content-ID"]]
        self.assertEqual(len(images), 1)
        self.assertEqual(images[0]["Content-ID"], "<%s>" % cids[0])
        self.assertEqual(images[0].get_content_type(), "image/png")
        self.assertEqual(images[0].get_content(), PNG)
        atts = list(m.iter_attachments())
        self.assertEqual([a.get_filename() for a in atts], ["report \u00fc.bin"])
        self.assertEqual(atts[0].get_content_type(), "application/x-report")
        self.assertEqual(atts[0].get_content(), BLOB)

        # The program's own reading agrees.
        ours = parse_ours(raw)
        self.assertEqual(ours["subject"], subject)
        self.assertEqual(ours["from"], [{"name": "", "address": sender}])
        self.assertEqual(ours["to"], [{"name": "Bob \u00c9xample", "address": to}])
        self.assertEqual(ours["cc"], [{"name": "Carol Cee", "address": cc}])
        self.assertEqual(ours["text"].replace("\r\n", "\n"), text)
        self.assertEqual(ours["attachments"], [{"filename": "report \u00fc.bin", "mime": "application/x-report",
                                                "data": base64.b64encode(BLOB).decode()}])
        self.assertEqual(ours["images"], {cids[0]: {"mime": "image/png",
                                                    "data": base64.b64encode(PNG).decode()}})
        # Our reader shows the cid image inline again.
        self.assertIn("<b>Zo\u00eb</b>", ours["html"])
        self.assertNotIn("cid:", ours["html"])

        # The Sent copy: the submitted bytes, seen. It is stored after the
        # answer, but before the client's next request on the session runs.
        self.assertEqual(web.listed("Sent"), [(subject, True)])
        sent = fetch_all(sender, spw, "Sent")
        self.assertEqual(len(sent), 1)
        self.assertIn("\\Seen", sent[0][1])
        self.assertTrue(raw.endswith(sent[0][2]), "delivered message differs from the Sent copy")
        self.assertNotIn(bcc.encode(), sent[0][2])

        # The recipients as typed joined the history: To, Cc, Bcc.
        status, rec, _ = web.call("GET", "/api/recipients")
        self.assertEqual(status, 200)
        self.assertEqual(rec, {"recipients": ["Bob \u00c9xample <%s>" % to, "Carol Cee <%s>" % cc, bcc]})
        status, rec, _ = web.call("GET", "/api/recipients?q=" + cc.split("@")[0].upper())
        self.assertEqual(rec, {"recipients": ["Carol Cee <%s>" % cc]})

    def test_next_request_sees_the_sent_copy(self):
        # The answer comes before the Sent copy is stored; the session's next
        # request, made at once, must still find it (and the draft gone).
        sender, spw = new_mailbox("s")
        to, _ = new_mailbox("to")
        web = Client(sender, spw)
        subjects = []
        for i in range(4):
            subject = "next %d %s" % (i, secrets.token_hex(3))
            _, draft, _ = web.call("POST", "/api/draft", {"to": [to], "subject": subject, "text": "d"})
            status, answer, _ = web.call("POST", "/api/send", {
                "to": [to], "subject": subject, "text": "x" * 20000, "draftUID": draft["uid"]})
            self.assertEqual((status, answer), (200, {"ok": True}))
            subjects.insert(0, (subject, True))
            self.assertEqual(web.listed("Sent"), subjects)
            self.assertEqual(web.listed("Drafts"), [])

    def test_same_address_in_to_and_bcc_is_one_recipient(self):
        sender, spw = new_mailbox("s")
        to, topw = new_mailbox("to")
        web = Client(sender, spw)
        subject = "once " + secrets.token_hex(4)
        status, answer, _ = web.call("POST", "/api/send", {
            "to": [to], "bcc": [to.upper()], "subject": subject, "text": "one copy"})
        self.assertEqual((status, answer), (200, {"ok": True}))
        wait_for(to, topw, subject_is(subject))
        # A later message marks the end of the first delivery.
        web.call("POST", "/api/send", {"to": [to], "subject": "marker " + subject, "text": "x"})
        wait_for(to, topw, subject_is("marker " + subject))
        copies = [m for m in fetch_all(to, topw) if subject_is(subject)(m[2])
                  and not subject_is("marker")(m[2])]
        self.assertEqual(len(copies), 1)


class Refusals(unittest.TestCase):
    def test_no_recipients_writes_nothing(self):
        sender, spw = new_mailbox("s")
        web = Client(sender, spw)
        status, answer, _ = web.call("POST", "/api/send", {
            "to": [" ", ""], "cc": ["  "], "bcc": [""], "subject": "nobody", "text": "x", "draftUID": 1})
        self.assertEqual((status, answer), (502, {"error": "could not send: no recipients"}))
        self.assertEqual(fetch_all(sender, spw, "Sent"), [])
        self.assertFalse(os.path.exists(self.recents_path(sender)))

    def test_foreign_sender_is_refused(self):
        sender, spw = new_mailbox("s")
        to, _ = new_mailbox("to")
        web = Client(sender, spw)
        status, answer, _ = web.call("POST", "/api/send", {
            "from": "Boss <ceo-%s@example.test>" % secrets.token_hex(3), "to": [to], "text": "x"})
        self.assertEqual(status, 403)
        self.assertEqual(answer, {"error": "could not send: you can only send from your own address or aliases"})
        self.assertEqual(fetch_all(sender, spw, "Sent"), [])

    def test_bad_bodies(self):
        sender, spw = new_mailbox("s")
        web = Client(sender, spw)
        for path, body in [("/api/send", b"{not json"), ("/api/send", {"to": "not-a-list"}),
                           ("/api/draft", b"[]"), ("/api/draft/delete", {"uid": 0}),
                           ("/api/draft/delete", {"uid": "7"}), ("/api/receipt", {"folder": "INBOX", "uid": 0}),
                           ("/api/receipt", {"folder": "Sent", "uid": 3}),
                           ("/api/receipt", {"folder": "drafts", "uid": 3})]:
            status, answer, _ = web.call("POST", path, body)
            self.assertEqual((status, answer), (400, {"error": "bad request"}), (path, body))

    def recents_path(self, addr):
        return "/var/lib/vexlo-mail/vmail/.webmail/%s/recents.json" % addr


class Identities(unittest.TestCase):
    def test_alias_as_typed_with_stored_name(self):
        tag = secrets.token_hex(3)
        alias_b = "zz-help-%s@example.test" % tag
        alias_a = "aa-sales-%s@example.test" % tag
        sender, spw = new_mailbox("s", forwards=[alias_b, alias_a])
        to, topw = new_mailbox("to")
        web = Client(sender, spw)

        status, ids, _ = web.call("GET", "/api/identities")
        self.assertEqual(status, 200)
        self.assertEqual([i["address"] for i in ids["identities"]], [sender, alias_a, alias_b])
        self.assertEqual([i["primary"] for i in ids["identities"]], [True, False, False])

        status, ids, _ = web.call("PUT", "/api/identities", {"identities": [
            {"address": alias_b.upper(), "name": "  Help Desk ", "sigNew": "s1"},
            {"address": "stranger@example.test", "name": "X"}]})
        self.assertEqual(status, 200)
        self.assertEqual(ids["identities"][2], {"address": alias_b, "name": "Help Desk", "sigNew": "s1",
                                                "sigReply": "", "primary": False})

        typed = alias_b.replace("zz-help", "ZZ-Help")
        subject = "from alias " + tag
        status, answer, _ = web.call("POST", "/api/send", {
            "from": "Someone Else <%s>" % typed, "to": [to], "subject": subject, "text": "hi"})
        self.assertEqual((status, answer), (200, {"ok": True}))
        raw = wait_for(to, topw, subject_is(subject))[0][2]
        m = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(m["From"].addresses[0].display_name, "Help Desk")
        self.assertEqual(m["From"].addresses[0].addr_spec, typed)
        self.assertIn(b"Return-Path: <%s>" % typed.encode(), raw)

    def test_signatures_and_templates(self):
        sender, spw = new_mailbox("s")
        web = Client(sender, spw)
        sigs = [{"id": "s%d" % i, "name": "n%d" % i, "html": "<b>%d</b><script>x()</script>" % i,
                 "plain": False} for i in range(25)]
        sigs[1] = {"id": "p", "name": "plain", "html": "<script>kept as text</script>", "plain": True}
        status, got, _ = web.call("PUT", "/api/signatures", {"signatures": sigs})
        self.assertEqual(status, 200)
        self.assertEqual(len(got["signatures"]), 20)
        self.assertNotIn("script", got["signatures"][0]["html"])
        self.assertEqual(got["signatures"][1]["html"], "<script>kept as text</script>")
        status, again, _ = web.call("GET", "/api/signatures")
        self.assertEqual(again, got)

        status, got, _ = web.call("PUT", "/api/templates", {"templates": [
            {"id": "t1", "name": "Hi", "body": "<p>Hi</p><script>steal()</script>"}]})
        self.assertEqual(status, 200)
        self.assertEqual(got["templates"][0]["id"], "t1")
        self.assertNotIn("script", got["templates"][0]["body"])
        status, got, _ = web.call("PUT", "/api/templates", b"{broken")
        self.assertEqual((status, got), (400, {"error": "bad request"}))
        # A PUT another site sent is refused.
        status, got, _ = web.call("PUT", "/api/templates", {"templates": []},
                                  headers={"Sec-Fetch-Site": "cross-site"})
        self.assertEqual(status, 403)
        status, got, _ = web.call("GET", "/api/templates")
        self.assertEqual(len(got["templates"]), 1)


class Drafts(unittest.TestCase):
    def test_draft_saved_twice_then_sent(self):
        sender, spw = new_mailbox("s")
        to, topw = new_mailbox("to")
        web = Client(sender, spw)
        subject = "draft " + secrets.token_hex(4)
        draft = {"to": [to], "subject": subject, "text": "first"}
        status, first, _ = web.call("POST", "/api/draft", draft)
        self.assertEqual(status, 200, first)
        self.assertEqual(first["folder"], "Drafts")
        self.assertGreater(first["uid"], 0)
        status, second, _ = web.call("POST", "/api/draft", dict(draft, text="second", prevUID=first["uid"]))
        self.assertEqual(status, 200, second)
        self.assertNotEqual(second["uid"], first["uid"])
        drafts = fetch_all(sender, spw, "Drafts")
        self.assertEqual([d[0] for d in drafts], [second["uid"]])
        self.assertIn("\\Draft", drafts[0][1])
        self.assertIn("\\Seen", drafts[0][1])
        self.assertIn(b"second", drafts[0][2])

        # A draft with a sender the user may not use is still kept, as the mailbox.
        status, foreign, _ = web.call("POST", "/api/draft", {"from": "ceo@example.test", "subject": "f"})
        self.assertEqual(status, 200)
        status, answer, _ = web.call("POST", "/api/draft/delete", {"uid": foreign["uid"]})
        self.assertEqual((status, answer), (200, {"ok": True}))

        status, answer, _ = web.call("POST", "/api/send", dict(draft, text="final", draftUID=second["uid"]))
        self.assertEqual((status, answer), (200, {"ok": True}))
        # The next request on the session sees the draft gone and the Sent copy.
        self.assertEqual(web.listed("Drafts"), [])
        self.assertEqual(web.listed("Sent"), [(subject, True)])
        self.assertEqual(fetch_all(sender, spw, "Drafts"), [])
        sent = fetch_all(sender, spw, "Sent")
        self.assertEqual(len(sent), 1)
        self.assertIn("\\Seen", sent[0][1])
        self.assertIn(b"final", sent[0][2])
        wait_for(to, topw, subject_is(subject))

    def test_delete_leaves_other_deleted_messages_alone(self):
        sender, spw = new_mailbox("s")
        web = Client(sender, spw)
        _, keep, _ = web.call("POST", "/api/draft", {"subject": "keep"})
        _, gone, _ = web.call("POST", "/api/draft", {"subject": "gone"})
        c = imap_login(sender, spw)
        c.select("Drafts")
        c.uid("STORE", str(keep["uid"]), "+FLAGS.SILENT", "(\\Deleted)")  # marked elsewhere
        c.logout()
        status, answer, _ = web.call("POST", "/api/draft/delete", {"uid": gone["uid"]})
        self.assertEqual((status, answer), (200, {"ok": True}))
        self.assertEqual([d[0] for d in fetch_all(sender, spw, "Drafts")], [keep["uid"]])


class Receipts(unittest.TestCase):
    def test_receipt_once(self):
        reader, rpw = new_mailbox("r")
        asker, apw = new_mailbox("a")
        subject = "please confirm " + secrets.token_hex(3)
        # The asker requests a receipt.
        status, answer, _ = Client(asker, apw).call("POST", "/api/send", {
            "to": [reader], "subject": subject, "text": "did you read it?", "readReceipt": True})
        self.assertEqual((status, answer), (200, {"ok": True}))
        uid, _, raw = wait_for(reader, rpw, subject_is(subject))[0]
        self.assertIn(b"Disposition-Notification-To: <%s>" % asker.encode(), raw)
        original_id = email.message_from_bytes(raw, policy=email.policy.default)["Message-Id"]

        web = Client(reader, rpw)
        status, answer, _ = web.call("POST", "/api/receipt", {"folder": "INBOX", "uid": uid})
        self.assertEqual((status, answer), (200, {"ok": True}))
        mdn_raw = wait_for(asker, apw, subject_is("Read: " + subject))[0][2]
        flags = [m[1] for m in fetch_all(reader, rpw) if m[0] == uid][0]
        self.assertIn("$MDNSent", flags)

        mdn = email.message_from_bytes(mdn_raw, policy=email.policy.default)
        self.assertEqual(mdn.get_content_type(), "multipart/report")
        self.assertEqual(mdn.get_param("report-type"), "disposition-notification")
        self.assertEqual(mdn["Auto-Submitted"], "auto-replied")
        self.assertEqual(mdn["From"].addresses[0].addr_spec, reader)
        self.assertEqual(mdn["To"].addresses[0].addr_spec, asker)
        parts = mdn.get_payload()
        self.assertEqual([p.get_content_type() for p in parts],
                         ["text/plain", "message/disposition-notification"])
        self.assertIn("This is a return receipt for the mail you sent to %s." % reader,
                      parts[0].get_content())
        report = mdn_raw.split(b"Content-Type: message/disposition-notification")[1]
        self.assertIn(b"Final-Recipient: rfc822;" + reader.encode() + b"\r\n", report)
        self.assertIn(b"Original-Message-ID: " + original_id.encode() + b"\r\n", report)
        self.assertIn(b"Disposition: manual-action/MDN-sent-manually; displayed\r\n", report)

        # A second request sends nothing.
        status, answer, _ = web.call("POST", "/api/receipt", {"folder": "INBOX", "uid": uid})
        self.assertEqual((status, answer), (200, {"ok": True}))
        Client(reader, rpw).call("POST", "/api/send", {"to": [asker], "subject": "marker " + subject,
                                                       "text": "x"})
        wait_for(asker, apw, subject_is("marker " + subject))
        self.assertEqual(len([m for m in fetch_all(asker, apw) if subject_is("Read: " + subject)(m[2])]), 1)

    def test_no_receipt_requested(self):
        reader, rpw = new_mailbox("r")
        sender, spw = new_mailbox("a")
        subject = "no receipt " + secrets.token_hex(3)
        Client(sender, spw).call("POST", "/api/send", {"to": [reader], "subject": subject, "text": "x"})
        uid = wait_for(reader, rpw, subject_is(subject))[0][0]
        status, answer, _ = Client(reader, rpw).call("POST", "/api/receipt", {"folder": "INBOX", "uid": uid})
        self.assertEqual((status, answer), (400, {"error": "no receipt requested"}))


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--parse-dump", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
