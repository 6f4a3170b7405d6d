#!/usr/bin/env python3
"""The address book through the real vexlo-webmail binary against the local
Dovecot: the web routes (import, export read back by Python's vobject), the
CardDAV endpoint checked with curl, and real CardDAV clients: vdirsyncer
syncing both ways and khard creating a contact.

Usage: contacts_dav_test.py <path to vexlo-webmail>
"""

import json
import re
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

try:
    import vobject
except ImportError:
    # Debian's python3-vobject belongs to Debian's interpreter; a python3
    # from elsewhere earlier on PATH does not see it.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != "/usr/bin/python3.11" \
            and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402  (the shared binary and mailbox harness)

WEBMAIL_DIRS = "/var/lib/vexlo-mail/vmail/.webmail"


def curl(method, path, user=None, password=None, body=None, headers=()):
    """Status, headers (lower-case names) and body of a request made by curl."""
    args = ["curl", "-sS", "-o", "-", "-D", "/dev/stderr", "-X", method, base.SERVER.url(path)]
    if user is not None:
        args += ["-u", "%s:%s" % (user, password)]
    for h in headers:
        args += ["-H", h]
    if body is not None:
        args += ["--data-binary", "@-"]
    p = subprocess.run(args, input=body.encode() if isinstance(body, str) else body,
                       capture_output=True, timeout=120, check=True)
    head = p.stderr.decode(errors="replace").split("\r\n")
    status = int(head[0].split()[1])
    hdrs = {}
    for line in head[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, p.stdout.decode(errors="replace")


def rfc6868(value):
    return re.sub(r"\^(.)", lambda m: {"n": "\n", "'": '"', "^": "^"}.get(m.group(1), m.group(0)), value)


def card(fn, email, uid="u1", extra=""):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:%s\r\nN:;%s;;;\r\nEMAIL;TYPE=INTERNET:%s\r\n%s"
            "END:VCARD\r\n" % (uid, fn, fn, email, extra))


class WebContacts(base.MailboxCase):
    def stored(self):
        status, body = self.client.get("/api/contacts")
        self.assertEqual(status, 200, body)
        return body["contacts"]

    def test_a_put_import_export(self):
        self.assertIsNone(self.stored(), "nothing stored yet")
        weird = {"uid": "w1", "first": "Zoë", "last": "O;Brien, \\Jr",
                 "display": "", "notes": "line one\nline two; 日本",
                 "emails": [{"label": "we;ird:\"x\"", "value": "Zoe@Example.test"}, {"label": "", "value": "  "}],
                 "phones": [{"label": "cell", "value": "+1 555 0100"}], "org": "Acme, Inc.", "title": ""}
        status, body = self.client.request("PUT", "/api/contacts", {"contacts": [weird]})[:2]
        self.assertEqual(status, 200, body)
        self.assertEqual(body["contacts"][0]["display"], "Zoë O;Brien, \\Jr")
        self.assertEqual(len(body["contacts"][0]["emails"]), 1)

        # Import: the known address in other letter case is skipped, the
        # malformed third card ends the file.
        vcf = (card("Known", "zoe@EXAMPLE.test", "k") + card("Bob", "bob@example.test", "b") +
               "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=D0=98=D0=B2=\r\n"
               "=D0=B0=D0=BD;;;;\r\nFN:Ivan\r\nTEL;CELL:+7 900\r\nEND:VCARD\r\n"
               "BEGIN:VCARD\r\nFN without colon\r\nEND:VCARD\r\n" + card("Never", "never@example.test", "n"))
        status, body = self.client.request("POST", "/api/contacts/import", raw=vcf.encode())[:2]
        self.assertEqual(status, 200, body)
        self.assertEqual(body["added"], 2)
        self.assertEqual([c["display"] for c in body["contacts"]], ["Zoë O;Brien, \\Jr", "Bob", "Ivan"])
        self.assertEqual(body["contacts"][2]["last"], "Иван")
        self.assertEqual(body["contacts"][2]["phones"], [{"label": "CELL", "value": "+7 900"}])

        status, headers, data = self.export()
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Content-Type"), "text/vcard; charset=utf-8")
        self.assertEqual(headers.get("Content-Disposition"), 'attachment; filename="contacts.vcf"')
        cards = list(vobject.readComponents(data.decode("utf-8")))
        self.assertEqual(len(cards), 3)
        z = cards[0]
        self.assertEqual(z.version.value, "4.0")
        self.assertEqual(z.fn.value, "Zoë O;Brien, \\Jr")
        self.assertEqual(z.n.value.family, "O;Brien, \\Jr")
        self.assertEqual(z.n.value.given, "Zoë")
        self.assertEqual(z.note.value, "line one\nline two; 日本")
        self.assertEqual(z.email.value, "Zoe@Example.test")
        # vobject leaves RFC 6868 escapes as written: decode them here.
        self.assertEqual([rfc6868(v) for v in z.email.params["TYPE"]], ['we;ird:"x"'])
        self.assertEqual(z.uid.value, "w1")
        self.assertEqual(cards[2].tel.params["TYPE"], ["CELL"])

    def export(self):
        req = urllib.request.Request(base.SERVER.url("/api/contacts/export.vcf"))
        req.add_header("Cookie", self.client.cookie)
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, dict(r.getheaders()), r.read()

    def test_b_refusals(self):
        # Import changes data: POST/PUT only, never from another site.
        status, _ = self.client.request("GET", "/api/contacts/import")[:2]
        self.assertEqual(status, 405)
        req = urllib.request.Request(base.SERVER.url("/api/contacts/import"), data=card("X", "x@x.test").encode(),
                                     method="POST", headers={"Cookie": self.client.cookie,
                                                             "Sec-Fetch-Site": "cross-site"})
        with self.assertRaises(urllib.error.HTTPError) as cm:
            urllib.request.urlopen(req, timeout=60)
        self.assertEqual(cm.exception.code, 403)
        status, body = self.client.request("POST", "/api/contacts/import", raw=b"no cards here")[:2]
        self.assertEqual((status, body), (400, {"error": "no contacts found in file"}))

        # A full book: 507 and nothing saved.
        many = [{"display": "c%d" % i, "emails": [{"label": "", "value": "c%d@x.test" % i}]} for i in range(5000)]
        status, body = self.client.request("PUT", "/api/contacts", {"contacts": many})[:2]
        self.assertEqual(status, 200)
        self.assertEqual(len(body["contacts"]), 5000)
        status, body = self.client.request("POST", "/api/contacts/import",
                                           raw=card("One more", "more@x.test").encode())[:2]
        self.assertEqual(status, 507, body)
        self.assertEqual(len(self.stored()), 5000)

        # A file that cannot be read is not an empty book.
        path = os.path.join(WEBMAIL_DIRS, self.address, "contacts.json")
        with open(path, "w") as f:
            f.write("{broken")
        status, body = self.client.request("POST", "/api/contacts/import",
                                           raw=card("Lost", "lost@x.test").encode())[:2]
        self.assertEqual(status, 502, body)
        self.assertEqual(self.client.get("/api/contacts")[0], 502)
        with open(path) as f:
            self.assertEqual(f.read(), "{broken")
        status, body = self.client.request("PUT", "/api/contacts", {"contacts": []})[:2]
        self.assertEqual((status, body), (200, {"contacts": []}), "a whole replacement repairs it")


class DavCurl(base.MailboxCase):
    def test_statuses(self):
        u, p = self.address, self.password
        book = "/dav/%s/addressbooks/default/" % u
        status, h, body = curl("PROPFIND", "/dav/")
        self.assertEqual(status, 401)
        self.assertEqual(h["www-authenticate"], 'Basic realm="Kestrune Contacts", charset="UTF-8"')
        self.assertEqual(body, "Authentication required.\n")
        status, h, _ = curl("GET", "/.well-known/carddav")
        self.assertEqual((status, h["location"]), (301, "/dav/"))
        self.assertEqual(curl("PROPFIND", "/dav/", u, "wrong", headers=["X-Forwarded-For: 192.0.2.1"])[0], 401)
        self.assertEqual(curl("PROPFIND", "/dav/", u.upper(), p, headers=["Depth: 0"])[0], 207)
        self.assertEqual(curl("GET", "/dav/someone-else@example.test/addressbooks/default/x.vcf", u, p)[0], 404)
        self.assertEqual(curl("MKCOL", "/dav/%s/addressbooks/second/" % u, u, p)[0], 403)
        doctype = ('<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                   '<d:propfind xmlns:d="DAV:"><d:prop><d:displayname>&e;</d:displayname></d:prop></d:propfind>')
        status, _, body = curl("PROPFIND", book, u, p, doctype, ["Depth: 0"])
        self.assertEqual(status, 400)
        self.assertNotIn("root:", body)
        status, h, _ = curl("PUT", book + "c1.vcf", u, p, card("Carl", "carl@x.test", "other"),
                            ["If-None-Match: *", "Content-Type: text/vcard"])
        self.assertEqual(status, 201)
        etag = h["etag"]
        self.assertEqual(curl("PUT", book + "c1.vcf", u, p, card("Carl 2", "carl@x.test"),
                              ["If-Match: \"stale\""])[0], 412)
        status, h, body = curl("GET", book + "c1.vcf", u, p)
        self.assertEqual((status, h["etag"]), (200, etag))
        self.assertIn("UID:c1\r\n", body)
        # A large card passes the body gate with Basic credentials.
        big = card("Big", "big@x.test", extra="NOTE:" + "n" * 200000 + "\r\n")
        self.assertEqual(curl("PUT", book + "big.vcf", u, p, big)[0], 201)

    def test_lockout_is_shared_with_web_sign_in(self):
        u, p = self.address, self.password
        ip = "198.51.100.%d" % (secrets.randbelow(200) + 20)
        xff = ["X-Forwarded-For: " + ip, "Depth: 0"]
        for _ in range(6):
            self.assertEqual(curl("PROPFIND", "/dav/", u, "wrong", headers=xff)[0], 401)
        self.assertEqual(curl("PROPFIND", "/dav/", u, p, headers=xff)[0], 401, "locked out")
        status, body = self.web_login(u, p, ip)
        self.assertEqual(status, 429, body)
        self.assertEqual(curl("PROPFIND", "/dav/", u, p, headers=["X-Forwarded-For: 203.0.113.9", "Depth: 0"])[0],
                         207, "another client address is not locked")

    def web_login(self, u, p, ip):
        req = urllib.request.Request(base.SERVER.url("/api/login"),
                                     data=json.dumps({"address": u, "password": p}).encode(), method="POST",
                                     headers={"Content-Type": "application/json", "X-Forwarded-For": ip})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, e.read()


class RealClients(base.MailboxCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = tempfile.mkdtemp(prefix="wm-dav-clients-")
        cls.local = os.path.join(cls.dir, "local")
        os.makedirs(cls.local)
        cls.config = os.path.join(cls.dir, "vdirsyncer.conf")
        cls.template = ("""[general]
status_path = "%(dir)s/status/"

[pair contacts]
a = "server"
b = "local"
collections = ["from a"]
%(resolution)s

[storage server]
type = "carddav"
url = "%(url)s"
username = "%(user)s"
password = "%(password)s"

[storage local]
type = "filesystem"
path = "%(local)s/"
fileext = ".vcf"
""")
        cls.settings = {"dir": cls.dir, "url": base.SERVER.url("/.well-known/carddav"), "user": cls.address,
                        "password": cls.password, "local": cls.local, "resolution": ""}
        cls.write_config()
        cls.khard = os.path.join(cls.dir, "khard.conf")

    @classmethod
    def write_config(cls, **changes):
        cls.settings.update(changes)
        with open(cls.config, "w") as f:
            f.write(cls.template % cls.settings)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)
        super().tearDownClass()

    def vdirsyncer(self, *args, check=True):
        p = subprocess.run(["vdirsyncer", "-c", self.config, *args], input="y\n" * 5, capture_output=True,
                           text=True, timeout=300)
        if check:
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout + p.stderr

    def book_dir(self):
        dirs = [d for d in os.listdir(self.local) if os.path.isdir(os.path.join(self.local, d))]
        self.assertEqual(dirs, ["default"])
        return os.path.join(self.local, "default")

    def stored(self):
        return self.client.get("/api/contacts")[1]["contacts"] or []

    def test_sync_both_ways_and_khard(self):
        status, body = self.client.request("PUT", "/api/contacts", {"contacts": [
            {"uid": "ann", "display": "Ann", "emails": [{"label": "work", "value": "ann@x.test"}]},
            {"uid": "bob", "display": "Bob", "phones": [{"label": "", "value": "+1 2"}]}]})[:2]
        self.assertEqual(status, 200, body)
        self.vdirsyncer("discover")
        out = self.vdirsyncer("sync")
        book = self.book_dir()
        self.assertEqual(sorted(os.listdir(book)), ["ann.vcf", "bob.vcf"], out)
        out = self.vdirsyncer("sync")
        self.assertNotIn("Copying", out, "a second sync copies nothing")

        # Local edit and deletion reach the server.
        with open(os.path.join(book, "ann.vcf")) as f:
            text = f.read()
        with open(os.path.join(book, "ann.vcf"), "w") as f:
            f.write(text.replace("FN:Ann", "FN:Ann Edited"))
        os.remove(os.path.join(book, "bob.vcf"))
        self.vdirsyncer("sync")
        self.assertEqual([(c["uid"], c["display"]) for c in self.stored()], [("ann", "Ann Edited")])

        # A server-side change reaches the local copy.
        contacts = self.stored()
        contacts.append({"uid": "cy", "display": "Cy"})
        self.client.request("PUT", "/api/contacts", {"contacts": contacts})
        self.vdirsyncer("sync")
        self.assertEqual(sorted(os.listdir(book)), ["ann.vcf", "cy.vcf"])

        # Changed on both sides: vdirsyncer sees the conflict; a write with
        # the old ETag is refused by the server with 412.
        status, h, _ = curl("GET", "/dav/%s/addressbooks/default/cy.vcf" % self.address, self.address,
                            self.password)
        old = h["etag"]
        contacts = self.stored()
        contacts[1]["display"] = "Cy (web)"
        self.client.request("PUT", "/api/contacts", {"contacts": contacts})
        with open(os.path.join(book, "cy.vcf")) as f:
            text = f.read()
        with open(os.path.join(book, "cy.vcf"), "w") as f:
            f.write(text.replace("FN:Cy", "FN:Cy (local)"))
        out = self.vdirsyncer("sync", check=False)
        self.assertIn("conflict", out.lower())
        self.assertEqual(self.stored()[1]["display"], "Cy (web)")
        status = curl("PUT", "/dav/%s/addressbooks/default/cy.vcf" % self.address, self.address, self.password,
                      card("Cy (stale)", "cy@x.test"), ["If-Match: " + old])[0]
        self.assertEqual(status, 412)

        # khard writes a new card into the local copy; a sync stores it.
        with open(self.khard, "w") as f:
            f.write("[addressbooks]\n[[book]]\npath = %s\n[general]\neditor = /bin/true\n"
                    "merge_editor = /bin/true\n" % book)
        p = subprocess.run(["khard", "-c", self.khard, "new", "-a", "book"],
                           input="Formatted name : Kim Khard\nFirst name : Kim\nLast name : Khard\n"
                                 "Email :\n    work : kim@khard.test\n",
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # The conflict resolved for the server's side; the new card goes up.
        self.write_config(resolution='conflict_resolution = "a wins"')
        self.vdirsyncer("sync")
        with open(os.path.join(book, "cy.vcf")) as f:
            self.assertIn("FN:Cy (web)", f.read())
        kim = [c for c in self.stored() if c["display"] == "Kim Khard"]
        self.assertEqual(len(kim), 1, self.stored())
        self.assertEqual(kim[0]["emails"], [{"label": "work", "value": "kim@khard.test"}])
        self.assertEqual((kim[0]["first"], kim[0]["last"]), ("Kim", "Khard"))


if __name__ == "__main__":
    base.main(__doc__)
