#!/usr/bin/env python3
"""Hostile messages through the real vexlo-webmail binary and mail stack:
deeply nested MIME must not break its folder (the page, search, the
conversation, opening and deleting it), and an image referenced thousands of
times by cid: must not make the message view grow past a fixed multiple of
the message or the server's memory past a fixed cap.

Usage: hostile_mail_test.py <path to vexlo-webmail>
"""

import os
import smtplib
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402  (the shared binary and mailbox harness)


def nested_multipart(depth, subject, text):
    """A message whose body is `depth` multipart/mixed parts, one inside the
    other, around one text part."""
    head = ("From: Mallory <mallory@other.test>\nTo: victim@example.test\nSubject: %s\n"
            "Date: Tue, 03 Mar 2026 10:00:00 +0000\nMessage-ID: <%s@other.test>\nMIME-Version: 1.0\n"
            % (subject, subject.replace(" ", "-")))
    out = [head + "Content-Type: multipart/mixed; boundary=b0\n\n"]
    for i in range(1, depth):
        out.append("--b%d\nContent-Type: multipart/mixed; boundary=b%d\n\n" % (i - 1, i))
    out.append("--b%d\nContent-Type: text/plain\n\n%s\n" % (depth - 1, text))
    for i in range(depth - 1, -1, -1):
        out.append("--b%d--\n" % i)
    return "".join(out)


def nested_messages(depth, subject, text):
    """`depth` message/rfc822 parts, one inside the other (each adds two
    levels to the IMAP body structure)."""
    inner = "Subject: level %d\nContent-Type: text/plain\n\n%s\n" % (depth, text)
    for i in range(depth - 1, 0, -1):
        inner = "Subject: level %d\nContent-Type: message/rfc822\n\n%s" % (i, inner)
    return ("From: Mallory <mallory@other.test>\nTo: victim@example.test\nSubject: %s\n"
            "Date: Tue, 03 Mar 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
            "Content-Type: message/rfc822\n\n%s" % (subject, inner))


def base64_zeros(n):
    """Base64 lines of about n zero bytes."""
    return ("A" * 76 + "\n") * ((n + 56) // 57)


def cid_bomb(refs, image_bytes):
    return ("From: Mallory <mallory@other.test>\nTo: victim@example.test\nSubject: cid bomb\n"
            "MIME-Version: 1.0\nContent-Type: multipart/related; boundary=r\n\n"
            "--r\nContent-Type: text/html\n\n<p>start</p>" + '<img src="cid:bomb@x">' * refs +
            "<p>end of the text</p>\n"
            "--r\nContent-Type: image/png\nContent-Disposition: inline; filename=bomb.png\n"
            "Content-ID: <bomb@x>\nContent-Transfer-Encoding: base64\n\n" + base64_zeros(image_bytes) +
            "--r--\n")


def pasted_photo(image_bytes):
    return ("From: Ann <ann@other.test>\nTo: victim@example.test\nSubject: holiday photo\n"
            "MIME-Version: 1.0\nContent-Type: multipart/related; boundary=r\n\n"
            '--r\nContent-Type: text/html\n\n<p>Look:</p><img src="cid:photo@x">'
            "<p>And the text after the photo.</p>\n"
            "--r\nContent-Type: image/jpeg\nContent-ID: <photo@x>\nContent-Transfer-Encoding: base64\n\n" +
            base64_zeros(image_bytes) + "--r--\n")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class DeepNesting(base.MailboxCase):
    SUBJECTS = ["deep 62", "deep 120", "deep messages 120", "plain neighbour"]

    @classmethod
    def seed(cls):
        # 62 levels through the inbound SMTP service (Postfix takes up to 100),
        # the deeper ones appended (the way another client or an import would).
        s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
        s.ehlo("hostile.test")
        s.sendmail("mallory@other.test", [cls.address],
                   nested_multipart(62, "deep 62", "sixty-two levels down").replace("\n", "\r\n").encode())
        s.quit()
        deadline = time.time() + 60
        while True:
            cls.imap.select("INBOX")
            typ, data = cls.imap.search(None, "ALL")
            if data[0].split():
                break
            if time.time() > deadline:
                raise RuntimeError("the 62-level message was not delivered")
            time.sleep(0.2)
        cls.append("INBOX", nested_multipart(120, "deep 120", "a hundred and twenty levels down"))
        cls.append("INBOX", nested_messages(120, "deep messages 120", "the innermost message"))
        cls.append("INBOX", base.msg("plain neighbour", "nothing odd here"))

    def uids(self, folder="INBOX"):
        return {m["subject"]: m["uid"] for m in self.messages(folder)["messages"]}

    def test_listed_searched_opened_and_deleted(self):
        page = self.messages()
        self.assertEqual(sorted(m["subject"] for m in page["messages"]), sorted(self.SUBJECTS))
        self.assertEqual(page["total"], 4)
        uids = self.uids()

        status, body = self.client.get("/api/search", q="deep")
        self.assertEqual(status, 200, body)
        self.assertEqual(sorted(m["subject"] for m in body["messages"]),
                         ["deep 120", "deep 62", "deep messages 120"])

        for subject in ("deep 62", "deep 120", "deep messages 120"):
            status, body = self.client.get("/api/thread", folder="INBOX", uid=uids[subject])
            self.assertEqual(status, 200, body)
            self.assertEqual([m["subject"] for m in body["messages"]], [subject])

        status, body = self.client.get("/api/message", folder="INBOX", uid=uids["deep 62"])
        self.assertEqual(status, 200, body)
        self.assertIn("sixty-two levels down", body["text"])
        for subject in ("deep 120", "deep messages 120"):
            status, body = self.client.get("/api/message", folder="INBOX", uid=uids[subject])
            self.assertEqual(status, 200, body)
            self.assertEqual(body["subject"], subject)

        # The connection survived all of it: the neighbour still opens.
        status, body = self.client.get("/api/message", folder="INBOX", uid=uids["plain neighbour"])
        self.assertEqual((status, body["text"]), (200, "nothing odd here"))

        for subject in ("deep 62", "deep 120", "deep messages 120"):
            self.assertEqual(self.client.post("/api/delete", {"folder": "INBOX", "uid": uids[subject]}),
                             (200, {"ok": True}))
        self.assertEqual(list(self.uids()), ["plain neighbour"])
        trash = self.uids("Trash")
        self.assertEqual(sorted(trash), ["deep 120", "deep 62", "deep messages 120"])
        for uid in trash.values():
            self.assertEqual(self.client.post("/api/delete", {"folder": "Trash", "uid": uid}),
                             (200, {"ok": True}))
        self.assertEqual(self.messages("Trash")["total"], 0)


class InlineImages(base.MailboxCase):
    BOMB = cid_bomb(2000, 100_000)
    PHOTO = pasted_photo(2_000_000)
    # Peak resident memory of the server, whatever it opened before. Without
    # the inline budget the bomb alone takes several times this.
    RSS_CAP_KIB = 100 * 1024

    @classmethod
    def seed(cls):
        cls.append("INBOX", cls.BOMB)   # uid 1
        cls.append("INBOX", cls.PHOTO)  # uid 2

    def test_cid_bomb_is_bounded(self):
        size = len(self.BOMB)
        status, body, _ = self.client.request("GET", "/api/message?folder=INBOX&uid=1")
        self.assertEqual(status, 200, body)
        answer = len(base.json.dumps(body))
        self.assertLess(answer, 4 * size)
        html = body["html"]
        self.assertIn("end of the text", html)
        shown = html.count("data:image/png;base64,")
        self.assertGreaterEqual(shown, 1)
        self.assertLess(shown, 10)
        placeholders = html.count('alt="[image too large to show, see the attachments]"')
        self.assertGreaterEqual(placeholders, 1)
        self.assertLessEqual(shown + placeholders, 2000)
        # The image stays downloadable.
        self.assertEqual([(a["filename"], a["mime"]) for a in body["attachments"]], [("bomb.png", "image/png")])
        part = body["attachments"][0]["part"]
        got = base.urllib.request.Request(
            base.SERVER.url("/api/attachment?folder=INBOX&uid=1&part=" + part))
        got.add_header("Cookie", self.client.cookie)
        with base.urllib.request.urlopen(got, timeout=120) as r:
            self.assertEqual(len(r.read()), body["attachments"][0]["size"])
        # Opening it again (from the view cache or not) holds as well.
        for _ in range(3):
            status, body = self.client.get("/api/message", folder="INBOX", uid=1)
            self.assertEqual(status, 200)
        peak = peak_rss_kib(base.SERVER.proc.pid)
        print("\npeak resident memory of the server: %d KiB; answer %d bytes for a %d-byte message"
              % (peak, answer, size), file=sys.stderr)
        self.assertLess(peak, self.RSS_CAP_KIB)

    def test_pasted_photo_keeps_the_text_after_it(self):
        status, body = self.client.get("/api/message", folder="INBOX", uid=2)
        self.assertEqual(status, 200, body)
        html = body["html"]
        self.assertEqual(html.count("data:image/jpeg;base64,"), 1)
        self.assertIn("And the text after the photo.", html)
        self.assertLess(len(base.json.dumps(body)), 4 * len(self.PHOTO))
        self.assertIsNone(body["attachments"])
        self.assertLess(peak_rss_kib(base.SERVER.proc.pid), self.RSS_CAP_KIB)


def main():
    base.main(__doc__)


if __name__ == "__main__":
    main()
