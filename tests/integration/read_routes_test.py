#!/usr/bin/env python3
"""Reading mail through the real vexlo-webmail binary against the local
Dovecot: folders, message pages and previews, categories, actions, IMAP
search and conversations. Each test class gets a fresh mailbox filled by
IMAP APPEND of crafted messages.

Usage: read_routes_test.py <path to vexlo-webmail>
"""

import base64
import imaplib
import json
import os
import secrets
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, SCRIPTS)
from webmail_listen import listening_port  # noqa: E402
TEST_ROOT = "/var/lib/vexlo-test"
BINARY = None
SERVER = None  # the running webmail process, shared by all classes


def fixture(*args):
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), *args],
                   check=True, stdout=subprocess.DEVNULL)





def imap_login(address, password):
    """A logged-in IMAP connection. A mailbox made a moment ago, or a mail
    stack that another test is restarting, may refuse for a little while."""
    deadline = time.time() + 60
    while True:
        try:
            c = imaplib.IMAP4("127.0.0.1", 143, timeout=30)
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            c.starttls(ssl_context=ctx)
            c.login(address, password)
            return c
        except (imaplib.IMAP4.error, OSError):
            if time.time() > deadline:
                raise
            time.sleep(0.5)


def quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def end(proc):
    """Stops a started binary: SIGTERM, and SIGKILL after 20 s."""
    proc.terminate()
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Server:
    """The binary on a private root, on a port the kernel picks."""

    def __init__(self, prefix="wm-read-", env=None):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        fixture("root", self.dir, "--master-file", TEST_ROOT + "/etc/webmail-master.pass")
        self.configure()
        self.log = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([BINARY, "-root", self.dir], stdout=subprocess.DEVNULL,
                                     stderr=self.log, env=dict(os.environ, VEXLO_WEBMAIL_PORT="0", **(env or {})))
        self.port = listening_port(self.log.name, self.proc)
        deadline = time.time() + 60
        while True:
            try:
                with urllib.request.urlopen(self.url("/healthz"), timeout=5) as r:
                    if r.status == 200:
                        break
            except OSError:
                pass
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("webmail did not start: " + open(self.log.name).read())
            time.sleep(0.1)

    def configure(self):
        """Changes the fresh root before the program starts (nothing here)."""

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        end(self.proc)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """A signed-in browser: the session cookie on every request."""

    def __init__(self, address, password):
        status, body, headers = self.request("POST", "/api/login",
                                             {"address": address, "password": password}, cookie=None)
        if status != 200:
            raise RuntimeError("login failed: %d %s" % (status, body))
        cookie = [v for k, v in headers if k.lower() == "set-cookie"][0]
        self.cookie = cookie.split(";")[0]

    def request(self, method, path, body=None, cookie="self", raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(SERVER.url(path), data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if cookie == "self":
            req.add_header("Cookie", self.cookie)
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return r.status, json.loads(r.read() or b"null"), r.getheaders()
        except urllib.error.HTTPError as e:
            text = e.read()
            try:
                return e.code, json.loads(text), e.headers.items()
            except ValueError:
                return e.code, text.decode(errors="replace"), e.headers.items()

    def get(self, path, **params):
        q = urllib.parse.urlencode(params)
        return self.request("GET", path + ("?" + q if q else ""))[:2]

    def post(self, path, body):
        return self.request("POST", path, body)[:2]


class MailboxCase(unittest.TestCase):
    """A fresh mailbox and a signed-in client per class."""

    @classmethod
    def setUpClass(cls):
        cls.address = "t-read-%s@example.test" % secrets.token_hex(4)
        cls.password = secrets.token_hex(8)
        cls.others = []
        fixture("adduser", SERVER.dir, cls.address, cls.password)
        cls.imap = imap_login(cls.address, cls.password)
        cls.seed()
        cls.client = Client(cls.address, cls.password)

    @classmethod
    def tearDownClass(cls):
        for address, conn in cls.others + [(cls.address, cls.imap)]:
            try:
                conn.logout()
            except Exception:
                pass
            fixture("deluser", SERVER.dir, address)

    @classmethod
    def other_mailbox(cls, prefix):
        """Another mailbox for the class (prefix-<random>@example.test),
        signed in over IMAP: (address, password, connection). It is deleted
        with the class's own, before it."""
        address = "%s-%s@example.test" % (prefix, secrets.token_hex(4))
        password = secrets.token_hex(8)
        fixture("adduser", SERVER.dir, address, password)
        conn = imap_login(address, password)
        cls.others.append((address, conn))
        return address, password, conn

    @classmethod
    def seed(cls):
        pass

    @classmethod
    def append(cls, folder, message, flags="", when=None):
        if isinstance(message, str):
            message = message.encode("utf-8")
        message = message.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        date = imaplib.Time2Internaldate(when) if when is not None else None
        typ, data = cls.imap.append(quote(folder), "(%s)" % flags if flags else None, date, message)
        if typ != "OK":
            raise RuntimeError("append failed: %r" % data)

    def messages(self, folder="INBOX", **params):
        status, body = self.client.get("/api/messages", folder=folder, **params)
        self.assertEqual(status, 200, body)
        return body


def msg(subject, body="hello", date="Tue, 01 Jul 2003 10:52:37 +0200", headers="",
        ctype="text/plain; charset=utf-8", cte=None, sender="Ann <ann@example.test>",
        mid=None):
    lines = ["From: " + sender, "To: bob@example.test", "Subject: " + subject]
    if date:
        lines.append("Date: " + date)
    if mid:
        lines.append("Message-ID: <%s>" % mid)
    lines.append("MIME-Version: 1.0")
    lines.append("Content-Type: " + ctype)
    if cte:
        lines.append("Content-Transfer-Encoding: " + cte)
    if headers:
        lines.extend(headers.strip("\n").split("\n"))
    return "\n".join(lines) + "\n\n" + body


# ---------------------------------------------------------------------------

class Folders(MailboxCase):
    @classmethod
    def seed(cls):
        for name in ("Spam", "INBOX.Trash", "Parent.Child"):
            typ, data = cls.imap.create(quote(name))
            assert typ == "OK", data
        cls.append("INBOX", msg("one"))
        cls.append("INBOX", msg("two"), flags="\\Seen")

    def folders(self):
        status, body = self.client.get("/api/folders")
        self.assertEqual(status, 200, body)
        return body["folders"]

    def test_roles_order_counts_and_hidden_parents(self):
        fs = self.folders()
        by_path = {f["path"]: f for f in fs}
        self.assertEqual([f["path"] for f in fs][:6],
                         ["INBOX", "Drafts", "Sent", "Archive", "Junk", "Spam"])
        self.assertEqual(by_path["Spam"]["special"], "junk")           # by name
        self.assertEqual(by_path["Trash"]["special"], "trash")
        self.assertEqual(by_path["INBOX.Trash"]["special"], "")        # whole path counts
        self.assertEqual(by_path["INBOX.Trash"]["name"], "Trash")
        self.assertEqual(by_path["INBOX.Trash"]["depth"], 1)
        self.assertNotIn("Parent", by_path)                             # not selectable
        child = by_path["Parent.Child"]
        self.assertEqual((child["name"], child["delim"], child["depth"]), ("Child", ".", 1))
        inbox = by_path["INBOX"]
        self.assertEqual(list(inbox.keys()),
                         ["name", "path", "special", "delim", "depth", "unread", "total"])
        self.assertEqual((inbox["total"], inbox["unread"]), (2, 1))

    def test_counts_of_the_open_folder_are_current(self):
        # Listing a folder leaves it selected on the session's connection;
        # mail arriving after that must still be counted.
        typ, data = self.imap.create(quote("Arrivals"))
        self.assertEqual(typ, "OK", data)
        self.append("Arrivals", msg("early"))
        self.messages("Arrivals")
        self.assertEqual({f["path"]: f for f in self.folders()}["Arrivals"]["total"], 1)
        self.append("Arrivals", msg("arrived later"))
        arrivals = {f["path"]: f for f in self.folders()}["Arrivals"]
        self.assertEqual((arrivals["total"], arrivals["unread"]), (2, 2))

    def test_create_rename_delete(self):
        status, body = self.client.post("/api/folder", {"name": "  Projects  "})
        self.assertEqual((status, body), (200, {"ok": True}))
        self.assertIn("Projects", [f["path"] for f in self.folders()])
        for bad in ("   ", "a\r\nb", "x\ny"):
            self.assertEqual(self.client.post("/api/folder", {"name": bad}),
                             (400, {"error": "invalid folder name"}))
        self.assertEqual(self.client.post("/api/folder/rename", {"oldName": "Projects", "newName": " \n"}),
                         (400, {"error": "invalid name"}))
        status, body = self.client.post("/api/folder/rename", {"oldName": "Projects", "newName": " Done "})
        self.assertEqual((status, body), (200, {"ok": True}))
        paths = [f["path"] for f in self.folders()]
        self.assertIn("Done", paths)
        self.assertNotIn("Projects", paths)
        self.assertEqual(self.client.post("/api/folder/delete", {"name": "Done"}), (200, {"ok": True}))
        self.assertNotIn("Done", [f["path"] for f in self.folders()])

    def test_server_refusals_and_bad_bodies(self):
        status, body = self.client.post("/api/folder/delete", {"name": "INBOX"})
        self.assertEqual(status, 502)
        self.assertIn("INBOX", body["error"])  # the server's own words
        status, body = self.client.post("/api/folder/rename", {"oldName": "Nope", "newName": "Other"})
        self.assertEqual(status, 502)
        self.assertTrue(body["error"])
        for route in ("/api/folder", "/api/folder/rename", "/api/folder/delete", "/api/flags",
                      "/api/move", "/api/delete", "/api/spam", "/api/threadaux"):
            with self.subTest(route=route):
                self.assertEqual(self.client.request("POST", route, raw=b"")[:2],
                                 (400, {"error": "bad request"}))
                self.assertEqual(self.client.request("POST", route, raw=b"[1]")[:2],
                                 (400, {"error": "bad request"}))
        self.assertEqual(self.client.post("/api/flags", {"folder": "INBOX", "uid": -1})[0], 400)
        self.assertEqual(self.client.post("/api/flags", {"folder": "INBOX", "uid": 4294967296})[0], 400)

    def test_signed_out(self):
        status, body, _ = self.client.request("GET", "/api/folders", cookie=None)
        self.assertEqual((status, body), (401, {"error": "Please sign in."}))


class Pages(MailboxCase):
    @classmethod
    def seed(cls):
        for i in range(1, 61):
            cls.append("Archive", msg("n%02d" % i))

    def subjects(self, page):
        return [m["subject"] for m in page["messages"]]

    def test_newest_first_and_paging(self):
        p0 = self.messages("Archive", size=10)
        self.assertEqual((p0["total"], p0["page"], p0["pageSize"]), (60, 0, 10))
        self.assertEqual(self.subjects(p0), ["n%02d" % i for i in range(60, 50, -1)])
        uids = [m["uid"] for m in p0["messages"]]
        self.assertEqual(uids, sorted(uids, reverse=True))
        p5 = self.messages("Archive", size=10, page=5)
        self.assertEqual(self.subjects(p5), ["n%02d" % i for i in range(10, 0, -1)])
        past = self.messages("Archive", size=10, page=6)
        self.assertEqual((past["messages"], past["total"], past["page"]), ([], 60, 6))
        huge = self.messages("Archive", page=10 ** 15)
        self.assertEqual((huge["messages"], huge["total"]), ([], 60))

    def test_size_and_page_rules(self):
        cases = [({"size": 5}, 50), ({"size": "x"}, 50), ({}, 50), ({"size": 500}, 200),
                 ({"size": 10}, 10), ({"size": 200}, 200)]
        for params, want in cases:
            with self.subTest(params=params):
                p = self.messages("Archive", **params)
                self.assertEqual(p["pageSize"], want)
                self.assertEqual(len(p["messages"]), min(want, 60))
        neg = self.messages("Archive", page=-3, size=10)
        self.assertEqual((neg["page"], self.subjects(neg)[0]), (0, "n60"))
        self.assertEqual(self.messages("Archive", page="x", size=10)["page"], 0)

    def test_empty_and_missing_folder(self):
        empty = self.messages("Drafts")
        self.assertEqual((empty["messages"], empty["total"]), ([], 0))
        default = self.client.get("/api/messages")[1]
        self.assertEqual(default["total"], 0)  # INBOX
        status, body = self.client.get("/api/messages", folder="No such folder")
        self.assertEqual(status, 502)
        self.assertTrue(body["error"])


class PageFreshness(MailboxCase):
    """The folder's UID list kept between pages is never served stale."""

    @classmethod
    def seed(cls):
        for i in range(1, 13):
            cls.append("INBOX", msg("f%02d" % i))

    def subjects(self, **params):
        page = self.messages("INBOX", size=10, **params)
        return page["total"], [m["subject"] for m in page["messages"]]

    def imap_uid(self, subject):
        self.imap.select("INBOX")
        typ, data = self.imap.uid("SEARCH", None, "SUBJECT", '"%s"' % subject)
        return data[0].split()[0]

    def expunge(self, subject):
        self.imap.uid("STORE", self.imap_uid(subject), "+FLAGS.SILENT", "(\\Deleted)")
        self.imap.expunge()

    def test_changes_between_pages(self):
        total, first = self.subjects()
        self.assertEqual((total, first[0]), (12, "f12"))
        self.assertEqual(self.subjects(), (total, first))  # unchanged: served again
        self.append("INBOX", msg("added"))
        total, subjects = self.subjects()
        self.assertEqual((total, subjects[0]), (13, "added"))
        self.expunge("f11")
        total, subjects = self.subjects()
        self.assertEqual(total, 12)
        self.assertNotIn("f11", subjects)
        # One expunged and one added: the count stays, the list does not.
        self.expunge("f10")
        self.append("INBOX", msg("added again"))
        total, subjects = self.subjects()
        self.assertEqual(total, 12)
        self.assertEqual(subjects[:2], ["added again", "added"])
        self.assertNotIn("f10", subjects)
        total, second = self.subjects(page=1)
        self.assertEqual(second, ["f02", "f01"])
        # An action of the session in between (it selects another folder).
        uid = [m["uid"] for m in self.messages("INBOX")["messages"] if m["subject"] == "f09"][0]
        self.assertEqual(self.client.post("/api/move", {"folder": "INBOX", "dest": "Archive", "uid": uid}),
                         (200, {"ok": True}))
        total, subjects = self.subjects()
        self.assertEqual(total, 11)
        self.assertNotIn("f09", subjects)

    def test_folder_recreated_under_the_same_name(self):
        self.imap.create("Cycle")
        self.append("Cycle", msg("old one"))
        self.append("Cycle", msg("old two"))
        self.assertEqual([m["subject"] for m in self.messages("Cycle")["messages"]], ["old two", "old one"])
        self.imap.select("INBOX")
        self.imap.delete("Cycle")
        self.imap.create("Cycle")
        self.append("Cycle", msg("new one"))
        self.append("Cycle", msg("new two"))
        deadline = time.time() + 30
        while True:  # UIDVALIDITY may take a second to differ
            page = self.client.get("/api/messages", folder="Cycle")
            if page[0] == 200:
                break
            self.assertLess(time.time(), deadline, page)
            time.sleep(0.2)
        self.assertEqual([m["subject"] for m in page[1]["messages"]], ["new two", "new one"])


LONG_TEXT = ("Grüße aus Köln, " * 200)  # well over 2048 bytes in every encoding


def qp(text):
    import quopri
    return quopri.encodestring(text.encode("utf-8")).decode()


def b64(data):
    return "\n".join(base64.b64encode(data).decode()[i:i + 76]
                     for i in range(0, len(base64.b64encode(data)), 76))


def cut140(text):
    return text[:140] + "\u2026" if len(text) > 140 else text


class Previews(MailboxCase):
    @classmethod
    def seed(cls):
        cls.append("INBOX", msg("plain", "  Just   a\nplain &amp; simple   note  "))
        cls.append("INBOX", msg("html", "<html><head><style>p{color:red}</style>"
                                "<script>alert('x')</script></head><body><p>Hello&nbsp;&lt;world&gt;</p>"
                                "<div>caf&eacute; &#8212; &#x263A;</div></body></html>",
                                ctype="text/html; charset=utf-8"))
        cls.append("INBOX", msg("alt", "--b\nContent-Type: text/plain; charset=utf-8\n\nplain part\n"
                                "--b\nContent-Type: text/html\n\n<p>html part</p>\n--b--\n",
                                ctype='multipart/alternative; boundary="b"'))
        cls.append("INBOX", msg("b64", b64(LONG_TEXT.encode("utf-8")), cte="base64"))
        cls.append("INBOX", msg("qp", qp(LONG_TEXT), cte="quoted-printable"))
        cls.append("INBOX", msg("cp1251", "Привет, мир! Как дела?".encode("cp1251").decode("latin-1"),
                                ctype="text/plain; charset=windows-1251").encode("latin-1"))
        cls.append("INBOX", msg("unknown", "plain ascii words",
                                ctype="text/plain; charset=x-unknown-charset"))
        cls.append("INBOX", msg("long", "é" * 150))
        cls.append("INBOX", msg("nodate", "x", date=None), when=time.mktime((2021, 3, 4, 5, 6, 7, 0, 0, -1)))
        cls.append("INBOX", msg("labels", "x"), flags="Lbl0123456789 $Junk lbl9999999999 Lblabcdef0123")
        cls.append("INBOX", msg("attach", "--m\nContent-Type: text/plain\n\nsee file\n--m\n"
                                "Content-Type: application/pdf\nContent-Disposition: ATTACHMENT; filename=a.pdf\n"
                                "Content-Transfer-Encoding: base64\n\nAAAA\n--m--\n",
                                ctype='multipart/mixed; boundary="m"'))
        cls.append("INBOX", msg("refs", "x", headers="References: <a@x.test>\n <b@x.test>\n\t<c@x.test>\n"
                                "In-Reply-To: <c@x.test>", mid="self@x.test"))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        page = cls.client.get("/api/messages", size=50)[1]
        cls.by_subject = {m["subject"]: m for m in page["messages"]}

    def test_preview_texts(self):
        long_text = " ".join(LONG_TEXT.split())
        cases = {
            "plain": "Just a plain & simple note",
            "html": "Hello\u00a0<world> café — ☺",
            "alt": "plain part",
            "b64": cut140(long_text),
            "qp": cut140(long_text),
            "cp1251": "Привет, мир! Как дела?",
            "unknown": "plain ascii words",
            "long": "é" * 140 + "\u2026",
        }
        for subject, want in cases.items():
            with self.subTest(subject=subject):
                self.assertEqual(self.by_subject[subject]["snippet"], want)

    def test_summary_fields(self):
        m = self.by_subject["plain"]
        self.assertEqual(list(m.keys()), ["uid", "from", "to", "subject", "date", "seen", "flagged",
                                          "hasAttachments", "snippet", "messageId", "inReplyTo",
                                          "references", "labels", "category"])
        self.assertEqual(m["from"], [{"name": "Ann", "addr": "ann@example.test"}])
        self.assertEqual(m["date"], 1057049557)
        self.assertIsNone(m["labels"])
        self.assertEqual(self.by_subject["nodate"]["date"],
                         int(time.mktime((2021, 3, 4, 5, 6, 7, 0, 0, -1))))
        self.assertEqual(self.by_subject["labels"]["labels"], ["Lbl0123456789", "Lblabcdef0123"])
        self.assertTrue(self.by_subject["attach"]["hasAttachments"])
        self.assertFalse(m["hasAttachments"])
        refs = self.by_subject["refs"]
        self.assertEqual(refs["references"], "<a@x.test> <b@x.test> <c@x.test>")
        self.assertEqual(refs["inReplyTo"], "c@x.test")
        self.assertEqual(refs["messageId"], "self@x.test")


class Categories(MailboxCase):
    CASES = [
        ("c-social", "Facebook <notification@facebookmail.com>", "", "social"),
        ("c-forum", "Ann <ann@example.test>", "List-Id: <dev.lists.example.org>\nPrecedence: list", "forums"),
        ("c-promo", "Shop <news@shop.example>", "List-Unsubscribe: <https://shop.example/u>", "promotions"),
        ("c-updates", "Ann <ann@shop.example>", "List-Unsubscribe: <https://shop.example/u>", "updates"),
        ("c-auto", "Ann <ann@example.test>", "Auto-Submitted: no", "updates"),
        ("c-primary", "Ann <ann@example.test>", "", ""),
    ]

    @classmethod
    def seed(cls):
        for subject, sender, headers, _ in cls.CASES:
            cls.append("INBOX", msg(subject, "x", sender=sender, headers=headers))

    def test_categories(self):
        got = {m["subject"]: m["category"] for m in self.messages()["messages"]}
        for subject, _, _, want in self.CASES:
            with self.subTest(subject=subject):
                self.assertEqual(got[subject], want)


class Actions(MailboxCase):
    @classmethod
    def seed(cls):
        for s in ("flag me", "move me", "retry me", "delete me", "spam me", "purge me", "keep me"):
            cls.append("INBOX", msg(s))

    def uid_of(self, subject, folder="INBOX"):
        for m in self.messages(folder)["messages"]:
            if m["subject"] == subject:
                return m["uid"]
        return None

    def test_flags(self):
        uid = self.uid_of("flag me")
        steps = [("seen", True, "seen", True), ("unread", False, "seen", False),
                 ("flagged", True, "flagged", True), ("Flagged", True, "seen", True),
                 ("flagged", False, "flagged", False)]
        for flag, add, field, want in steps:
            with self.subTest(flag=flag, add=add):
                self.assertEqual(self.client.post("/api/flags", {"folder": "INBOX", "uid": uid,
                                                                "flag": flag, "add": add}),
                                 (200, {"ok": True}))
                m = [m for m in self.messages()["messages"] if m["uid"] == uid][0]
                self.assertEqual(m[field], want)
        # State changes refuse GET.
        self.assertEqual(self.client.get("/api/flags")[0], 405)

    def test_move_and_retry_into_missing_folder(self):
        uid = self.uid_of("move me")
        self.assertEqual(self.client.post("/api/move", {"folder": "INBOX", "dest": "Archive", "uid": uid}),
                         (200, {"ok": True}))
        self.assertIsNone(self.uid_of("move me"))
        self.assertIsNotNone(self.uid_of("move me", "Archive"))
        uid = self.uid_of("retry me")
        self.assertEqual(self.client.post("/api/move", {"folder": "INBOX", "dest": "Fresh.Box", "uid": uid}),
                         (200, {"ok": True}))
        self.assertIsNotNone(self.uid_of("retry me", "Fresh.Box"))
        status, body = self.client.post("/api/move", {"folder": "No such", "dest": "Archive", "uid": 1})
        self.assertEqual(status, 502)

    def test_delete_to_trash_then_for_good(self):
        uid = self.uid_of("delete me")
        self.assertEqual(self.client.post("/api/delete", {"folder": "INBOX", "uid": uid}), (200, {"ok": True}))
        trash_uid = self.uid_of("delete me", "Trash")
        self.assertIsNotNone(trash_uid)
        self.assertIsNone(self.uid_of("delete me"))
        # From Trash itself: flag and expunge.
        self.assertEqual(self.client.post("/api/delete", {"folder": "Trash", "uid": trash_uid}),
                         (200, {"ok": True}))
        self.assertIsNone(self.uid_of("delete me", "Trash"))
        self.assertEqual(self.messages("Trash")["total"], 0)

    def test_delete_in_trash_spares_what_another_client_marked(self):
        # Another client has marked a message in Trash \\Deleted and not yet
        # expunged it; deleting a different one must expunge only that one.
        self.append("Trash", msg("marked elsewhere"), flags="\\Deleted")
        self.append("Trash", msg("purge me"))

        def trash_uids(criterion):
            typ, _ = self.imap.select("Trash")
            self.assertEqual(typ, "OK")
            typ, data = self.imap.uid("SEARCH", criterion)
            self.assertEqual(typ, "OK")
            return data[0].split()

        def cleanup():
            self.imap.select("Trash")
            self.imap.uid("STORE", "1:*", "+FLAGS.SILENT", "(\\Deleted)")
            self.imap.expunge()
        self.addCleanup(cleanup)

        marked = trash_uids('SUBJECT "marked elsewhere"')
        self.assertEqual(len(marked), 1)
        uid = self.uid_of("purge me", "Trash")
        self.assertIsNotNone(uid)
        self.assertEqual(self.client.post("/api/delete", {"folder": "Trash", "uid": uid}),
                         (200, {"ok": True}))
        self.assertEqual(trash_uids('SUBJECT "purge me"'), [])
        self.assertEqual(trash_uids('SUBJECT "marked elsewhere" DELETED'), marked,
                         "the other client's message was expunged with ours")

    def test_spam_and_not_spam(self):
        uid = self.uid_of("spam me")
        self.assertEqual(self.client.post("/api/spam", {"folder": "INBOX", "uid": uid}), (200, {"ok": True}))
        junk_uid = self.uid_of("spam me", "Junk")
        self.assertIsNotNone(junk_uid)
        self.assertEqual(self.client.post("/api/spam", {"folder": "Junk", "uid": junk_uid, "notSpam": True}),
                         (200, {"ok": True}))
        self.assertIsNotNone(self.uid_of("spam me"))


class Search(MailboxCase):
    @classmethod
    def seed(cls):
        for name in ("INBOX.Sub", "INBOX.Sub.Deeper", "INBOXER", "Bulk1", "Bulk2", "Bulk3"):
            typ, data = cls.imap.create(quote(name))
            assert typ == "OK", data
        cls.append("INBOX", msg("top needle", "x", date="Mon, 01 Jan 2024 10:00:00 +0000"))
        cls.append("INBOX", msg("other", "x"))
        cls.append("INBOX.Sub", msg("sub needle", "x", date="Tue, 02 Jan 2024 10:00:00 +0000"))
        cls.append("INBOX.Sub.Deeper", msg("deep needle", "x", date="Wed, 03 Jan 2024 10:00:00 +0000"))
        cls.append("INBOXER", msg("sibling needle", "x"))
        cls.append("Archive", msg("archived needle", "x", date="Thu, 04 Jan 2024 10:00:00 +0000"))
        for f in ("Bulk1", "Bulk2", "Bulk3"):
            for i in range(130):
                day = 1 + i % 28
                cls.append(f, msg("haystack %s %d" % (f, i), "x",
                                  date="%02d Feb 2022 %02d:%02d:00 +0000" % (day, i % 24, i % 60)))

    def search(self, **params):
        status, body = self.client.get("/api/search", **params)
        self.assertEqual(status, 200, body)
        return body

    def test_folder_scope(self):
        r = self.search(q="needle")
        self.assertEqual([m["subject"] for m in r["messages"]], ["top needle"])
        self.assertEqual((r["total"], r["page"], r["pageSize"]), (1, 0, 50))
        self.assertEqual(r["messages"][0]["folder"], "INBOX")
        for scope in ("ALL", "folder", ""):
            self.assertEqual(self.search(q="needle", scope=scope)["total"], 1)
        self.assertEqual(self.search(q="   "), {"messages": [], "total": 0})
        status, body = self.client.get("/api/search", q="x", folder="No such")
        self.assertEqual(status, 502)

    def test_subtree_and_all(self):
        r = self.search(q="needle", scope="subtree")
        self.assertEqual([(m["subject"], m["folder"]) for m in r["messages"]],
                         [("deep needle", "INBOX.Sub.Deeper"), ("sub needle", "INBOX.Sub"),
                          ("top needle", "INBOX")])
        self.assertEqual(r["total"], 3)
        r = self.search(q="needle", scope="all")
        self.assertEqual(r["total"], 5)
        self.assertEqual(r["messages"][0]["subject"], "archived needle")
        self.assertIn("sibling needle", [m["subject"] for m in r["messages"]])
        r = self.search(q="needle", scope="subtree", folder="Not.Listed")
        self.assertEqual((r["messages"], r["total"]), ([], 0))

    def test_caps(self):
        r = self.search(q="haystack", scope="all")
        self.assertEqual(r["total"], 390)
        msgs = r["messages"]
        self.assertEqual(len(msgs), 300)
        dates = [m["date"] for m in msgs]
        self.assertEqual(dates, sorted(dates, reverse=True))
        per_folder = {}
        for m in msgs:
            per_folder[m["folder"]] = per_folder.get(m["folder"], 0) + 1
        self.assertTrue(all(n <= 120 for n in per_folder.values()), per_folder)
        one = self.search(q="haystack", folder="Bulk1", size=500)
        self.assertEqual((one["total"], len(one["messages"]), one["pageSize"]), (130, 130, 200))


class Threads(MailboxCase):
    @classmethod
    def seed(cls):
        root = msg("Plans", "first", date="Mon, 01 Jan 2024 09:00:00 +0000", mid="root@t.test")
        reply1 = msg("Re: Plans", "second", date="Mon, 01 Jan 2024 10:00:00 +0000", mid="r1@t.test",
                     headers="References: <root@t.test>\nIn-Reply-To: <root@t.test>")
        reply2 = msg("Re: Plans", "third", date="Mon, 01 Jan 2024 11:00:00 +0000", mid="r2@t.test",
                     headers="References: <root@t.test>\n <r1@t.test>\nIn-Reply-To: <r1@t.test>")
        cls.append("INBOX", root)
        cls.append("Sent", reply1)
        cls.append("Archive", reply2)
        cls.append("Archive", root)  # the same message filed twice
        cls.append("Junk", msg("Re: Plans", "junk copy", mid="j@t.test", headers="References: <root@t.test>"))
        cls.append("INBOX", msg("Alone", "x", mid=None))
        cls.append("INBOX", msg("Unrelated", "x", mid="u@t.test"))

    def uid_of(self, subject, folder):
        for m in self.messages(folder)["messages"]:
            if m["subject"] == subject:
                return m["uid"]
        raise AssertionError("no %s in %s" % (subject, folder))

    def test_conversation_across_folders(self):
        uid = self.uid_of("Re: Plans", "Sent")
        status, body = self.client.get("/api/thread", folder="Sent", uid=uid)
        self.assertEqual(status, 200, body)
        got = [(m["messageId"], m["folder"]) for m in body["messages"]]
        self.assertEqual(got, [("root@t.test", "INBOX"), ("r1@t.test", "Sent"), ("r2@t.test", "Archive")])
        self.assertTrue(body["messages"][0]["snippet"])

    def test_alone_and_errors(self):
        uid = self.uid_of("Alone", "INBOX")
        body = self.client.get("/api/thread", folder="INBOX", uid=uid)[1]
        self.assertEqual([m["subject"] for m in body["messages"]], ["Alone"])
        self.assertEqual(body["messages"][0]["folder"], "INBOX")
        for params in ({"folder": "INBOX"}, {"uid": "1"}, {"folder": "INBOX", "uid": "-1"},
                       {"folder": "INBOX", "uid": "4294967296"}, {"folder": "INBOX", "uid": "x"}):
            with self.subTest(params=params):
                self.assertEqual(self.client.get("/api/thread", **params),
                                 (400, {"error": "folder and uid required"}))
        self.assertEqual(self.client.get("/api/thread", folder="INBOX", uid=999999),
                         (502, {"error": "not found"}))

    def test_threadaux(self):
        status, body = self.client.post("/api/threadaux",
                                        {"folder": "INBOX", "roots": ["", " <root@t.test> ", "<root@t.test>"]})
        self.assertEqual(status, 200, body)
        got = sorted((m["messageId"], m["folder"]) for m in body["messages"])
        self.assertEqual(got, [("r1@t.test", "Sent"), ("r2@t.test", "Archive"), ("root@t.test", "Archive")])
        m = body["messages"][0]
        self.assertEqual((m["snippet"], m["labels"], m["category"]), ("", None, ""))
        self.assertTrue(all(x["references"] or x["messageId"] == "root@t.test" for x in body["messages"]))
        # Viewing Sent leaves Sent out.
        body = self.client.post("/api/threadaux", {"folder": "Sent", "roots": ["root@t.test"]})[1]
        self.assertNotIn("Sent", {m["folder"] for m in body["messages"]})
        self.assertIn("INBOX", {m["folder"] for m in body["messages"]})
        self.assertEqual(self.client.post("/api/threadaux", {"folder": "INBOX", "roots": ["", "  "]}),
                         (200, {"messages": []}))
        big = b'{"folder":"INBOX","roots":["' + b"x" * 262144 + b'"]}'
        self.assertEqual(self.client.request("POST", "/api/threadaux", raw=big)[:2],
                         (400, {"error": "bad request"}))


def main(doc=None):
    """Runs the unittest cases of the script that was started (this one, or one
    that imports it as its harness) against one server of the binary named
    first on the command line; doc is that script's usage."""
    global BINARY, SERVER
    if len(sys.argv) < 2:
        print(doc or __doc__)
        sys.exit(2)
    BINARY = sys.argv.pop(1)
    subprocess.run([os.path.join(SCRIPTS, "mailstack.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    SERVER = Server()
    try:
        unittest.main(verbosity=2)
    finally:
        SERVER.stop()


if __name__ == "__main__":
    main()
