#!/usr/bin/env python3
"""Smoke test of the local mail stack (scripts/mailstack.sh) as the webmail
uses it: IMAP logins (password and master user with authorisation identity),
the capabilities and special-use folders, submission with both login forms,
delivery, Sieve at delivery, and that nothing goes to outside domains.

Runs as root against the real Dovecot and Postfix; starts them when down.
"""

import base64
import email.utils
import imaplib
import os
import re
import secrets
import smtplib
import ssl
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "..", "scripts"))
TEST_ROOT = "/var/lib/vexlo-test"
VMAIL = "/var/lib/vexlo-mail/vmail"
POSTFIX_LOG = "/var/log/vexlo-mail/postfix.log"
SPECIAL = {"Drafts": "\\Drafts", "Sent": "\\Sent", "Junk": "\\Junk",
           "Trash": "\\Trash", "Archive": "\\Archive"}


def tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def fixture(*args):
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), *args],
                   check=True, stdout=subprocess.DEVNULL)


def imap():
    c = imaplib.IMAP4("127.0.0.1", 143, timeout=10)
    c.starttls(ssl_context=tls())
    return c


def plain(authz, authc, password):
    return ("%s\0%s\0%s" % (authz, authc, password)).encode()


def submission():
    s = smtplib.SMTP("127.0.0.1", 587, timeout=10)
    s.ehlo("smoke.test")
    return s


def smtp_login(s, authz, authc, password):
    code, _ = s.docmd("AUTH", "PLAIN " + base64.b64encode(plain(authz, authc, password)).decode())
    return code


def message(sender, rcpt, subject, msgid, extra=""):
    return ("From: Smoke <%s>\r\nTo: <%s>\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: %s\r\n%s"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "Body of %s.\r\n" % (sender, rcpt, subject, email.utils.formatdate(), msgid, extra,
                                 subject)).encode()


def send(s, sender, rcpts, data):
    """MAIL/RCPT/DATA; returns the DATA reply text (holds the queue id)."""
    code, resp = s.mail(sender)
    assert code == 250, (code, resp)
    for r in rcpts:
        code, resp = s.rcpt(r)
        assert code == 250, (r, code, resp)
    code, resp = s.data(data)
    assert code == 250, (code, resp)
    return resp.decode()


def wait_for(pred, seconds=15.0):
    end = time.time() + seconds
    while True:
        v = pred()
        if v or time.time() > end:
            return v
        time.sleep(0.2)


def find(c, folder, msgid):
    typ, _ = c.select(folder)
    assert typ == "OK", folder
    typ, data = c.uid("SEARCH", "HEADER", "Message-ID", msgid)
    assert typ == "OK"
    return data[0].split()


class MailStack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run([os.path.join(SCRIPTS, "mailstack.sh"), "start"], check=True,
                       stdout=subprocess.DEVNULL)
        tag = secrets.token_hex(5)
        cls.user = "smoke-%s@example.test" % tag
        cls.peer = "smoke-peer-%s@other.test" % tag
        cls.password = "pw-" + secrets.token_hex(8)
        cls.peer_password = "pw-" + secrets.token_hex(8)
        cls.alias = "smoke-alias-%s@example.test" % tag
        fixture("adduser", TEST_ROOT, cls.user, cls.password,
                "--forward", "%s=%s" % (cls.alias, cls.user))
        fixture("adduser", TEST_ROOT, cls.peer, cls.peer_password)
        with open(os.path.join(TEST_ROOT, "etc", "webmail-master.pass")) as f:
            cls.master = f.read().strip()

    @classmethod
    def tearDownClass(cls):
        fixture("deluser", TEST_ROOT, cls.user)
        fixture("deluser", TEST_ROOT, cls.peer)

    def test_imap_password_login_and_capabilities(self):
        c = imap()
        typ, _ = c.login(self.user, self.password)
        self.assertEqual(typ, "OK")
        typ, caps = c.capability()
        caps = caps[0].decode().split()
        for cap in ("IMAP4rev1", "IDLE", "MOVE", "UIDPLUS", "LIST-STATUS", "SPECIAL-USE"):
            self.assertIn(cap, caps)
        c.logout()
        # Login names are case-insensitive; a wrong password is refused.
        c = imap()
        self.assertEqual(c.login(self.user.upper(), self.password)[0], "OK")
        c.logout()
        c = imap()
        with self.assertRaises(imaplib.IMAP4.error):
            c.login(self.user, self.password + "x")
        c.logout()

    def test_imap_master_login_acts_as_mailbox(self):
        # Whatever the master session appends shows up in the mailbox itself.
        msgid = "<master-%s@example.test>" % secrets.token_hex(6)
        c = imap()
        typ, _ = c.authenticate("PLAIN", lambda _: plain(self.user, "webmail", self.master))
        self.assertEqual(typ, "OK")
        typ, _ = c.append("INBOX", None, None, message(self.user, self.user, "via master", msgid))
        self.assertEqual(typ, "OK")
        c.logout()
        c = imap()
        c.login(self.user, self.password)
        self.assertEqual(len(find(c, "INBOX", msgid)), 1)
        c.logout()
        # PLAIN with authzid = authcid is an ordinary login.
        c = imap()
        typ, _ = c.authenticate("PLAIN", lambda _: plain(self.user, self.user, self.password))
        self.assertEqual(typ, "OK")
        c.logout()
        for authz, pw in ((self.user, self.master + "0"), ("nobody-%s@example.test"
                                                           % secrets.token_hex(4), self.master)):
            c = imap()
            with self.assertRaises(imaplib.IMAP4.error, msg=authz):
                c.authenticate("PLAIN", lambda _: plain(authz, "webmail", pw))
            c.logout()

    def test_special_use_folders_exist_and_are_subscribed(self):
        c = imap()
        c.login(self.user, self.password)
        typ, lines = c.list('""', "*")
        self.assertEqual(typ, "OK")
        seen = {}
        for line in lines:
            m = re.match(rb'\(([^)]*)\) "([^"]*)" "?([^"]*)"?$', line)
            self.assertIsNotNone(m, line)
            seen[m.group(3).decode()] = m.group(1).decode().split()
            self.assertEqual(m.group(2), b".")
        for name, use in SPECIAL.items():
            self.assertIn(name, seen)
            self.assertIn(use, seen[name])
        typ, subs = c.lsub('""', "*")
        subscribed = {re.match(rb'.*"\.?" "?([^"]*)"?$', l).group(1).decode() for l in subs}
        self.assertTrue(set(SPECIAL) <= subscribed, subscribed)
        typ, status = c.status("Sent", "(MESSAGES UNSEEN)")
        self.assertEqual(typ, "OK")
        c.logout()

    def test_submission_requires_tls_then_both_logins_deliver(self):
        s = submission()
        self.assertFalse(s.has_extn("auth"), "AUTH offered before STARTTLS")
        code, _ = s.mail(self.user)
        self.assertNotEqual(code, 250)
        s.quit()

        ids = []
        for form in ("password", "master"):
            s = submission()
            s.starttls(context=tls())
            s.ehlo("smoke.test")
            self.assertIn("plain", s.esmtp_features.get("auth", "").lower())
            if form == "password":
                self.assertEqual(smtp_login(s, "", self.user, self.password), 235)
            else:
                self.assertEqual(smtp_login(s, self.user, "webmail", self.master), 235)
            msgid = "<%s-%s@example.test>" % (form, secrets.token_hex(6))
            send(s, self.user, [self.user], message(self.user, self.user, "by " + form, msgid))
            s.quit()
            ids.append(msgid)

        s = submission()
        s.starttls(context=tls())
        s.ehlo("smoke.test")
        self.assertEqual(smtp_login(s, "", self.user, "wrong"), 535)
        self.assertEqual(smtp_login(s, self.user, "webmail", "wrong"), 535)
        s.quit()

        c = imap()
        c.login(self.user, self.password)
        for msgid in ids:
            self.assertTrue(wait_for(lambda: find(c, "INBOX", msgid)), msgid + " not delivered")
        c.logout()

    def test_outside_domains_are_discarded(self):
        outside = "someone-%s@outside-%s.invalid" % (secrets.token_hex(3), secrets.token_hex(3))
        s = submission()
        s.starttls(context=tls())
        s.ehlo("smoke.test")
        self.assertEqual(smtp_login(s, "", self.user, self.password), 235)
        msgid = "<outside-%s@example.test>" % secrets.token_hex(6)
        reply = send(s, self.user, [outside], message(self.user, outside, "outside", msgid))
        s.quit()
        qid = re.search(r"queued as ([0-9A-F]+)", reply).group(1)

        def discarded():
            with open(POSTFIX_LOG, errors="replace") as f:
                for line in f:
                    if qid + ": to=<" + outside + ">" in line:
                        return line
            return None
        line = wait_for(discarded)
        self.assertIsNotNone(line, "no delivery record for " + qid)
        self.assertIn("relay=none", line)
        self.assertIn("status=sent (outside the test domains)", line)

        # Port 25 (no authentication) takes mail for local domains only.
        s = smtplib.SMTP("127.0.0.1", 25, timeout=10)
        s.ehlo("smoke.test")
        s.mail("someone@outside.invalid")
        code, _ = s.rcpt(outside)
        self.assertEqual(code // 100, 5)
        code, _ = s.rcpt(self.user)
        self.assertEqual(code, 250)
        s.quit()

    def test_mailbox_and_forward_records_and_alias_delivery(self):
        name = self.user.replace("@", "_at_")
        with open(os.path.join(TEST_ROOT, "state", "mailboxes", name + ".toml")) as f:
            rec = f.read()
        keys = re.findall(r"^(\w+) = ", rec, re.M)
        self.assertEqual(keys, ["address", "local", "domain", "owner", "uid", "gid", "maildir",
                                "pass_hash", "quota_mb", "created"])
        self.assertIn('maildir = "%s/example.test/%s"\n' % (VMAIL, self.user.split("@")[0]), rec)
        with open(os.path.join(TEST_ROOT, "state", "forwards",
                               self.alias.replace("@", "_at_") + ".toml")) as f:
            fwd = f.read()
        self.assertIn('dests = ["%s"]\n' % self.user, fwd)

        msgid = "<alias-%s@other.test>" % secrets.token_hex(6)
        s = smtplib.SMTP("127.0.0.1", 25, timeout=10)
        s.ehlo("smoke.test")
        send(s, self.peer, [self.alias], message(self.peer, self.alias, "to the alias", msgid))
        s.quit()
        c = imap()
        c.login(self.user, self.password)
        self.assertTrue(wait_for(lambda: find(c, "INBOX", msgid)), "alias mail not delivered")
        c.logout()

    def test_idle_reports_new_mail(self):
        c = imap()
        c.login(self.user, self.password)
        c.select("INBOX")
        tag = c._new_tag()
        c.send(tag + b" IDLE\r\n")
        self.assertTrue(c.readline().startswith(b"+"))
        msgid = "<idle-%s@other.test>" % secrets.token_hex(6)
        s = smtplib.SMTP("127.0.0.1", 25, timeout=10)
        s.ehlo("smoke.test")
        send(s, self.peer, [self.user], message(self.peer, self.user, "while idling", msgid))
        s.quit()
        c.sock.settimeout(10)
        line = c.readline()
        while line and not line.endswith(b"EXISTS\r\n"):
            line = c.readline()
        self.assertRegex(line, rb"^\* \d+ EXISTS")
        c.send(b"DONE\r\n")
        while not c.readline().startswith(tag):
            pass
        c.logout()

    def test_keywords_and_utf8_search(self):
        c = imap()
        c.login(self.user, self.password)
        msgid = "<kw-%s@example.test>" % secrets.token_hex(6)
        raw = message(self.user, self.user, "Привет", msgid).replace(
            b"Body of", "Встреча в понедельник, body of".encode())
        self.assertEqual(c.append("INBOX", None, None, raw)[0], "OK")
        uid = find(c, "INBOX", msgid)[0]
        typ, _ = c.uid("STORE", uid, "+FLAGS", "($MDNSent Lbl0123456789)")
        self.assertEqual(typ, "OK")
        typ, data = c.uid("FETCH", uid, "(FLAGS)")
        self.assertIn(b"$MDNSent", data[0])
        self.assertIn(b"Lbl0123456789", data[0])
        typ, data = c.uid("SEARCH", "KEYWORD", "Lbl0123456789")
        self.assertEqual(data[0].split(), [uid])
        c.literal = "понедельник".encode()
        typ, data = c.uid("SEARCH", "CHARSET", "UTF-8", "TEXT")
        self.assertEqual(typ, "OK")
        self.assertIn(uid, data[0].split())
        c.logout()

    def test_sieve_runs_at_delivery(self):
        maildir = os.path.join(VMAIL, "example.test", self.user.split("@")[0])
        script = os.path.join(maildir, ".dovecot.sieve")
        with open(script, "w") as f:
            f.write('require ["fileinto", "mailbox", "imap4flags", "vacation", "date", '
                    '"relational"];\n'
                    'if header :contains "subject" "file-me" {\n'
                    '  addflag "\\\\Flagged";\n'
                    '  fileinto :create "Archive";\n'
                    '  stop;\n'
                    '}\n'
                    'if currentdate :value "ge" "year" "2000" {\n'
                    '  vacation :days 1 :subject "Away" "I am away.";\n'
                    '}\n')
        st = os.stat(maildir)
        os.chown(script, st.st_uid, st.st_gid)
        try:
            filed = "<filed-%s@other.test>" % secrets.token_hex(6)
            asked = "<asked-%s@other.test>" % secrets.token_hex(6)
            s = smtplib.SMTP("127.0.0.1", 25, timeout=10)
            s.ehlo("smoke.test")
            send(s, self.peer, [self.user], message(self.peer, self.user, "please file-me", filed))
            send(s, self.peer, [self.user], message(self.peer, self.user, "are you there", asked))
            s.quit()

            c = imap()
            c.login(self.user, self.password)
            uids = wait_for(lambda: find(c, "Archive", filed))
            self.assertTrue(uids, "filed message not in Archive")
            typ, data = c.uid("FETCH", uids[0], "(FLAGS)")
            self.assertIn(b"\\Flagged", data[0])
            self.assertTrue(wait_for(lambda: find(c, "INBOX", asked)))
            c.logout()

            # The vacation reply goes back to the sender through Postfix.
            c = imap()
            c.login(self.peer, self.peer_password)

            def reply():
                c.select("INBOX")
                typ, data = c.uid("SEARCH", "HEADER", "In-Reply-To", asked)
                return data[0].split()
            uids = wait_for(reply)
            self.assertTrue(uids, "no vacation reply")
            typ, data = c.uid("FETCH", uids[0], "(BODY.PEEK[HEADER.FIELDS (SUBJECT AUTO-SUBMITTED)])")
            self.assertIn(b"Subject: Away", data[0][1])
            self.assertIn(b"Auto-Submitted: auto-replied", data[0][1])
            c.logout()
            self.assertTrue(os.path.exists(os.path.join(maildir, ".dovecot.svbin")))
        finally:
            for name in (".dovecot.sieve", ".dovecot.svbin"):
                try:
                    os.unlink(os.path.join(maildir, name))
                except FileNotFoundError:
                    pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
