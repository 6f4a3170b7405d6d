#!/usr/bin/env python3
"""Scheduled sending and snoozing through the real vexlo-webmail binary and
the local mail stack: a past-due send goes out once (one delivery, a Sent
copy, nothing left in "Scheduled"), cancelling puts it back into Drafts and a
second cancel is refused, snooze and unsnooze with Message-IDs that are
substrings of each other, a past-due snooze brought back unread by the
scheduler, and the refusals.

Usage: sched_test.py <path to vexlo-webmail>
"""

import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402
from filters_test import cross_site, uids, wait_for  # noqa: E402

NO_LONGER = "This message is no longer scheduled."
VMAIL = "/var/lib/vexlo-mail/vmail"  # per-mailbox files: <VMAIL>/.webmail/<address>/


def flags_of(imap, folder, uid):
    imap.select(base.quote(folder))
    typ, data = imap.uid("FETCH", uid, "(FLAGS)")
    assert typ == "OK"
    return data[0].decode() if data and data[0] else ""


class Scheduling(base.MailboxCase):
    @classmethod
    def seed(cls):
        cls.peer, cls.peer_password, cls.peer_imap = cls.other_mailbox("t-peer")

    def schedule(self, subject, send_at):
        status, body = self.client.post("/api/schedule", {
            "from": self.address, "to": [self.peer], "subject": subject, "text": "later", "sendAt": send_at})
        self.assertEqual(status, 200, body)
        self.assertTrue(body["ok"])
        return body["messageId"]

    def test_past_due_send_goes_out_once(self):
        mid = self.schedule("due " + secrets.token_hex(3), 1)
        wait_for(lambda: uids(self.peer_imap, "INBOX", mid), what="the delivery")
        wait_for(lambda: not uids(self.imap, "Scheduled", mid), what="the Scheduled copy to go")
        sent = [f for f in ("Sent", "Sent Messages", "Sent Items") if self.imap.select(base.quote(f))[0] == "OK"]
        self.assertTrue(sent)
        wait_for(lambda: uids(self.imap, sent[0], mid), what="the Sent copy")
        self.assertEqual(self.client.get("/api/scheduled"), (200, {"scheduled": None}))
        self.assertEqual(len(uids(self.peer_imap, "INBOX", mid)), 1)
        self.assertEqual(self.client.post("/api/schedule/cancel", {"messageId": mid}), (400, {"error": NO_LONGER}))

    def test_cancel_puts_it_back_into_drafts(self):
        later = int(time.time()) + 3600
        mid = self.schedule("later " + secrets.token_hex(3), later)
        status, body = self.client.get("/api/scheduled")
        self.assertEqual(status, 200)
        self.assertEqual([(e["messageId"], e["sendAt"], e["recips"]) for e in body["scheduled"]],
                         [(mid, later, [self.peer])])
        got = uids(self.imap, "Scheduled", mid)
        self.assertEqual(len(got), 1)
        self.assertIn("\\Draft", flags_of(self.imap, "Scheduled", got[0]))

        self.assertEqual(self.client.post("/api/schedule/cancel", {"messageId": mid}), (200, {"ok": True}))
        self.assertEqual(uids(self.imap, "Scheduled", mid), [])
        back = uids(self.imap, "Drafts", mid)
        self.assertEqual(len(back), 1)
        self.assertIn("\\Draft", flags_of(self.imap, "Drafts", back[0]))
        self.assertEqual(self.client.get("/api/scheduled"), (200, {"scheduled": None}))
        for body in ({"messageId": mid}, {"messageId": mid[1:]}, {"messageId": "never@example.test"}):
            self.assertEqual(self.client.post("/api/schedule/cancel", body), (400, {"error": NO_LONGER}), body)
        self.assertEqual(self.client.post("/api/schedule/cancel", {"messageId": ""}), (400, {"error": "bad request"}))

    def test_refused_recipient_sends_nothing_and_stays(self):
        # An address literal of this host: Postfix refuses it at RCPT time.
        nobody = "nobody-%s@[127.0.0.1]" % secrets.token_hex(4)
        status, body = self.client.post("/api/schedule", {
            "from": self.address, "to": [self.peer, nobody], "subject": "half", "text": "x", "sendAt": 1})
        self.assertEqual(status, 200, body)
        mid = body["messageId"]
        line = ("sched: submitting %s of %s failed" % (mid, self.address)).encode()
        def attempted():
            with open(base.SERVER.log.name, "rb") as f:
                return line in f.read()
        wait_for(attempted, what="the refused attempt")
        self.assertEqual(uids(self.peer_imap, "INBOX", mid), [])
        self.assertEqual(len(uids(self.imap, "Scheduled", mid)), 1)
        status, body = self.client.get("/api/scheduled")
        self.assertEqual([e["messageId"] for e in body["scheduled"]], [mid])
        # Still cancellable while it waits for the next attempt.
        self.assertEqual(self.client.post("/api/schedule/cancel", {"messageId": mid}), (200, {"ok": True}))

    def test_record_failure_takes_the_copy_out(self):
        mid = self.schedule("first " + secrets.token_hex(3), int(time.time()) + 3600)
        self.assertEqual(self.client.post("/api/schedule/cancel", {"messageId": mid}), (200, {"ok": True}))
        # A directory where the record file should be: the write fails.
        path = os.path.join(VMAIL, ".webmail", self.address, "scheduled.json")
        os.remove(path)
        os.mkdir(path)
        try:
            subject = "unrecorded " + secrets.token_hex(3)
            status, body = self.client.post("/api/schedule", {
                "from": self.address, "to": [self.peer], "subject": subject, "text": "x", "sendAt": 5})
            self.assertEqual(status, 502, body)
            self.imap.select("Scheduled")
            self.assertEqual(self.imap.uid("SEARCH", "SUBJECT", '"%s"' % subject)[1][0].split(), [])
        finally:
            os.rmdir(path)

    def test_cancel_racing_the_fire(self):
        """Either the cancel wins (nothing sent, the draft back) or the send
        does (400, delivered once); never both, never neither."""
        for _ in range(3):
            mid = self.schedule("race " + secrets.token_hex(3), 1)
            status, body = self.client.post("/api/schedule/cancel", {"messageId": mid})
            if status == 200:
                self.assertEqual(len(uids(self.imap, "Drafts", mid)), 1)
                self.assertEqual(uids(self.imap, "Scheduled", mid), [])
                # A later due send of the same mailbox is delivered first, so
                # a wrongly running send of the cancelled one had its time.
                probe = self.schedule("probe " + secrets.token_hex(3), 1)
                wait_for(lambda: uids(self.peer_imap, "INBOX", probe), what="the probe")
                self.assertEqual(uids(self.peer_imap, "INBOX", mid), [])
            else:
                self.assertEqual((status, body), (400, {"error": NO_LONGER}))
                wait_for(lambda: uids(self.peer_imap, "INBOX", mid), what="the send that won")
                wait_for(lambda: not uids(self.imap, "Scheduled", mid), what="the Scheduled copy to go")
                self.assertEqual(len(uids(self.peer_imap, "INBOX", mid)), 1)
                self.assertEqual(uids(self.imap, "Drafts", mid), [])

    def test_refusals(self):
        cases = [
            ("/api/schedule", {"from": self.address, "to": [self.peer], "sendAt": 0}, 400, "bad request"),
            ("/api/schedule", {"from": self.address, "to": [], "sendAt": 5}, 400, "no recipients"),
            ("/api/snooze", {"folder": "INBOX", "uid": 0, "until": 5}, 400, "bad request"),
            ("/api/snooze", {"folder": "Snoozed", "uid": 1, "until": 5}, 400, "already snoozed"),
            ("/api/unsnooze", {"uid": 0}, 400, "bad request"),
        ]
        for path, body, status, text in cases:
            self.assertEqual(self.client.post(path, body), (status, {"error": text}), (path, body))
        status, body = self.client.post("/api/schedule", {"from": "someone@else.test", "to": [self.peer], "sendAt": 5})
        self.assertEqual(status, 403, body)
        for path in ("/api/schedule", "/api/schedule/cancel", "/api/snooze", "/api/unsnooze"):
            self.assertEqual(self.client.request("GET", path)[0], 405, path)
            self.assertEqual(cross_site(self.client, "POST", path, {}), 403, path)


class Snoozing(base.MailboxCase):
    @classmethod
    def seed(cls):
        cls.imap.create("Archive")
        tag = secrets.token_hex(3)
        cls.short = "s%s@example.test" % tag
        cls.long = "xs%s@example.test" % tag  # the short id is a substring of it
        cls.append("Archive", base.msg("short", mid=cls.short), flags="\\Seen")
        cls.append("Archive", base.msg("long", mid=cls.long), flags="\\Seen")
        cls.append("INBOX", base.msg("no id"), flags="\\Seen")
        cls.append("INBOX", base.msg("wakes", mid="w" + cls.short), flags="\\Seen")

    def uid_of(self, folder, mid):
        got = uids(self.imap, folder, mid)
        self.assertEqual(len(got), 1, (folder, mid, got))
        return int(got[0])

    def test_snooze_and_unsnooze_exact_ids(self):
        later = int(time.time()) + 3600
        for mid in (self.long, self.short):
            self.assertEqual(self.client.post("/api/snooze", {"folder": "Archive", "uid": self.uid_of("Archive", mid),
                                                              "until": later}), (200, {"ok": True}))
        status, body = self.client.get("/api/snoozes")
        self.assertEqual(status, 200)
        self.assertEqual(sorted((e["messageId"], e["origFolder"]) for e in body["snoozes"]),
                         sorted([(self.short, "Archive"), (self.long, "Archive")]))
        # Unsnoozing the short id brings back that message, not the one whose
        # id merely contains it.
        uid = self.uid_of("Snoozed", self.short)
        self.assertEqual(self.client.post("/api/unsnooze", {"uid": uid}), (200, {"ok": True}))
        back = self.uid_of("Archive", self.short)
        self.assertNotIn("\\Seen", flags_of(self.imap, "Archive", str(back)))
        self.uid_of("Snoozed", self.long)
        status, body = self.client.get("/api/snoozes")
        self.assertEqual([e["messageId"] for e in body["snoozes"]], [self.long])

    def test_message_without_id_cannot_be_snoozed(self):
        self.imap.select("INBOX")
        typ, data = self.imap.uid("SEARCH", "SUBJECT", '"no id"')
        self.assertEqual(typ, "OK")
        uid = int(data[0].split()[0])
        status, body = self.client.post("/api/snooze", {"folder": "INBOX", "uid": uid, "until": 5})
        self.assertEqual((status, body), (400, {"error": "This message has no Message-ID and cannot be snoozed."}))
        self.imap.select("INBOX")
        self.assertEqual(self.imap.uid("SEARCH", "SUBJECT", '"no id"')[1][0].split(), [str(uid).encode()])

    def test_past_due_snooze_comes_back_unread(self):
        mid = "w" + self.short
        self.assertEqual(self.client.post("/api/snooze", {"folder": "INBOX", "uid": self.uid_of("INBOX", mid),
                                                          "until": 1}), (200, {"ok": True}))
        uid = wait_for(lambda: uids(self.imap, "INBOX", mid), what="the woken message")
        self.assertNotIn("\\Seen", flags_of(self.imap, "INBOX", uid[0]))
        wait_for(lambda: self.client.get("/api/snoozes")[1]["snoozes"] is None
                 or mid not in [e["messageId"] for e in self.client.get("/api/snoozes")[1]["snoozes"]],
                 what="the record to go")


class Process:
    """The binary over a root that outlives it (a restart keeps the records)."""

    def __init__(self, root, env=None):
        self.root = root
        # A log of its own: the port is read from the first "listening" line.
        n = len([f for f in os.listdir(root) if f.startswith("stderr")])
        self.log = open(os.path.join(root, "stderr.txt" if n == 0 else "stderr-%d.txt" % n), "ab")
        self.proc = subprocess.Popen([base.BINARY, "-root", root], stdout=subprocess.DEVNULL,
                                     stderr=self.log, env=dict(os.environ, VEXLO_WEBMAIL_PORT="0", **(env or {})))
        self.port = base.listening_port(self.log.name, self.proc)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        base.end(self.proc)
        self.log.close()


def records(address, name):
    """A mailbox's record file, read as the server wrote it (None when missing)."""
    path = os.path.join(VMAIL, ".webmail", address, name)
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def write_records(address, name, value):
    path = os.path.join(VMAIL, ".webmail", address, name)
    st = os.stat(os.path.dirname(path))
    with open(path + ".tmp", "w") as f:
        json.dump(value, f, indent=2)
    os.chown(path + ".tmp", st.st_uid, st.st_gid)
    os.chmod(path + ".tmp", 0o600)
    os.rename(path + ".tmp", path)


class AcrossRestart(unittest.TestCase):
    """Entries written while one process ran are carried out by the next.
    The states a crash can leave behind are made by hand: a copy already
    marked deleted (sent, not yet expunged) and a copy removed by the user."""

    def test_restart_sends_once_and_drops_what_is_gone(self):
        root = tempfile.mkdtemp(prefix="wm-sched-")
        base.fixture("root", root, "--master-file", base.TEST_ROOT + "/etc/webmail-master.pass")
        me = "t-sched-%s@example.test" % secrets.token_hex(4)
        peer = "t-peer-%s@example.test" % secrets.token_hex(4)
        pw = secrets.token_hex(8)
        for a in (me, peer):
            base.fixture("adduser", root, a, pw)
        imap = base.imap_login(me, pw)
        peer_imap = base.imap_login(peer, pw)
        saved = base.SERVER
        p = None
        try:
            p = Process(root)
            base.SERVER = p
            client = base.Client(me, pw)
            later = int(time.time()) + 3600
            ids = {}
            for name in ("kept", "deleted", "removed"):
                status, body = client.post("/api/schedule", {"from": me, "to": [peer], "subject": name,
                                                             "text": name, "sendAt": later})
                self.assertEqual(status, 200, body)
                ids[name] = body["messageId"]
            p.stop()
            p = None

            # The crash states, then everything due.
            removed = uids(imap, "Scheduled", ids["removed"])
            imap.uid("STORE", removed[0], "+FLAGS.SILENT", "(\\Deleted)")
            imap.expunge()
            marked = uids(imap, "Scheduled", ids["deleted"])
            imap.uid("STORE", marked[0], "+FLAGS.SILENT", "(\\Deleted)")
            self.assertEqual(uids(imap, "Scheduled", ids["removed"]), [])
            self.assertIn("\\Deleted", flags_of(imap, "Scheduled", marked[0]))
            entries = records(me, "scheduled.json")
            self.assertEqual(sorted(e["messageId"] for e in entries), sorted(ids.values()))
            for e in entries:
                e["sendAt"] = 1
            write_records(me, "scheduled.json", entries)

            p = Process(root)
            base.SERVER = p
            wait_for(lambda: uids(peer_imap, "INBOX", ids["kept"]), what="the kept send")
            wait_for(lambda: records(me, "scheduled.json") == [], what="every entry dropped")
            self.assertEqual(len(uids(peer_imap, "INBOX", ids["kept"])), 1)
            for name in ("deleted", "removed"):
                self.assertEqual(uids(peer_imap, "INBOX", ids[name]), [], name)
        finally:
            if p:
                p.stop()
            base.SERVER = saved
            for c in (imap, peer_imap):
                try:
                    c.logout()
                except Exception:
                    pass
            for a in (me, peer):
                base.fixture("deluser", root, a)
            shutil.rmtree(root, ignore_errors=True)


class Crashes(unittest.TestCase):
    """Against the real stack, with the scheduler's clock moved through the
    test hook (VEXLO_WEBMAIL_TEST_CLOCK=1) instead of waiting: a SIGKILL while
    a send is being finished, a refused send tried again after the retry
    delay, and a wake that fails once."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wm-sched-crash-")
        base.fixture("root", self.root, "--master-file", base.TEST_ROOT + "/etc/webmail-master.pass")
        self.me = "t-sched-%s@example.test" % secrets.token_hex(4)
        self.peer = "t-peer-%s@example.test" % secrets.token_hex(4)
        self.pw = secrets.token_hex(8)
        for a in (self.me, self.peer):
            base.fixture("adduser", self.root, a, self.pw)
        self.imap = base.imap_login(self.me, self.pw)
        self.peer_imap = base.imap_login(self.peer, self.pw)
        self.saved = base.SERVER
        self.p = None

    def tearDown(self):
        if self.p:
            self.p.stop()
        base.SERVER = self.saved
        for c in (self.imap, self.peer_imap):
            try:
                c.logout()
            except Exception:
                pass
        for a in (self.me, self.peer):
            base.fixture("deluser", self.root, a)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        self.p = Process(self.root, env={"VEXLO_WEBMAIL_TEST_CLOCK": "1"})
        base.SERVER = self.p
        return base.Client(self.me, self.pw)

    def log_count(self, text):
        with open(self.p.log.name, "rb") as f:
            return f.read().count(text.encode())

    def move_clock(self, client, seconds):
        status, body = client.post("/api/test/clock", {"offset": seconds})
        self.assertEqual(status, 200, body)

    def test_sigkill_while_finishing_then_restart_sends_once(self):
        client = self.start()
        # A large message: its Sent copy takes a while, so the kill usually
        # finds the copy in "Scheduled" still there (sent, not yet removed).
        status, body = client.post("/api/schedule", {"from": self.me, "to": [self.peer], "subject": "killed",
                                                     "text": "once\n" + "x" * 76 * 40000, "sendAt": int(time.time()) + 3600})
        self.assertEqual(status, 200, body)
        mid = body["messageId"]
        self.move_clock(client, 7200)
        # The entry leaves the record file right after the submission server
        # accepted the message; the Sent copy and the removal from
        # "Scheduled" come after. The kill lands there.
        wait_for(lambda: records(self.me, "scheduled.json") == [], seconds=60, what="the entry to be dropped")
        self.p.proc.kill()
        self.p.proc.wait()
        self.p.log.close()
        self.p = None

        client = self.start()
        # A send due at once after the restart: once it is delivered, the
        # scheduler has had its round, and a copy left in "Scheduled" by the
        # kill would have gone out with it.
        status, body = client.post("/api/schedule", {"from": self.me, "to": [self.peer], "subject": "probe",
                                                     "text": "probe", "sendAt": 1})
        self.assertEqual(status, 200, body)
        probe = body["messageId"]
        wait_for(lambda: uids(self.peer_imap, "INBOX", probe), what="the probe")
        wait_for(lambda: records(self.me, "scheduled.json") == [], what="the probe's entry to go")
        self.assertEqual(len(uids(self.peer_imap, "INBOX", mid)), 1)
        self.assertEqual(len(uids(self.peer_imap, "INBOX", probe)), 1)
        self.assertEqual(client.get("/api/scheduled"), (200, {"scheduled": None}))

    def test_refused_send_is_tried_again_after_the_retry_delay(self):
        client = self.start()
        nobody = "nobody-%s@[127.0.0.1]" % secrets.token_hex(4)  # refused at RCPT time
        status, body = client.post("/api/schedule", {"from": self.me, "to": [self.peer, nobody], "subject": "refused",
                                                     "text": "x", "sendAt": 1})
        self.assertEqual(status, 200, body)
        mid = body["messageId"]
        line = "sched: submitting %s of %s failed" % (mid, self.me)
        wait_for(lambda: self.log_count(line) == 1, what="the first attempt")
        # Due again 30 s later by the scheduler's clock: a move of 5 s does
        # not bring it back (a round runs: the probe goes out), 31 s in all do.
        self.move_clock(client, 5)
        probe = self.schedule_probe(client)
        self.assertEqual(self.log_count(line), 1)
        self.move_clock(client, 26)
        wait_for(lambda: self.log_count(line) == 2, what="the second attempt")
        self.assertEqual(uids(self.peer_imap, "INBOX", mid), [])
        self.assertEqual(len(uids(self.imap, "Scheduled", mid)), 1)
        self.assertEqual([e["messageId"] for e in client.get("/api/scheduled")[1]["scheduled"]], [mid])
        self.assertEqual(len(uids(self.peer_imap, "INBOX", probe)), 1)
        self.assertEqual(client.post("/api/schedule/cancel", {"messageId": mid}), (200, {"ok": True}))

    def schedule_probe(self, client):
        """A send due now; once delivered, the scheduler has looked at its
        lists since the last clock move."""
        status, body = client.post("/api/schedule", {"from": self.me, "to": [self.peer], "subject": "probe",
                                                     "text": "probe", "sendAt": 1})
        self.assertEqual(status, 200, body)
        wait_for(lambda: uids(self.peer_imap, "INBOX", body["messageId"]), what="the probe")
        return body["messageId"]

    def test_wake_that_fails_once_is_tried_again(self):
        self.imap.create("Later")
        mid = "crash-wake-%s@example.test" % secrets.token_hex(4)
        typ, _ = self.imap.append("Later", "(\\Seen)", None,
                                  base.msg("wake", mid=mid).replace("\n", "\r\n").encode())
        self.assertEqual(typ, "OK")
        client = self.start()
        uid = int(uids(self.imap, "Later", mid)[0])
        status, body = client.post("/api/snooze", {"folder": "Later", "uid": uid, "until": int(time.time()) + 3600})
        self.assertEqual((status, body), (200, {"ok": True}))
        # "Snoozed" is renamed away: the wake cannot find it, fails, and the entry stays.
        self.imap.select("INBOX")
        self.assertEqual(self.imap.rename("Snoozed", "Snoozed-away")[0], "OK")
        line = "sched: waking %s in %s failed" % (mid, self.me)
        self.move_clock(client, 3600)
        wait_for(lambda: self.log_count(line) == 1, what="the failed wake")
        self.assertEqual(len(uids(self.imap, "Snoozed-away", mid)), 1)
        self.assertEqual([e["messageId"] for e in client.get("/api/snoozes")[1]["snoozes"]], [mid])
        # The folder is back; the next try (30 s later by the clock) brings the message home unread.
        self.imap.select("INBOX")
        self.assertEqual(self.imap.rename("Snoozed-away", "Snoozed")[0], "OK")
        self.move_clock(client, 31)
        back = wait_for(lambda: uids(self.imap, "Later", mid), what="the woken message")
        self.assertNotIn("\\Seen", flags_of(self.imap, "Later", back[0]))
        self.assertEqual(uids(self.imap, "Snoozed", mid), [])
        wait_for(lambda: records(self.me, "snooze.json") == [], what="the record to go")
        self.assertEqual(self.log_count(line), 1)


class WithoutMasterPassword(unittest.TestCase):
    """Nothing could ever fire: scheduling and snoozing are refused."""

    def test_refused(self):
        root = tempfile.mkdtemp(prefix="wm-sched-nomaster-")
        base.fixture("root", root)
        os.remove(os.path.join(root, "etc", "webmail-master.pass"))  # the server starts without one
        me = "t-sched-%s@example.test" % secrets.token_hex(4)
        pw = secrets.token_hex(8)
        base.fixture("adduser", root, me, pw)
        saved = base.SERVER
        p = None
        try:
            p = Process(root)
            base.SERVER = p
            client = base.Client(me, pw)
            want = (403, {"error": "Scheduled sending isn't available on this server."})
            self.assertEqual(client.post("/api/schedule", {"from": me, "to": [me], "text": "x", "sendAt": 5}), want)
            self.assertEqual(client.post("/api/snooze", {"folder": "INBOX", "uid": 1, "until": 5}), want)
            self.assertEqual(client.get("/api/scheduled"), (200, {"scheduled": None}))
        finally:
            if p:
                p.stop()
            base.SERVER = saved
            base.fixture("deluser", root, me)
            shutil.rmtree(root, ignore_errors=True)


class TestClock(unittest.TestCase):
    """VEXLO_WEBMAIL_TEST_CLOCK=1 in the environment: POST /api/test/clock
    moves the scheduler's clock forward and it acts at once; without the
    variable the route does not exist."""

    def test_moving_the_clock_wakes_a_snooze(self):
        root = tempfile.mkdtemp(prefix="wm-sched-clock-")
        base.fixture("root", root, "--master-file", base.TEST_ROOT + "/etc/webmail-master.pass")
        me = "t-sched-%s@example.test" % secrets.token_hex(4)
        pw = secrets.token_hex(8)
        base.fixture("adduser", root, me, pw)
        imap = base.imap_login(me, pw)
        mid = "clock-%s@example.test" % secrets.token_hex(4)
        typ, _ = imap.append("INBOX", "(\\Seen)", None,
                             base.msg("clock", mid=mid).replace("\n", "\r\n").encode())
        self.assertEqual(typ, "OK")
        saved = base.SERVER
        p = None
        try:
            p = Process(root, env={"VEXLO_WEBMAIL_TEST_CLOCK": "1"})
            base.SERVER = p
            with open(p.log.name, "rb") as f:
                self.assertIn(b"sched: test clock on", f.read())
            client = base.Client(me, pw)
            uid = int(uids(imap, "INBOX", mid)[0])
            # Due in two hours of real time: nothing but the clock can bring it back within the wait below.
            status, body = client.post("/api/snooze", {"folder": "INBOX", "uid": uid, "until": int(time.time()) + 7200})
            self.assertEqual((status, body), (200, {"ok": True}))
            self.assertEqual(len(uids(imap, "Snoozed", mid)), 1)

            for offset in (-1, "soon", 1.5, 10 ** 12):
                self.assertEqual(client.post("/api/test/clock", {"offset": offset}), (400, {"error": "bad request"}),
                                 offset)
            # No offset (or null) moves nothing; the scheduler only looks again.
            self.assertEqual(client.post("/api/test/clock", {}), (200, {"ok": True, "offset": 0}))
            self.assertEqual(client.request("GET", "/api/test/clock")[0], 405)
            self.assertEqual(cross_site(client, "POST", "/api/test/clock", {"offset": 9000}), 403)
            self.assertEqual(client.request("POST", "/api/test/clock", {"offset": 9000}, cookie=None)[:2],
                             (401, {"error": "Please sign in."}))
            self.assertEqual(uids(imap, "INBOX", mid), [])  # none of those moved the clock

            self.assertEqual(client.post("/api/test/clock", {"offset": 3600}), (200, {"ok": True, "offset": 3600}))
            self.assertEqual(client.post("/api/test/clock", {"offset": 3700}), (200, {"ok": True, "offset": 7300}))
            back = wait_for(lambda: uids(imap, "INBOX", mid), seconds=30, what="the woken message")
            self.assertNotIn("\\Seen", flags_of(imap, "INBOX", back[0]))
            wait_for(lambda: records(me, "snooze.json") == [], what="the record to go")
        finally:
            if p:
                p.stop()
            base.SERVER = saved
            try:
                imap.logout()
            except Exception:
                pass
            base.fixture("deluser", root, me)
            shutil.rmtree(root, ignore_errors=True)

    def test_absent_without_the_variable(self):
        # The shared server runs without VEXLO_WEBMAIL_TEST_CLOCK.
        address = "t-sched-%s@example.test" % secrets.token_hex(4)
        pw = secrets.token_hex(8)
        base.fixture("adduser", base.SERVER.dir, address, pw)
        try:
            client = base.Client(address, pw)
            for method, cookie in (("POST", "self"), ("GET", "self"), ("POST", None)):
                self.assertEqual(client.request(method, "/api/test/clock", {"offset": 3600}, cookie=cookie)[:2],
                                 (404, {"error": "not found"}), (method, cookie))
            with open(base.SERVER.log.name, "rb") as f:
                self.assertNotIn(b"test clock", f.read())
        finally:
            base.fixture("deluser", base.SERVER.dir, address)


if __name__ == "__main__":
    base.main(__doc__)
