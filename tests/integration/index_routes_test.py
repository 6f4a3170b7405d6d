#!/usr/bin/env python3
"""The full-text index through the real vexlo-webmail binary against the
local Dovecot and Postfix: the first backfill (IMAP fallback while it runs),
/api/xsearch over what it indexed (same UID in two folders, an HTML-only
body, CJK text), rebuilds, and the index following changes made by other
IMAP clients and by delivery (UIDVALIDITY change, new mail, moves,
expunges, renamed folders).

Usage: index_routes_test.py <path to vexlo-webmail>
"""

import os
import smtplib
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402  (the shared binary and mailbox harness)

# How long the index may take to follow a change (the freshness goal is 5 s;
# the margin covers a loaded test machine).
FRESH = 15.0

HTML_ONLY = """Subject: Newsletter
Content-Type: text/html; charset=utf-8

<HTML><SCRIPT>var hiddenscriptword = 1;</SCRIPT><STYLE>p{color:red}</STYLE>
<P>Visible&nbsp;paragraph with <B>boldword</B> &amp; more</P></HTML>
"""


def uids(body):
    return sorted((m["folder"], m["uid"]) for m in body["messages"])


class IndexCase(base.MailboxCase):
    def xsearch(self, q, **params):
        status, body = self.client.get("/api/xsearch", q=q, **params)
        self.assertEqual(status, 200, body)
        return body

    def wait_ready(self):
        deadline = time.time() + 120
        while True:
            status, body = self.client.get("/api/index/status")
            self.assertEqual(status, 200, body)
            if body["ready"] and not body["building"]:
                return body
            self.assertLess(time.time(), deadline, body)
            time.sleep(0.1)

    def eventually(self, q, want, **params):
        """Searches until the answer's (folder, uid) pairs are `want`."""
        deadline = time.time() + FRESH
        while True:
            got = self.xsearch(q, **params)
            if not got["indexing"] and uids(got) == sorted(want):
                return got
            if time.time() > deadline:
                self.fail("%s: %r, want %r" % (q, uids(got), want))
            time.sleep(0.2)


class Backfill(IndexCase):
    @classmethod
    def seed(cls):
        typ, data = cls.imap.create("Work")
        assert typ == "OK", data
        cls.append("INBOX", base.msg("Quarterly report", "the numbers are final", mid="q1@x"))
        cls.append("Archive", base.msg("Old report", "numbers from last year"))
        cls.append("INBOX", HTML_ONLY)
        cls.append("INBOX", base.msg("旅行", "来週は東京都に行きます"))
        cls.append("Work", base.msg("Work item", "plan", sender="Zed <zed@example.test>"))

    def test_1_fallback_backfill_search_rebuild(self):
        # The first search opens the empty index: IMAP answers meanwhile.
        first = self.xsearch("numbers")
        self.assertTrue(first["indexing"])
        self.assertEqual(uids(first), [("Archive", 1), ("INBOX", 1)])
        status = self.wait_ready()
        self.assertEqual(status["docs"], 5)

        cases = [
            ("numbers", [("Archive", 1), ("INBOX", 1)]),  # the same UID in two folders
            ("in:archive numbers", [("Archive", 1)]),
            ("\"quarterly report\"", [("INBOX", 1)]),
            ("boldword paragraph", [("INBOX", 2)]),
            ("hiddenscriptword", []),
            ("東京", [("INBOX", 3)]),
            ("from:zed", [("Work", 1)]),
            ("report - draft", []),
            ("report -", [("Archive", 1), ("INBOX", 1)]),
        ]
        for q, want in cases:
            with self.subTest(q=q):
                got = self.xsearch(q)
                self.assertFalse(got["indexing"])
                self.assertEqual(uids(got), want)
                self.assertEqual(got["total"], len(want))
        page = self.xsearch("", size="10", page="99999999999")
        self.assertEqual((page["messages"], page["total"]), ([], 5))
        hit = self.xsearch("quarterly")["messages"][0]
        self.assertEqual((hit["subject"], hit["messageId"], hit["folder"]),
                         ("Quarterly report", "q1@x", "INBOX"))

        # Rebuild: state-changing rules, then one complete index again.
        status, body = self.client.get("/api/index/rebuild")
        self.assertEqual(status, 405, body)
        status, body, _ = self.client.request("POST", "/api/index/rebuild", {},)
        self.assertEqual((status, body), (200, {"ok": True}))
        self.client.request("POST", "/api/index/rebuild", {})
        self.assertEqual(self.wait_ready()["docs"], 5)
        self.assertEqual(uids(self.xsearch("numbers")), [("Archive", 1), ("INBOX", 1)])

    def test_2_follows_other_clients_and_delivery(self):
        self.wait_ready()
        # Delivered through Postfix.
        word = "delivered%s" % os.urandom(3).hex()
        s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
        s.sendmail("someone@other.test", [self.address],
                   ("From: someone@other.test\r\nTo: %s\r\nSubject: %s\r\n\r\nbody %s\r\n"
                    % (self.address, word, word)).encode())
        s.quit()
        got = self.eventually(word, [("INBOX", 4)])
        self.assertEqual(got["messages"][0]["subject"], word)

        # Moved by another IMAP client.
        self.imap.select("INBOX")
        typ, data = self.imap.uid("MOVE", "4", "Archive")
        self.assertEqual(typ, "OK", data)
        self.eventually(word, [("Archive", 2)])

        # Expunged by another client.
        self.imap.select("Archive")
        self.imap.uid("STORE", "2", "+FLAGS.SILENT", "(\\Deleted)")
        self.imap.expunge()
        self.eventually(word, [])

        # A folder renamed by another client.
        typ, data = self.imap.rename("Work", "Projects")
        self.assertEqual(typ, "OK", data)
        self.eventually("from:zed", [("Projects", 1)])

        # A folder deleted and made anew (new UIDVALIDITY): old documents go,
        # the new message at the same UID is indexed.
        typ, data = self.imap.delete("Projects")
        self.assertEqual(typ, "OK", data)
        self.imap.create("Projects")
        self.append("Projects", base.msg("Fresh start", "renewedword"))
        self.eventually("from:zed", [])
        self.eventually("renewedword", [("Projects", 1)])

        # A flag changed through the service shows at once.
        status, body = self.client.post("/api/flags",
                                        {"folder": "INBOX", "uid": 1, "flag": "flagged", "add": True})
        self.assertEqual(status, 200, body)
        self.assertEqual(uids(self.xsearch("is:flagged")), [("INBOX", 1)])


class OtherClientsFlags(IndexCase):
    """Flags changed by another IMAP client while nothing was listed: the
    catch-up a search starts reads them back (CONDSTORE)."""

    @classmethod
    def seed(cls):
        cls.append("INBOX", base.msg("First", "flagword"))
        cls.append("INBOX", base.msg("Second", "flagword"))
        cls.append("Archive", base.msg("Third", "flagword"), flags="\\Seen")

    def store(self, folder, uid, op, flags):
        self.imap.select(folder)
        typ, data = self.imap.uid("STORE", str(uid), op, "(%s)" % flags)
        self.assertEqual(typ, "OK", data)

    def test_flags_set_and_cleared_elsewhere(self):
        self.wait_ready()
        self.eventually("is:flagged", [])
        self.eventually("is:read", [("Archive", 1)])

        self.store("INBOX", 1, "+FLAGS", "\\Flagged")
        self.store("INBOX", 2, "+FLAGS", "\\Seen Lblother")
        self.store("Archive", 1, "-FLAGS", "\\Seen")
        self.eventually("is:flagged", [("INBOX", 1)])
        got = self.eventually("is:read", [("INBOX", 2)])
        self.assertEqual(got["messages"][0]["labels"], ["Lblother"])

        self.store("INBOX", 1, "-FLAGS", "\\Flagged")
        self.store("INBOX", 2, "-FLAGS", "Lblother")
        self.eventually("is:flagged", [])
        got = self.eventually("is:read", [("INBOX", 2)])
        self.assertIsNone(got["messages"][0]["labels"])


class Labels(IndexCase):
    @classmethod
    def seed(cls):
        cls.append("INBOX", base.msg("Labelled", "labelword"))
        typ, data = cls.imap.create("Crowded")
        assert typ == "OK", data
        cls.append("Crowded", base.msg("Many keywords", "crowded"))

    def put_labels(self, labels):
        return self.client.request("PUT", "/api/labels", {"labels": labels})[:2]

    def flags(self, folder, uid):
        self.imap.select(folder)
        typ, data = self.imap.uid("FETCH", str(uid), "(FLAGS)")
        self.assertEqual(typ, "OK", data)
        return data[0].decode()

    def test_definitions_apply_search_and_limits(self):
        status, body = self.client.get("/api/labels")
        self.assertEqual((status, body), (200, {"labels": None}))
        status, body = self.put_labels([{"id": "x1", "name": "Work", "color": "#f00"},
                                        {"id": "Lblfoo", "name": "Home", "color": ""},
                                        {"id": "Lblbar", "name": "   ", "color": ""}])
        self.assertEqual(status, 200, body)
        work, home = body["labels"]
        self.assertRegex(work["id"], r"^Lbl[0-9a-f]{10}$")
        self.assertEqual((home["id"], home["name"]), ("Lblfoo", "Home"))
        self.assertEqual(self.client.get("/api/labels")[1]["labels"], body["labels"])

        self.wait_ready()
        apply = {"folder": "INBOX", "uid": 1, "labelId": work["id"], "add": True}
        self.assertEqual(self.client.get("/api/label")[0], 405)
        for _ in range(2):  # twice: one keyword
            self.assertEqual(self.client.post("/api/label", apply), (200, {"ok": True}))
        self.assertEqual(self.flags("INBOX", 1).count(work["id"]), 1)
        got = self.xsearch("label:work")
        self.assertEqual(uids(got), [("INBOX", 1)])
        self.assertEqual(got["messages"][0]["labels"], [work["id"]])
        status, body = self.client.get("/api/labelmail", id=work["id"])
        self.assertEqual(status, 200, body)
        self.assertEqual((body["total"], [m["uid"] for m in body["messages"]]), (1, [1]))
        self.assertEqual(self.client.get("/api/labelmail", id="Lblnone")[1],
                         {"messages": [], "total": 0})
        self.assertEqual(self.client.get("/api/labelmail", id="xyz"), (400, {"error": "bad label"}))
        self.assertEqual(self.client.post("/api/label", dict(apply, uid=0))[0], 400)
        self.assertEqual(self.client.post("/api/label", dict(apply, labelId="work"))[0], 400)
        # Removing a label the message does not carry succeeds.
        self.assertEqual(self.client.post("/api/label", dict(apply, labelId="Lblfoo", add=False)),
                         (200, {"ok": True}))
        self.assertEqual(self.client.post("/api/label", dict(apply, add=False)), (200, {"ok": True}))
        self.assertEqual(uids(self.xsearch("label:work")), [])

        # A folder whose 26 keyword slots are taken refuses a 27th label
        # with an error instead of losing it.
        self.imap.select("Crowded")
        for i in range(26):
            typ, data = self.imap.uid("STORE", "1", "+FLAGS", "(Kw%02d)" % i)
            self.assertEqual(typ, "OK", data)
        status, body = self.client.post("/api/label", {"folder": "Crowded", "uid": 1,
                                                       "labelId": home["id"], "add": True})
        self.assertEqual(status, 409, body)
        self.assertIn("error", body)
        self.assertNotIn(home["id"], self.flags("Crowded", 1))


if __name__ == "__main__":
    base.main(__doc__)
