#!/usr/bin/env python3
"""The address book's CardDAV reads and vCard import next to the vCard export
of the same 5,000-contact book, in one run through the running program.

  contacts_dav.py <vexlo-webmail binary> [--rounds 9]

Per round (medians in ms, ratios against the export of the same round):

  export          GET /api/contacts/export.vcf (load, encode every card)
  propfind cold   PROPFIND Depth: 1 on the book right after the file was
                  rewritten (same content, new file: read and encoded again)
  propfind warm   the same PROPFIND again (answered from the encoded book)
  multiget 500    REPORT addressbook-multiget of 500 cards with address-data
                  (warm)
  import          POST /api/contacts/import of the exported file into an
                  empty book (5,000 cards parsed, cleaned, stored)

Goals: propfind cold and multiget at most 1.5 of the export, propfind warm at
most 0.2, import at most 1.5. Runs as root against the local mail stack.
"""

import argparse
import base64
import http.client
import json
import os
import secrets
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "tests", "integration")))
import read_routes_test as harness  # noqa: E402


def book_of(n):
    out = []
    for i in range(n):
        out.append({"uid": "c%05d" % i, "first": "First%d" % i, "last": "Last; %d" % i,
                    "emails": [{"label": "work", "value": "person%d@example.test" % i},
                               {"label": "", "value": "p%d@home.example" % i}],
                    "phones": [{"label": "cell", "value": "+1 555 %04d" % i}],
                    "org": "Company %d, Inc." % (i % 50), "title": "Title",
                    "notes": "Met at the conference, line one\nline two %d" % i})
    return out


class Conn:
    def __init__(self, port, cookie=None, basic=None):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        self.cookie, self.basic = cookie, basic

    def call(self, method, path, body=None, headers=None):
        h = dict(headers or {})
        if self.cookie:
            h["Cookie"] = self.cookie
        if self.basic:
            h["Authorization"] = "Basic " + self.basic
        if isinstance(body, str):
            body = body.encode()
        t = time.perf_counter()
        self.c.request(method, path, body=body, headers=h)
        r = self.c.getresponse()
        data = r.read()
        return r.status, data, (time.perf_counter() - t) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    harness.BINARY = args.binary
    subprocess.run([os.path.join(harness.SCRIPTS, "mailstack.sh"), "start"], check=True,
                   stdout=subprocess.DEVNULL)
    harness.SERVER = harness.Server()
    address = "bench-dav-%s@example.test" % secrets.token_hex(3)
    password = secrets.token_hex(8)
    try:
        harness.fixture("adduser", harness.SERVER.dir, address, password)
        client = harness.Client(address, password)
        web = Conn(harness.SERVER.port, cookie=client.cookie)
        dav = Conn(harness.SERVER.port, basic=base64.b64encode(("%s:%s" % (address, password)).encode()).decode())
        book = "/dav/%s/addressbooks/default/" % address
        contacts = book_of(5000)
        status, _, _ = web.call("PUT", "/api/contacts", json.dumps({"contacts": contacts}),
                                {"Content-Type": "application/json"})
        assert status == 200, status
        propfind = ('<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/><d:getcontenttype/>'
                    '<d:resourcetype/></d:prop></d:propfind>')
        multiget = ('<C:addressbook-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
                    '<D:prop><D:getetag/><C:address-data/></D:prop>' +
                    "".join("<D:href>%sc%05d.vcf</D:href>" % (book, i) for i in range(0, 5000, 10)) +
                    "</C:addressbook-multiget>")
        dav.call("PROPFIND", "/dav/", "", {"Depth": "0"})  # the IMAP check, once
        times = {k: [] for k in ("export", "propfind cold", "propfind warm", "multiget 500", "import")}
        exported = None
        for _ in range(args.rounds):
            status, exported, ms = web.call("GET", "/api/contacts/export.vcf")
            assert status == 200 and exported.count(b"BEGIN:VCARD") == 5000
            times["export"].append(ms)
            # The same content in a new file: the cached book no longer matches.
            stored = json.loads(web.call("GET", "/api/contacts")[1])["contacts"]
            web.call("PUT", "/api/contacts", json.dumps({"contacts": stored}), {"Content-Type": "application/json"})
            status, body, ms = dav.call("PROPFIND", book, propfind, {"Depth": "1"})
            assert status == 207 and body.count(b"<d:response>") == 5001, status
            times["propfind cold"].append(ms)
            status, body2, ms = dav.call("PROPFIND", book, propfind, {"Depth": "1"})
            assert body2 == body
            times["propfind warm"].append(ms)
            status, body, ms = dav.call("REPORT", book, multiget, {"Depth": "1"})
            assert status == 207 and body.count(b"address-data>") == 1000, status
            times["multiget 500"].append(ms)
            web.call("PUT", "/api/contacts", json.dumps({"contacts": []}), {"Content-Type": "application/json"})
            status, body, ms = web.call("POST", "/api/contacts/import", exported, {"Content-Type": "text/vcard"})
            assert status == 200 and json.loads(body)["added"] == 5000, (status, body[:200])
            times["import"].append(ms)
        export = statistics.median(times["export"])
        print("5,000 contacts, %d rounds, medians:" % args.rounds)
        for k, v in times.items():
            m = statistics.median(v)
            print("  %-14s %8.1f ms   %5.2f x export" % (k, m, m / export))
    finally:
        try:
            harness.fixture("deluser", harness.SERVER.dir, address)
        finally:
            harness.SERVER.stop()


if __name__ == "__main__":
    main()
