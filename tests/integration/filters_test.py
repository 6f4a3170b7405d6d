#!/usr/bin/env python3
"""Filters through the real vexlo-webmail binary and the local mail stack:
/api/mailconfig writes the mailbox's Sieve script and Dovecot applies it to
mail delivered over SMTP and LMTP (folders, flags, discard, the vacation
reply, the allowed and blocked senders); /api/runfilter runs one rule over a
folder over IMAP.

Usage: filters_test.py <path to vexlo-webmail>
"""

import email.utils
import json
import os
import re
import secrets
import smtplib
import stat
import sys
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402  (the shared binary and mailbox harness)

DOVECOT_LOG = "/var/log/vexlo-mail/dovecot.log"


def wait_for(pred, seconds=60.0, what="condition"):
    """Polls an observable condition (a log line, a message in a folder)."""
    end = time.time() + seconds
    while True:
        v = pred()
        if v:
            return v
        if time.time() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def log_lines(user, since):
    """Dovecot's log lines of one mailbox's deliveries, from byte offset since."""
    with open(DOVECOT_LOG, "rb") as f:
        f.seek(since)
        text = f.read().decode("utf-8", errors="replace")
    return [l for l in text.splitlines() if "lmtp(%s)" % user in l]


def deliver(sender, rcpt, subject, msgid, from_header=None):
    data = ("From: %s\r\nTo: <%s>\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: <%s>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody.\r\n"
            % (from_header or "<%s>" % sender, rcpt, subject, email.utils.formatdate(), msgid))
    with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
        s.sendmail(sender, [rcpt], data.encode())


def cross_site(client, method, path, body):
    """The status of a request a browser marks as coming from another site."""
    req = urllib.request.Request(base.SERVER.url(path), data=json.dumps(body).encode(), method=method)
    req.add_header("Content-Type", "application/json")
    req.add_header("Cookie", client.cookie)
    req.add_header("Sec-Fetch-Site", "cross-site")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def oversized(client, method, path, limit):
    """The answer to a request whose Content-Length is one byte over the
    route's limit. Only the head is sent: the server answers without reading
    such a body, and a client still sending it could meet a closed socket."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", base.SERVER.port, timeout=60)
    c.putrequest(method, path)
    c.putheader("Cookie", client.cookie)
    c.putheader("Content-Type", "application/json")
    c.putheader("Content-Length", str(limit + 1))
    c.endheaders()
    r = c.getresponse()
    out = (r.status, json.loads(r.read()))
    c.close()
    return out


def uids(imap, folder, msgid=None):
    typ, _ = imap.select(base.quote(folder))
    assert typ == "OK", folder
    if msgid:
        typ, data = imap.uid("SEARCH", "HEADER", "Message-ID", "<%s>" % msgid)
    else:
        typ, data = imap.uid("SEARCH", "ALL")
    assert typ == "OK"
    return data[0].split()


class MailConfig(base.MailboxCase):
    @classmethod
    def seed(cls):
        # The sender whose vacation replies are counted: a local mailbox.
        cls.peer, cls.peer_password, cls.peer_imap = cls.other_mailbox("t-peer")
        local, domain = cls.address.split("@")
        cls.maildir = "/var/lib/vexlo-mail/vmail/%s/%s" % (domain, local)
        cls.record = os.path.join(base.SERVER.dir, "state", "mailboxes", "%s_at_%s.toml" % (local, domain))

    def put(self, config, headers=None):
        return self.client.request("PUT", "/api/mailconfig", config)[:2]

    def test_1_refusals_and_empty_state(self):
        self.assertEqual(self.client.get("/api/mailconfig"),
                         (200, {"rules": [], "vacation": None, "blocked": [], "allowed": []}))
        self.assertEqual(self.client.request("PUT", "/api/mailconfig", raw=b"{nope")[:2],
                         (400, {"error": "bad request"}))
        self.assertEqual(self.client.request("PUT", "/api/mailconfig", raw=b'{"rules": 5}')[:2],
                         (400, {"error": "bad request"}))
        self.assertEqual(oversized(self.client, "PUT", "/api/mailconfig", 262144), (400, {"error": "bad request"}))
        self.assertEqual(cross_site(self.client, "PUT", "/api/mailconfig", {"blocked": ["x.test"]}), 403)
        self.assertEqual(self.client.get("/api/mailconfig")[1]["blocked"], [])

    def test_2_delivery_under_the_script(self):
        # The host suite changes the record after this program's session began:
        # saving filters keeps that change.
        with open(self.record) as f:
            text = f.read()
        text2 = re.sub(r"quota_mb = \d+", "quota_mb = 777", text)
        self.assertNotEqual(text, text2)
        with open(self.record, "w") as f:
            f.write(text2)

        config = {
            "rules": [
                {"match": "all", "conds": [{"field": "subject", "op": "contains", "value": " Invoice "}],
                 "action": "fileinto", "arg": "INBOX.Invoices", "stop": True},
                {"match": "ANY", "conds": [{"field": "subject", "op": "contains", "value": "newsletter"}],
                 "action": "seen"},
                {"match": "all", "conds": [{"field": "subject", "op": "contains", "value": "junkme"}],
                 "action": "discard"},
                {"match": "all", "conds": [{"field": "from", "op": "contains", "value": "x"}],
                 "action": "forward", "arg": "a@b.test"},
                {"match": "all", "conds": [{"field": "from", "op": "contains", "value": "x"}],
                 "action": "redirect", "arg": "a@b.test, c@d.test"},
            ],
            "vacation": {"enabled": True, "subject": "Away", "message": "I am away.\n.\nBack soon.",
                         "days": 0, "from": "2000-01-01", "until": ""},
            "blocked": ["spammer.test", "bad\"entry"],
            "allowed": [" Friend@example.test ", "friend@EXAMPLE.test"],
        }
        status, body = self.put(config)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(body["rules"]), 3)
        self.assertEqual(body["rules"][0]["conds"][0]["value"], "Invoice")
        self.assertEqual(body["rules"][1]["match"], "all")
        self.assertEqual(body["vacation"]["days"], 7)
        self.assertEqual(body["blocked"], ["spammer.test"])
        self.assertEqual(body["allowed"], ["Friend@example.test"])
        self.assertEqual(self.client.get("/api/mailconfig"), (200, body))
        with open(self.record) as f:
            self.assertIn("quota_mb = 777", f.read())

        script = os.path.join(self.maildir, ".dovecot.sieve")
        st = os.lstat(script)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(st.st_uid, os.stat(self.maildir).st_uid)

        since = os.path.getsize(DOVECOT_LOG)
        tag = secrets.token_hex(4)
        mails = [  # (envelope sender, From header, subject, message id)
            (self.peer, None, "Invoice 42", "inv-%s@t" % tag),
            (self.peer, None, "Weekly newsletter", "news-%s@t" % tag),
            (self.peer, None, "please junkme", "junk-%s@t" % tag),
            (self.peer, None, "plain hello", "plain-%s@t" % tag),
            ("bounce@spammer.test", "Spam <offers@spammer.test>", "offers", "spam-%s@t" % tag),
            ("friend@example.test", "Friend <friend@example.test>", "invoice junkme newsletter",
             "friend-%s@t" % tag),
        ]
        for sender, from_header, subject, msgid in mails:
            deliver(sender, self.address, subject, msgid, from_header)
        user = self.address

        def all_done():
            lines = log_lines(user, since)
            done = [m for m in mails if any("<%s>" % m[3] in l for l in lines)]
            return len(done) == len(mails) and lines
        wait_for(all_done, what="the deliveries in the Dovecot log")

        imap = self.imap
        self.assertEqual(len(uids(imap, "INBOX.Invoices", mails[0][3])), 1)
        self.assertEqual(uids(imap, "INBOX", mails[0][3]), [])
        news = uids(imap, "INBOX", mails[1][3])
        self.assertEqual(len(news), 1)
        typ, data = imap.uid("FETCH", news[0], "(FLAGS)")
        self.assertIn(b"\\Seen", data[0])
        for folder in ("INBOX", "Junk", "Trash", "INBOX.Invoices"):
            self.assertEqual(uids(imap, folder, mails[2][3]), [], folder)
        self.assertEqual(len(uids(imap, "Junk", mails[4][3])), 1)
        self.assertEqual(len(uids(imap, "INBOX", mails[5][3])), 1)
        typ, data = imap.uid("FETCH", uids(imap, "INBOX", mails[5][3])[0], "(FLAGS)")
        self.assertNotIn(b"\\Seen", data[0])

        # Exactly one vacation reply, to the peer; none to the allowed sender.
        lines = log_lines(user, since)
        sent = [l for l in lines if "sent vacation response" in l]
        self.assertEqual(len(sent), 1, "\n".join(lines))
        self.assertIn("<%s>" % self.peer, sent[0])
        self.assertFalse([l for l in lines if "friend@example.test" in l and "vacation" in l])
        self.assertFalse([l for l in lines if re.search(r"(?i)sieve.*(error|failed)", l)], "\n".join(lines))
        reply = wait_for(lambda: uids(self.peer_imap, "INBOX"), what="the vacation reply")
        self.assertEqual(len(reply), 1)
        typ, data = self.peer_imap.uid("FETCH", reply[0], "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertIn(b"Away", data[0][1])

        # An empty configuration removes the script and its compiled form.
        self.assertTrue(os.path.exists(os.path.join(self.maildir, ".dovecot.svbin")))
        self.assertEqual(self.put({}),
                         (200, {"rules": [], "vacation": None, "blocked": [], "allowed": []}))
        self.assertFalse(os.path.lexists(script))
        self.assertFalse(os.path.lexists(os.path.join(self.maildir, ".dovecot.svbin")))
        with open(self.record) as f:
            text = f.read()
        self.assertIn("quota_mb = 777", text)
        self.assertNotIn("[vacation]", text)


def write_maildir(maildir, count, sender_of):
    """count messages as maildir files in the INBOX (Dovecot indexes them at
    the next SELECT); sender_of(i) gives the From address of message i."""
    cur = os.path.join(maildir, "cur")
    st = os.stat(maildir)
    stamp = int(time.time())
    for i in range(count):
        data = ("From: <%s>\r\nTo: <me@example.test>\r\nSubject: bulk %d\r\nMessage-ID: <b%d@t>\r\n\r\nx\r\n"
                % (sender_of(i), i, i)).encode()
        fn = os.path.join(cur, "%d.M%dP%d.bulk,S=%d:2," % (stamp, i, os.getpid(), len(data)))
        with open(fn, "wb") as f:
            f.write(data)
        os.chown(fn, st.st_uid, st.st_gid)


class RunFilter(base.MailboxCase):
    @classmethod
    def seed(cls):
        for i in range(3):
            cls.append("INBOX", base.msg("Report %d" % i, sender="Alice <alice@a.test>", mid="a%d@t" % i))
            cls.append("INBOX", base.msg("Note %d" % i, sender="Bob <bob@b.test>", mid="b%d@t" % i))
        typ, _ = cls.imap.create(base.quote("INBOX.Reports"))
        assert typ == "OK"

    def run_rule(self, folder, rule):
        return self.client.post("/api/runfilter", {"folder": folder, "rule": rule})

    def test_refusals(self):
        cond = [{"field": "from", "op": "contains", "value": "alice"}]
        cases = [
            ({"folder": " ", "rule": {"conds": cond, "action": "seen"}}, "invalid rule or folder"),
            ({"folder": "INBOX", "rule": {"conds": [{"field": "body", "op": "contains", "value": "x"}],
                                          "action": "seen"}}, "invalid rule or folder"),
            ({"folder": "INBOX", "rule": {"conds": cond, "action": "fileinto", "arg": " "}},
             "invalid rule or folder"),
            ({"folder": "INBOX", "rule": {"conds": cond, "action": "keep"}},
             "this action can't be run on existing mail"),
            ({"folder": "INBOX", "rule": {"conds": cond, "action": "redirect", "arg": "x@y.test"}},
             "this action can't be run on existing mail"),
        ]
        for body, error in cases:
            self.assertEqual(self.client.post("/api/runfilter", body), (400, {"error": error}), body)
        self.assertEqual(self.client.request("POST", "/api/runfilter", raw=b"[1,")[:2], (400, {"error": "bad request"}))
        self.assertEqual(self.client.get("/api/runfilter")[0], 405)
        self.assertEqual(oversized(self.client, "POST", "/api/runfilter", 65536), (400, {"error": "bad request"}))
        self.assertEqual(cross_site(self.client, "POST", "/api/runfilter",
                                    {"folder": "INBOX", "rule": {"conds": cond, "action": "seen"}}), 403)
        self.imap.select("INBOX")
        self.assertEqual(self.imap.uid("SEARCH", "SEEN")[1][0].split(), [])
        status = self.client.request("POST", "/api/runfilter", {"folder": "INBOX", "rule": {}},
                                     raw=None)[0]
        self.assertEqual(status, 400)
        status, body = self.run_rule("NoSuchFolder", {"conds": cond, "action": "seen"})
        self.assertEqual(status, 502, body)

    def test_rules_move_flag_and_trash(self):
        alice = {"match": "all", "conds": [{"field": "from", "op": "is", "value": "ALICE@a.test"}],
                 "action": "fileinto", "arg": "INBOX.Reports"}
        self.assertEqual(self.run_rule("INBOX", alice), (200, {"affected": 3}))
        self.assertEqual(len(uids(self.imap, "INBOX")), 3)
        self.assertEqual(len(uids(self.imap, "INBOX.Reports")), 3)
        for i in range(3):
            self.assertEqual(len(uids(self.imap, "INBOX.Reports", "a%d@t" % i)), 1)
        # On its own target: counted, nothing moves.
        self.assertEqual(self.run_rule("INBOX.Reports", alice), (200, {"affected": 3}))
        self.assertEqual(len(uids(self.imap, "INBOX.Reports")), 3)

        seen = {"match": "any", "conds": [{"field": "subject", "op": "contains", "value": "note 1"},
                                          {"field": "subject", "op": "is", "value": "note 2"}],
                "action": "seen"}
        self.assertEqual(self.run_rule("INBOX", seen), (200, {"affected": 2}))
        self.imap.select("INBOX")
        typ, data = self.imap.uid("SEARCH", "SEEN")
        seen_uids = data[0].split()
        self.assertEqual(sorted(seen_uids), sorted(uids(self.imap, "INBOX", "b1@t") + uids(self.imap, "INBOX", "b2@t")))

        none = {"conds": [{"field": "from", "op": "contains", "value": "nobody"}], "action": "discard"}
        self.assertEqual(self.run_rule("INBOX", none), (200, {"affected": 0}))
        trash = {"conds": [{"field": "subject", "op": "contains", "value": "report"}], "action": "discard"}
        self.assertEqual(self.run_rule("INBOX.Reports", trash), (200, {"affected": 3}))
        self.assertEqual(uids(self.imap, "INBOX.Reports"), [])
        self.assertEqual(len(uids(self.imap, "Trash")), 3)
        # Discarding in the trash itself leaves it alone.
        self.assertEqual(self.run_rule("Trash", trash), (200, {"affected": 3}))
        self.assertEqual(len(uids(self.imap, "Trash")), 3)
        self.assertEqual(len(uids(self.imap, "INBOX")), 3)


class RunFilterInBatches(base.MailboxCase):
    COUNT = 4100  # more than two batches of UIDs

    @classmethod
    def seed(cls):
        local, domain = cls.address.split("@")
        write_maildir("/var/lib/vexlo-mail/vmail/%s/%s" % (domain, local), cls.COUNT,
                      lambda i: "odd@x.test" if i % 2 else "even@x.test")
        typ, _ = cls.imap.create(base.quote("INBOX.Odd"))
        assert typ == "OK"

    def test_half_of_a_large_folder_moves(self):
        rule = {"conds": [{"field": "from", "op": "is", "value": "odd@x.test"}], "action": "fileinto",
                "arg": "INBOX.Odd"}
        self.assertEqual(self.client.post("/api/runfilter", {"folder": "INBOX", "rule": rule}),
                         (200, {"affected": self.COUNT // 2}))
        self.assertEqual(len(uids(self.imap, "INBOX.Odd")), self.COUNT // 2)
        self.assertEqual(len(uids(self.imap, "INBOX")), self.COUNT // 2)
        typ, data = self.imap.uid("SEARCH", "FROM", "odd@x.test")
        self.assertEqual(data[0].split(), [])


class ScreenerAndSplits(base.MailboxCase):
    def test_screener(self):
        self.assertEqual(self.client.get("/api/screener"),
                         (200, {"enabled": False, "approved": [], "screened": []}))
        status, body = self.client.request("PUT", "/api/screener", {
            "enabled": True, "approved": [" Ann@Example.test ", "ann@example.TEST", ""],
            "screened": None})[:2]
        self.assertEqual((status, body), (200, {"enabled": True, "approved": ["ann@example.test"],
                                                "screened": []}))
        self.assertEqual(self.client.get("/api/screener"), (200, body))
        self.assertEqual(self.client.request("PUT", "/api/screener", raw=b"{")[:2], (400, {"error": "bad request"}))
        self.assertEqual(oversized(self.client, "PUT", "/api/screener", 1048576), (400, {"error": "bad request"}))
        self.assertEqual(oversized(self.client, "PUT", "/api/splits", 1048576), (400, {"error": "bad request"}))
        self.assertEqual(cross_site(self.client, "PUT", "/api/screener", {"enabled": False}), 403)
        self.assertEqual(self.client.get("/api/screener"), (200, body))

    def test_splits(self):
        self.assertEqual(self.client.get("/api/splits"), (200, {"splits": None}))
        status, body = self.client.request("PUT", "/api/splits", {"splits": [
            {"id": "Spl0000000001", "name": " Work ", "match": "any",
             "conds": [{"field": "domain", "op": "contains", "value": "work.test"}]},
            {"id": "mine", "name": "N" * 50},
            {"name": "   "}]})[:2]
        self.assertEqual(status, 200, body)
        splits = body["splits"]
        self.assertEqual([s["name"] for s in splits], ["Work", "N" * 40])
        self.assertEqual(splits[0]["id"], "Spl0000000001")
        self.assertRegex(splits[1]["id"], r"^Spl[0-9a-f]{10}$")
        self.assertEqual(splits[1]["match"], "all")
        self.assertEqual(splits[1]["conds"], [])
        self.assertEqual(self.client.get("/api/splits"), (200, body))
        self.assertEqual(self.client.request("PUT", "/api/splits", {"splits": []})[:2], (200, {"splits": []}))


if __name__ == "__main__":
    base.main(__doc__)
