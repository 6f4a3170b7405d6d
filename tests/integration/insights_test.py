#!/usr/bin/env python3
"""Follow-ups and analytics through the real vexlo-webmail binary against the
local Dovecot and Postfix: a seeded mailbox (conversations awaiting an
answer, answered, waiting for the other side, automated and bulk mail, mail
filed in Archive, mail older than the ranges), both answers computed from
the index, and a reply sent through the program after the backfill, and a
message delivered after it, seen because the index follows new mail.

Usage: insights_test.py <path to vexlo-webmail>
"""

import email.utils
import os
import smtplib
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402  (the shared binary and mailbox harness)

# How long the index may take to follow new mail (a catch-up at most every
# 5 s; the margin covers a loaded test machine).
FRESH = 30.0
HOUR = 3600
DAY = 86400
# Whole minutes, so answer times are exact.
NOW = int(time.time()) // 60 * 60


def mail(subject, sender, when, mid, refs=None, to="Peer <peer@example.test>", headers=""):
    lines = ["From: " + sender, "To: " + to, "Subject: " + subject,
             "Date: " + email.utils.formatdate(when), "Message-ID: <%s>" % mid]
    if refs:
        lines.append("References: <%s>" % refs)
        lines.append("In-Reply-To: <%s>" % refs)
    if headers:
        lines.append(headers)
    return "\n".join(lines) + "\n\nbody of " + subject + "\n"


def subjects(lst):
    return sorted(m["subject"] for m in lst)


class Insights(base.MailboxCase):
    @classmethod
    def seed(cls):
        me = cls.address
        rows = [
            # (folder, subject, sender, when, mid, refs, extra headers)
            ("INBOX", "Lunch?", "Ann <ann@example.test>", NOW - DAY, "await@x", None, ""),
            ("INBOX", "Your order", "Shop <no-reply@shop.test>", NOW - DAY, "robot@x", None, ""),
            ("INBOX", "Weekly digest", "Dan <dan@example.test>", NOW - DAY, "bulk@x", None,
             "List-Unsubscribe: <https://u.test/x>"),
            ("Archive", "Filed away", "Zed <zed@example.test>", NOW - DAY, "filed@x", None, ""),
            # Waiting: the user answered three days ago, nothing since.
            ("INBOX", "Contract", "Bob <bob@example.test>", NOW - 5 * DAY, "wait@x", None, ""),
            ("Sent", "Re: Contract", me, NOW - 3 * DAY, "wait-re@x", "wait@x", ""),
            # Answered an hour ago: neither list.
            ("INBOX", "Budget", "Cy <cy@example.test>", NOW - 2 * DAY, "done@x", None, ""),
            ("Sent", "Re: Budget", me, NOW - HOUR, "done-re@x", "done@x", ""),
            # Only the user's own message: never waiting.
            ("Sent", "Hello", me, NOW - 10 * DAY, "solo@x", None, ""),
            # Older than every default range.
            ("INBOX", "Ancient", "Ann <ann@example.test>", NOW - 100 * DAY, "old@x", None, ""),
        ]
        for folder, subject, sender, when, mid, refs, headers in rows:
            to = "Peer <peer@example.test>" if sender == me else me
            cls.append(folder, mail(subject, sender, when, mid, refs, to=to, headers=headers))

    def get(self, path, **params):
        status, body = self.client.get(path, **params)
        self.assertEqual(status, 200, body)
        return body

    def wait_ready(self):
        deadline = time.time() + 120
        while True:
            body = self.get("/api/index/status")
            if body["ready"] and not body["building"]:
                return body
            self.assertLess(time.time(), deadline, body)
            time.sleep(0.1)

    def until(self, path, pred, **params):
        """Asks until pred holds for the answer (the index following mail)."""
        deadline = time.time() + FRESH
        while True:
            body = self.get(path, **params)
            if not body["indexing"] and pred(body):
                return body
            if time.time() > deadline:
                self.fail("%s never matched: %r" % (path, body))
            time.sleep(0.2)

    def test_followups_and_analytics(self):
        # The first call opens the empty index: "indexing" at once.
        first = self.get("/api/followups")
        if first["indexing"]:
            self.assertEqual((first["awaiting"], first["waiting"]), ([], []))
        early = self.get("/api/analytics", range="7")
        if early["indexing"]:
            self.assertEqual(early["rangeDays"], 7)
            self.assertIsNone(early["volumeDay"])
            self.assertEqual(early["heatmap"], [[0] * 24] * 7)
        self.assertEqual(self.wait_ready()["docs"], 10)

        f = self.get("/api/followups")
        self.assertFalse(f["indexing"])
        self.assertEqual(subjects(f["awaiting"]), ["Lunch?"])
        self.assertEqual(subjects(f["waiting"]), ["Re: Contract"])
        self.assertEqual(f["awaiting"][0]["folder"], "INBOX")
        self.assertEqual(f["waiting"][0]["folder"], "Sent")

        a = self.get("/api/analytics")
        self.assertFalse(a["indexing"])
        self.assertEqual(a["rangeDays"], 30)
        # Received: everything not from the user within 30 days, Archive too.
        self.assertEqual((a["received"], a["sent"]), (6, 3))
        self.assertEqual(sum(d["in"] for d in a["volumeDay"]), 6)
        self.assertEqual(sum(d["out"] for d in a["volumeDay"]), 3)
        days = [d["day"] for d in a["volumeDay"]]
        self.assertEqual(days, sorted(days))
        self.assertEqual(sum(map(sum, a["heatmap"])), 6)
        self.assertEqual(len(a["topSenders"]), 6)
        self.assertIn({"label": "Zed", "count": 1}, a["topSenders"])
        self.assertEqual(a["topRecipients"], [{"label": "Peer", "count": 3}])
        # Answers after 48 h (Contract) and 47 h (Budget): the upper middle.
        self.assertEqual(a["responseMedianMins"], 48 * 60)
        self.assertEqual(a["replyDebt"], 1)
        self.assertEqual(a["unsubscribed"], 0)

        for given, want, received in [("0", 30, 6), ("-5", 30, 6), ("abc", 30, 6),
                                      ("1000", 30, 6), ("7", 7, 6), ("4", 4, 5),
                                      ("365", 365, 7)]:
            with self.subTest(range=given):
                got = self.get("/api/analytics", range=given)
                self.assertEqual((got["rangeDays"], got["received"]), (want, received))

        # A reply sent through the program after the backfill: its Sent copy
        # is indexed and the conversation no longer awaits an answer (nor
        # waits: the user wrote last only now).
        status, body = self.client.post("/api/send", {
            "to": ["ann@outside.invalid"], "subject": "Re: Lunch?", "text": "Yes.",
            "inReplyTo": "<await@x>", "references": "<await@x>"})
        self.assertEqual((status, body), (200, {"ok": True}))
        f = self.until("/api/followups", lambda b: b["awaiting"] == [])
        self.assertEqual(subjects(f["waiting"]), ["Re: Contract"])
        a = self.until("/api/analytics", lambda b: b["sent"] == 4)
        self.assertEqual(a["replyDebt"], 0)
        self.assertIn({"label": "ann@outside.invalid", "count": 1}, a["topRecipients"])

        # New mail delivered through Postfix after the backfill awaits.
        s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
        s.sendmail("eve@other.test", [self.address],
                   mail("Question", "Eve <eve@other.test>", NOW, "new@x", to=self.address)
                   .replace("\n", "\r\n").encode())
        s.quit()
        f = self.until("/api/followups", lambda b: subjects(b["awaiting"]) == ["Question"])
        self.assertEqual(f["awaiting"][0]["from"][0]["addr"], "eve@other.test")

    def test_set_aside(self):
        """POST /api/followups/done hides a conversation until a newer
        message; refused for GET and for malformed bodies."""
        self.wait_ready()
        self.assertEqual(self.client.get("/api/followups/done")[0], 405)
        for body in [{}, {"key": "", "latest": 1}, {"key": "x@y", "latest": "1"},
                     {"key": "x" * 999, "latest": 1}, {"key": "x@y", "latest": 1, "until": -1},
                     {"key": "x@y", "latest": -1}, ["x@y"]]:
            with self.subTest(body=body):
                self.assertEqual(self.client.post("/api/followups/done", body)[0], 400)
        f = self.until("/api/followups", lambda b: "Contract" in subjects(b["waiting"]) or
                       "Re: Contract" in subjects(b["waiting"]))
        item = [m for m in f["waiting"] if m["subject"] == "Re: Contract"][0]
        self.assertEqual(self.client.post("/api/followups/done", {"key": "wait@x", "latest": item["date"]}),
                         (200, {"ok": True}))
        self.assertNotIn("Re: Contract", subjects(self.get("/api/followups")["waiting"]))
        # An entry that saw an older newest message hides nothing: the
        # conversation has moved on since (replaced, so it shows again).
        self.assertEqual(self.client.post("/api/followups/done",
                                          {"key": "wait@x", "latest": item["date"] - 1})[0], 200)
        self.assertIn("Re: Contract", subjects(self.get("/api/followups")["waiting"]))


if __name__ == "__main__":
    base.main(__doc__)
