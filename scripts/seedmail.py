#!/usr/bin/env python3
"""Fills a mailbox of the local mail stack with realistic, deterministic mail.

  seedmail.py <address> <password> [--root DIR] [--master] [--bulk N [--bulk-folder F]]

The set covers what the webmail has to cope with: HTML newsletters with remote
images, tracking pixels and tracked links; conversations spread over INBOX and
Sent (Message-ID / In-Reply-To / References); PDF and ZIP attachments and
inline cid: images; mailing-list mail with List-Id, List-Unsubscribe and
List-Unsubscribe-Post; bodies in utf-8, windows-1251, iso-8859-2 and koi8-r,
base64 and quoted-printable; RFC 2047 names and subjects; a message without a
Date; flagged, seen, answered and draft messages; Archive and Junk content;
Authentication-Results headers from the local mail host (mail.hostname of the
root's etc/config.toml) and a forged one from elsewhere.

Every message has a fixed Message-ID derived from the address, and one that is
already in its folder is not appended again, so re-running adds nothing.
--master logs in as the master user "webmail" with the root's master password
instead of the mailbox password. --bulk adds N plain generated messages (for
benchmarks), also only once.
"""

import argparse
import base64
import datetime as dt
import hashlib
import imaplib
import io
import quopri
import re
import ssl
import struct
import sys
import zipfile
import zlib

UTC = dt.timezone.utc


# ---------------------------------------------------------------- encoders

def b64_lines(data):
    s = base64.b64encode(data).decode()
    return "\n".join(s[i:i + 76] for i in range(0, len(s), 76))


def qp(text, charset):
    return quopri.encodestring(text.encode(charset)).decode("ascii")


def ew_b(text, charset="utf-8"):
    """RFC 2047 B-encoded words, split at character boundaries."""
    words, chunk = [], ""
    for ch in text:
        if len(base64.b64encode((chunk + ch).encode(charset))) > 40:
            words.append(chunk)
            chunk = ""
        chunk += ch
    words.append(chunk)
    return "\n ".join("=?%s?B?%s?=" % (charset, base64.b64encode(w.encode(charset)).decode())
                      for w in words if w)


def ew_q(text, charset):
    """RFC 2047 Q-encoded words."""
    def enc(ch):
        out = ""
        for b in ch.encode(charset):
            c = chr(b)
            if c == " ":
                out += "_"
            elif c.isascii() and (c.isalnum() or c in "!*+-/"):
                out += c
            else:
                out += "=%02X" % b
        return out
    words, chunk = [], ""
    for ch in text:
        if len(chunk) + len(enc(ch)) > 45:
            words.append(chunk)
            chunk = ""
        chunk += enc(ch)
    words.append(chunk)
    return "\n ".join("=?%s?Q?%s?=" % (charset, w) for w in words if w)


def rfc_date(d):
    return d.strftime("%a, %d %b %Y %H:%M:%S +0000")


# ---------------------------------------------------------------- binary samples

def sample_pdf(title, lines):
    """A small, valid one-page PDF."""
    text = "BT /F1 18 Tf 72 760 Td (%s) Tj ET\n" % title
    y = 720
    for line in lines:
        text += "BT /F1 11 Tf 72 %d Td (%s) Tj ET\n" % (y, line)
        y -= 18
    objs = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length %d >>\nstream\n%sendstream" % (len(text), text),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += ("%d 0 obj\n%s\nendobj\n" % (i, o)).encode("latin-1")
    xref = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)).encode()
    for off in offsets:
        out += ("%010d 00000 n \n" % off).encode()
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n"
            % (len(objs) + 1, xref)).encode()
    return out


def sample_zip(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in files:
            info = zipfile.ZipInfo(name, date_time=(2025, 10, 20, 9, 30, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, content)
    return buf.getvalue()


def sample_png(w, h, rgb_at):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + b"".join(bytes(rgb_at(x, y)) for x in range(w)) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------- the mail set

class Msg:
    def __init__(self, key, folder, when, raw, flags=()):
        self.key, self.folder, self.when, self.raw, self.flags = key, folder, when, raw, flags


def build_set(address, authserv):
    local, domain = address.split("@")
    me_name = local.split(".")[0].split("-")[0].capitalize() or "Me"
    me = "%s Example <%s>" % (me_name, address)
    tag = hashlib.sha256(address.encode()).hexdigest()[:10]
    bob = "Bob Martin <bob@%s>" % domain
    carol = "Carol Nguyen <carol@%s>" % domain
    msgs = []

    def mid(key):
        return "<%s.%s@seed.%s>" % (key, tag, domain)

    def t(day, hour, minute=0):
        return dt.datetime(2025, 11, 1, tzinfo=UTC) + dt.timedelta(days=day, hours=hour,
                                                                       minutes=minute)

    def ar(spf, dkim, dmarc, d, host=authserv):
        return ("Authentication-Results: %s;\n spf=%s smtp.mailfrom=%s;\n dkim=%s header.d=%s"
                " header.s=s1;\n dmarc=%s header.from=%s\n" % (host, spf, d, dkim, d, dmarc, d))

    def add(key, folder, when, headers, body, flags=(), date=True, extra_id=True):
        h = ""
        if date:
            h += "Date: %s\n" % rfc_date(when)
        h += headers
        if extra_id:
            h += "Message-ID: %s\n" % mid(key)
        raw = (h + "MIME-Version: 1.0\n" + body).replace("\r\n", "\n").replace("\n", "\r\n")
        msgs.append(Msg(key, folder, when, raw.encode("ascii"), flags))

    def plain_body(text, charset="utf-8"):
        return ("Content-Type: text/plain; charset=%s\nContent-Transfer-Encoding: "
                "quoted-printable\n\n%s" % (charset, qp(text, charset)))

    def alt(key, text, html, charset="utf-8"):
        b = "alt-%s-%s" % (key, tag)
        return ("Content-Type: multipart/alternative; boundary=\"%s\"\n\n"
                "--%s\nContent-Type: text/plain; charset=%s\nContent-Transfer-Encoding: "
                "quoted-printable\n\n%s\n--%s\nContent-Type: text/html; charset=%s\n"
                "Content-Transfer-Encoding: quoted-printable\n\n%s\n--%s--\n"
                % (b, b, charset, qp(text, charset), b, charset, qp(html, charset), b))

    # -- newsletters with remote images, pixels and tracked links
    add("news-shopnow", "INBOX", t(20, 7, 5),
        "From: ShopNow <news@shopnow.example>\nTo: %s\n"
        "Subject: =?utf-8?Q?Winter_sale_=E2=80=93_up_to_50=25_off?=\n"
        "List-Id: ShopNow weekly <weekly.shopnow.example>\n"
        "List-Unsubscribe: <https://shopnow.us5.list-manage.com/unsubscribe?u=8c1f&id=77aa&e=%s>,"
        " <mailto:unsubscribe@shopnow.example?subject=unsubscribe>\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"
        "Precedence: bulk\n%s" % (me, tag, ar("pass", "pass", "pass", "shopnow.example")),
        alt("news-shopnow",
            "Winter sale – up to 50% off\n\nBoots, coats and scarves: see them at "
            "https://shopnow.example/sale\n\nUnsubscribe: https://shopnow.example/u\n",
            "<!DOCTYPE html><html><head><style>.cta{background:#e4572e;color:#fff;padding:12px}"
            "</style></head><body style=\"margin:0;background:#f4f4f4\">"
            "<table width=\"600\" align=\"center\" cellpadding=\"0\" cellspacing=\"0\">"
            "<tr><td><img src=\"https://img.shopnow.example/banners/winter-2025.jpg\" "
            "width=\"600\" height=\"240\" alt=\"Winter sale\"></td></tr>"
            "<tr><td style=\"padding:24px;font-family:Arial\"><h1>Winter sale – up to 50%% off</h1>"
            "<p>Boots, coats and scarves for the cold months.</p>"
            "<p><img src=\"https://img.shopnow.example/p/boots-123.jpg\" width=\"180\" alt=\"Boots\">"
            "<img src=\"https://img.shopnow.example/p/coat-456.jpg\" width=\"180\" alt=\"Coat\"></p>"
            "<a class=\"cta\" href=\"https://shopnow.us5.list-manage.com/track/click?u=8c1f&id=1\">"
            "Shop the sale</a></td></tr>"
            "<tr><td style=\"font-size:11px;color:#888\">You receive this because you signed up."
            " <a href=\"https://shopnow.example/u?e=%s\">Unsubscribe</a></td></tr></table>"
            "<img src=\"https://shopnow.us5.list-manage.com/track/open.php?u=8c1f&id=77aa&e=%s\" "
            "width=\"1\" height=\"1\" alt=\"\"></body></html>" % (tag, tag)),
        flags=())

    add("news-brief", "INBOX", t(21, 6, 30),
        "From: The Morning Brief <brief@dailybrief.example>\nTo: %s\n"
        "Subject: Tuesday: markets, weather and a long read\n"
        "List-Id: <morning.dailybrief.example>\n"
        "List-Unsubscribe: <https://dailybrief.example/unsub/%s>\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n%s"
        % (me, tag, ar("pass", "pass", "pass", "dailybrief.example")),
        alt("news-brief",
            "Good morning.\n\nMarkets were calm; rain is expected in the afternoon.\n",
            "<html><body><h2>Good morning.</h2><p>Markets were calm; rain is expected in the "
            "afternoon.</p><p><a href=\"https://email.mg.dailybrief.example/c/eJx1kM\">Read the "
            "long read</a></p><img src=\"https://eotrx.substackcdn.com/open?token=eyJ1%s\" "
            "alt=\"\" width=\"1\" height=\"1\" style=\"border:0\">"
            "<img src=\"https://px.dailybrief.example/o.gif?r=%s\" width=\"1\" height=\"1\">"
            "<img src=\"https://px.dailybrief.example/s.gif\" style=\"display: none\">"
            "</body></html>" % (tag, tag)),
        flags=("\\Seen",))

    add("promo-sendgrid", "INBOX", t(22, 15, 12),
        "From: =?utf-8?B?VHJhdmVsIERlYWxzIOKciA==?= <deals@travel-deals.example>\nTo: %s\n"
        "Subject: =?utf-8?B?8J+MtCBMYXN0LW1pbnV0ZSB0cmlwcyB0byB0aGUgc3Vu?=\n"
        "List-Unsubscribe: <mailto:unsub-%s@travel-deals.example>\n%s"
        % (me, tag, ar("pass", "pass", "pass", "travel-deals.example")),
        alt("promo-sendgrid",
            "Last-minute trips to the sun. Lisbon from 89 EUR.\n",
            "<html><body><p>Last-minute trips to the sun.</p>"
            "<a href=\"https://u1234.ct.sendgrid.net/ls/click?upn=aGVsbG8\">"
            "<img src=\"https://cdn.travel-deals.example/lisbon.jpg\" width=\"560\"></a>"
            "<a href=\"https://u1234.ct.sendgrid.net/ls/click?upn=d29ybGQ\">Lisbon from 89 EUR</a>"
            "<img src=\"https://u1234.ct.sendgrid.net/wf/open?upn=%s\" width=\"1\" height=\"1\">"
            "<img src=\"https://www.google-analytics.com/collect?v=1&tid=UA-1&cid=%s&t=event\">"
            "</body></html>" % (tag, tag)))

    # -- a conversation across INBOX and Sent
    q3 = [mid("q3-1"), mid("q3-2"), mid("q3-3"), mid("q3-4")]
    add("q3-1", "INBOX", t(10, 9, 14),
        "From: %s\nTo: %s\nCc: %s\nSubject: Q3 planning offsite\n" % (bob, me, carol),
        plain_body("Hi %s,\n\nShall we hold the Q3 planning offsite on the 14th? I can book the "
                   "room at the lake house. Agenda draft to follow.\n\nBob\n" % me_name),
        flags=("\\Seen", "\\Answered"))
    add("q3-2", "Sent", t(10, 11, 2),
        "From: %s\nTo: %s\nCc: %s\nSubject: Re: Q3 planning offsite\nIn-Reply-To: %s\n"
        "References: %s\n" % (me, bob, carol, q3[0], q3[0]),
        plain_body("The 14th works for me. Please book it.\n\n%s\n\nOn Mon, Bob Martin wrote:\n"
                   "> Shall we hold the Q3 planning offsite on the 14th? I can book the\n"
                   "> room at the lake house. Agenda draft to follow.\n" % me_name),
        flags=("\\Seen",))
    add("q3-3", "INBOX", t(10, 14, 40),
        "From: %s\nTo: %s\nCc: %s\nSubject: Re: Q3 planning offsite\nIn-Reply-To: %s\n"
        "References: %s %s\n" % (bob, me, carol, q3[1], q3[0], q3[1]),
        plain_body("Booked. Agenda attached in the next mail.\n\n> The 14th works for me.\n"),
        flags=("\\Seen", "\\Flagged"))
    add("q3-4", "INBOX", t(11, 8, 3),
        "From: %s\nTo: %s, %s\nSubject: Re: Q3 planning offsite\nIn-Reply-To: %s\n"
        "References: %s %s %s\n" % (carol, bob, me, q3[2], q3[0], q3[1], q3[2]),
        plain_body("I'll bring the projector. Can we start at 10?\n\nCarol\n"))

    dinner = mid("dinner-1")
    add("dinner-1", "INBOX", t(15, 18, 20),
        "From: %s\nTo: %s\nSubject: Dinner on Friday?\n" % (carol, me),
        plain_body("Shall we try the new Georgian place on Friday at 8? 🍷\n"),
        flags=("\\Seen", "\\Answered"))
    add("dinner-2", "Sent", t(15, 19, 1),
        "From: %s\nTo: %s\nSubject: Re: Dinner on Friday?\nIn-Reply-To: %s\nReferences: %s\n"
        % (me, carol, dinner, dinner),
        plain_body("Yes! See you there.\n"), flags=("\\Seen",))

    # -- attachments and inline images
    pdf = sample_pdf("Invoice INV-2025-0142", ["Hosting plan Business, 12 months: 119.00 EUR",
                                                "VAT 21%: 24.99 EUR", "Total: 143.99 EUR"])
    b = "mix-invoice-" + tag
    add("invoice", "INBOX", t(18, 10, 0),
        "From: Billing <billing@hostingco.example>\nTo: %s\nSubject: Invoice INV-2025-0142\n%s"
        % (me, ar("pass", "pass", "pass", "hostingco.example")),
        "Content-Type: multipart/mixed; boundary=\"%s\"\n\n--%s\n%s\n--%s\n"
        "Content-Type: application/pdf; name=\"INV-2025-0142.pdf\"\n"
        "Content-Disposition: attachment; filename=\"INV-2025-0142.pdf\"\n"
        "Content-Transfer-Encoding: base64\n\n%s\n--%s--\n"
        % (b, b, plain_body("Dear customer,\n\nplease find your invoice attached.\n"), b,
           b64_lines(pdf), b),
        flags=("\\Flagged",))

    zbytes = sample_zip([("agenda.txt", "10:00 Welcome\n10:30 Review of Q2\n12:00 Lunch\n"),
                         ("budget.csv", "item,amount\nroom,450\ncatering,320\n"),
                         ("notes/readme.md", "# Offsite\nBring laptops.\n")])
    b = "mix-zip-" + tag
    add("zip", "INBOX", t(10, 16, 45),
        "From: %s\nTo: %s\nSubject: Offsite files\nIn-Reply-To: %s\nReferences: %s %s %s\n"
        % (bob, me, q3[2], q3[0], q3[1], q3[2]),
        "Content-Type: multipart/mixed; boundary=\"%s\"\n\n--%s\n%s\n--%s\n"
        "Content-Type: application/zip; name=\"offsite-files.zip\"\n"
        "Content-Disposition: attachment; filename=\"offsite-files.zip\"\n"
        "Content-Transfer-Encoding: base64\n\n%s\n--%s--\n"
        % (b, b, plain_body("Agenda and budget attached.\n"), b, b64_lines(zbytes), b),
        flags=("\\Seen",))

    png = sample_png(24, 16, lambda x, y: (30 + x * 9, 90 + y * 8, 200 - x * 4))
    cid = "lake-%s@seed.%s" % (tag, domain)
    ba, br = "alt-photo-" + tag, "rel-photo-" + tag
    add("photos", "INBOX", t(12, 20, 10),
        "From: %s\nTo: %s\nSubject: =?utf-8?Q?Photos_from_the_lake_=F0=9F=93=B7?=\n" % (carol, me),
        "Content-Type: multipart/alternative; boundary=\"%s\"\n\n--%s\n"
        "Content-Type: text/plain; charset=utf-8\n\nThe view from the terrace.\n\n--%s\n"
        "Content-Type: multipart/related; boundary=\"%s\"; type=\"text/html\"\n\n--%s\n"
        "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
        "%s\n--%s\nContent-Type: image/png; name=\"lake.png\"\nContent-ID: <%s>\n"
        "Content-Disposition: inline; filename=\"lake.png\"\nContent-Transfer-Encoding: base64\n\n"
        "%s\n--%s--\n\n--%s--\n"
        % (ba, ba, ba, br, br,
           qp("<html><body><p>The view from the terrace:</p><p><img src=\"cid:%s\" "
              "alt=\"lake\" width=\"240\" height=\"160\"></p><p>Carol</p></body></html>" % cid,
              "utf-8"),
           br, cid, b64_lines(png), br, ba))

    # -- mailing list with a thread
    rel = mid("list-1")
    list_headers = ("List-Id: Developers <dev.lists.example.org>\n"
                    "List-Post: <mailto:dev@lists.example.org>\n"
                    "List-Archive: <https://lists.example.org/archives/dev>\n"
                    "List-Unsubscribe: <mailto:dev-request@lists.example.org?subject=unsubscribe>,"
                    " <https://lists.example.org/options/dev>\nPrecedence: list\n"
                    "Sender: dev-bounces@lists.example.org\n")
    add("list-1", "INBOX", t(19, 13, 0),
        "From: Dana Kim <dana@project.example>\nTo: dev@lists.example.org\n"
        "Subject: [dev] Release 2.4.0 candidate\n" + list_headers,
        plain_body("Hi all,\n\nRC1 of 2.4.0 is tagged. Please test the migration path.\n\n"
                   "Dana\n"), flags=("\\Seen",))
    add("list-2", "INBOX", t(19, 17, 25),
        "From: Eli Novak <eli@company.example>\nTo: dev@lists.example.org\n"
        "Subject: Re: [dev] Release 2.4.0 candidate\nIn-Reply-To: %s\nReferences: %s\n%s"
        % (rel, rel, list_headers),
        plain_body("Migration from 2.3 worked here; one warning about the cache directory.\n"))

    # -- charsets
    ru_text = ("Добрый день!\n\nВо вложении отчёт за третий квартал. Выручка выросла на 12%, "
               "расходы остались на уровне прошлого года.\n\nС уважением,\nИван Петров\n")
    add("cp1251", "INBOX", t(16, 9, 45),
        "From: %s <ivan.petrov@torg.example>\nTo: %s\nSubject: %s\n"
        % (ew_b("Иван Петров", "windows-1251"), me, ew_b("Отчёт за третий квартал", "windows-1251")),
        "Content-Type: text/plain; charset=windows-1251\nContent-Transfer-Encoding: base64\n\n"
        "%s\n" % b64_lines(ru_text.replace("\n", "\r\n").encode("windows-1251")), flags=("\\Seen",))
    add("koi8r", "INBOX", t(17, 12, 5),
        "From: %s <olga@post.example>\nTo: %s\nSubject: %s\n"
        % (ew_q("Ольга Смирнова", "koi8-r"), me, ew_q("Встреча в понедельник", "koi8-r")),
        plain_body("Привет!\n\nВстречаемся в понедельник в 11:00 у главного входа. "
                   "Не забудь пропуск.\n\nОльга\n", "koi8-r"))
    add("latin2", "INBOX", t(17, 16, 30),
        "From: %s <lukasz@firma.example>\nTo: %s\nSubject: %s\n"
        % (ew_q("Łukasz Wójcik", "iso-8859-2"), me,
           ew_q("Zażółć gęślą jaźń: spotkanie w środę", "iso-8859-2")),
        alt("latin2", "Dzień dobry,\n\nspotkanie w środę o 14:00, sala źródło.\n\nŁukasz\n",
            "<p>Dzień dobry,</p><p>spotkanie w <b>środę</b> o 14:00, sala źródło.</p>"
            "<p>Łukasz</p>", "iso-8859-2"))
    add("utf8-b64", "INBOX", t(23, 8, 15),
        "From: %s <taro@kaisha.example>\nTo: %s\nSubject: %s\n"
        % (ew_b("田中 太郎"), me, ew_b("🎉 おめでとうございます / Congratulations")),
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n%s\n"
        % b64_lines("昇進おめでとうございます！🎉\nCongratulations on the promotion!\n"
                    "Grüße aus München, Ζήτω, مبروك\n".replace("\n", "\r\n").encode()))

    # -- no Date header
    add("no-date", "INBOX", t(5, 12),
        "From: Old Script <cron@legacy.example>\nTo: %s\nSubject: Nightly job finished\n" % me,
        plain_body("The nightly job finished with 0 errors.\n"), date=False, flags=("\\Seen",))

    # -- authenticity: a look-alike sender with failing results and a forged header
    add("phish", "Junk", t(21, 3, 33),
        "From: PayPal <service@paypa1-secure.example>\nReply-To: help@collect-desk.example\n"
        "To: %s\nSubject: Your account has been limited\n"
        "Authentication-Results: mx.paypa1-secure.example; spf=pass dkim=pass dmarc=pass "
        "header.d=paypal.com\n%s" % (me, ar("fail", "none", "fail", "paypa1-secure.example")),
        alt("phish", "We noticed unusual activity. Confirm your details within 24 hours.\n",
            "<html><body onload=\"track()\"><script>track()</script>"
            "<p>We noticed unusual activity. <a href=\"http://paypa1-secure.example/login\">"
            "Confirm your details</a> within 24 hours.</p>"
            "<img src=\"http://paypa1-secure.example/p.gif\" width=\"1\" height=\"1\">"
            "</body></html>"))
    add("spam-prize", "Junk", t(22, 2, 2),
        "From: =?utf-8?Q?Prize_Center?= <win@prize-center.example>\nTo: %s\n"
        "Subject: =?utf-8?Q?=E2=98=85_You_have_won_=E2=98=85?=\n" % me,
        alt("spam-prize", "Claim your prize now.\n",
            "<html><body><p style=\"font-size:28px\">Claim your prize now!</p>"
            "<img src=\"https://click.prize-center.example/o/%s.png\" "
            "style=\"width:1px;height:1px\"></body></html>" % tag))
    add("github", "INBOX", t(23, 11, 48),
        "From: Code Host <notifications@code.example>\nTo: %s\n"
        "Subject: Re: [acme/widgets] Fix date parsing (PR #42)\n"
        "List-Id: acme/widgets <widgets.acme.code.example>\n"
        "List-Unsubscribe: <mailto:unsub+42@reply.code.example>, "
        "<https://code.example/notifications/unsubscribe/42>\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n%s"
        % (me, ar("pass", "pass", "pass", "code.example")),
        plain_body("@%s approved these changes.\n\nLooks good; merging after CI.\n" % me_name))
    add("social", "INBOX", t(22, 19, 5),
        "From: Friendly Network <notify@friendly.example>\nTo: %s\n"
        "Subject: Carol Nguyen tagged you in a photo\n"
        "List-Unsubscribe: <https://friendly.example/settings/email>\n%s"
        % (me, ar("pass", "pass", "pass", "friendly.example")),
        alt("social", "Carol Nguyen tagged you in a photo.\n",
            "<html><body><p><img src=\"https://cdn.friendly.example/avatars/carol.jpg\" "
            "width=\"48\" height=\"48\"> Carol Nguyen tagged you in a photo.</p>"
            "<a href=\"https://track.hubspot.com/__ptq.gif?a=1\">See photo</a></body></html>"),
        flags=("\\Seen",))
    add("receipt-request", "INBOX", t(24, 9, 30),
        "From: %s\nTo: %s\nSubject: Contract draft, please confirm receipt\n"
        "Disposition-Notification-To: %s\n" % (bob, me, bob),
        plain_body("Please confirm you got the contract draft.\n\nBob\n"))
    add("statement", "INBOX", t(24, 7, 0),
        "From: Nordbank <statements@nordbank.example>\nTo: %s\nSubject: Your November statement\n%s"
        % (me, ar("pass", "pass", "pass", "nordbank.example")),
        "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n%s"
        % qp("<html><head><title>Statement</title><style>td{padding:4px}</style></head><body>"
             "<h3>Your November statement is ready</h3><table border=\"1\"><tr><td>Opening"
             "</td><td>1 204.50 €</td></tr><tr><td>Closing</td><td>1 388.10 €</td></tr></table>"
             "<form action=\"https://nordbank.example/login\"><input name=\"pin\"></form>"
             "<iframe src=\"https://nordbank.example/frame\"></iframe>"
             "<a href=\"javascript:alert(1)\">details</a></body></html>", "utf-8"))

    # -- Archive, Sent, Drafts
    add("welcome", "Archive", t(0, 8, 0),
        "From: Postmaster <postmaster@%s>\nTo: %s\nSubject: Welcome to your new mailbox\n"
        % (domain, me), plain_body("Your mailbox is ready. Happy mailing!\n"),
        flags=("\\Seen",))
    add("order", "Archive", t(3, 14, 22),
        "From: Bakery Online <orders@bakery.example>\nTo: %s\nSubject: Receipt for order #1042\n%s"
        % (me, ar("pass", "pass", "pass", "bakery.example")),
        plain_body("2 x sourdough, 1 x cinnamon roll. Total 11.40 EUR.\n"), flags=("\\Seen",))
    add("sent-bakery", "Sent", t(4, 9, 12),
        "From: %s\nTo: Bakery Online <hello@bakery.example>\nSubject: Gluten-free options?\n"
        % me, plain_body("Hello, do you bake gluten-free bread on Saturdays?\n"),
        flags=("\\Seen",))
    add("draft", "Drafts", t(24, 21, 0),
        "From: %s\nTo: %s\nSubject: Notes for the offsite\n" % (me, bob),
        plain_body("- review Q2 numbers\n- hiring plan\n- "), flags=("\\Seen", "\\Draft"))
    return msgs


def bulk_set(address, n):
    local, domain = address.split("@")
    tag = hashlib.sha256(address.encode()).hexdigest()[:10]
    senders = ["Ann Lee <ann@alpha.example>", "Ben Ode <ben@beta.example>",
               "Chen Wu <chen@gamma.example>", "Dora Fey <dora@delta.example>"]
    words = ("report update meeting invoice travel budget review draft photo plan release "
             "question answer schedule contract").split()
    out = []
    for i in range(n):
        when = dt.datetime(2024, 1, 1, tzinfo=UTC) + dt.timedelta(minutes=37 * i)
        subj = "%s %s #%d" % (words[i % len(words)].capitalize(), words[(i * 7) % len(words)], i)
        body = " ".join(words[(i + k) % len(words)] for k in range(60)) + "\n"
        raw = ("Date: %s\nFrom: %s\nTo: <%s>\nSubject: %s\nMessage-ID: <bulk-%d.%s@seed.%s>\n"
               "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n%s"
               % (rfc_date(when), senders[i % len(senders)], address, subj, i, tag, domain, body))
        out.append(Msg("bulk-%d" % i, None, when, raw.replace("\n", "\r\n").encode(),
                       ("\\Seen",) if i % 3 else ()))
    return out


# ---------------------------------------------------------------- IMAP

def read_config_hostname(root):
    try:
        with open(root + "/etc/config.toml", encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    section = None
    for line in text.splitlines():
        s = line.strip()
        m = re.match(r"^\[([^\]]+)\]$", s)
        if m:
            section = m.group(1).strip()
            continue
        m = re.match(r'^hostname\s*=\s*"([^"]*)"', s)
        if m and section == "mail":
            return m.group(1)
    return None


def connect(args):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    c = imaplib.IMAP4(args.host, args.port, timeout=30)
    c.starttls(ssl_context=ctx)
    if args.master:
        with open(args.root + "/etc/webmail-master.pass") as f:
            master = f.read().strip()
        resp = ("%s\0webmail\0%s" % (args.address, master)).encode()
        c.authenticate("PLAIN", lambda _: resp)
    else:
        c.login(args.address, args.password)
    return c


def existing_ids(c, folder):
    typ, _ = c.select(imaplib_quote(folder))
    if typ != "OK":
        raise RuntimeError("cannot select " + folder)
    typ, data = c.uid("FETCH", "1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
    ids = set()
    for item in data or []:
        if isinstance(item, tuple):
            m = re.search(rb"<[^>]+>", item[1])
            if m:
                ids.add(m.group(0).decode())
    return ids


def imaplib_quote(name):
    return '"%s"' % name.replace("\\", "\\\\").replace('"', '\\"')


def seed(c, msgs):
    typ, lines = c.list('""', "*")
    have = set()
    for line in lines or []:
        m = re.match(rb'\(([^)]*)\) "[^"]*" "?([^"]*)"?$', line)
        if m:
            have.add(m.group(2).decode())
    added = 0
    for folder in sorted({m.folder for m in msgs}):
        if folder not in have:
            c.create(imaplib_quote(folder))
            c.subscribe(imaplib_quote(folder))
        ids = existing_ids(c, folder)
        todo = [m for m in msgs if m.folder == folder and
                re.search(rb"Message-ID: (<[^>]+>)", m.raw).group(1).decode() not in ids]
        for i in range(0, len(todo), 200):
            multiappend(c, folder, todo[i:i + 200])
        added += len(todo)
    return added


def multiappend(c, folder, batch):
    """One APPEND of many messages (MULTIAPPEND with LITERAL+): one round trip
    and one transaction per batch instead of one per message."""
    tag = c._new_tag()
    out = [tag + b" APPEND " + imaplib_quote(folder).encode()]
    for m in batch:
        flags = " (%s)" % " ".join(m.flags) if m.flags else ""
        out.append(("%s %s {%d+}\r\n" % (flags, imaplib.Time2Internaldate(m.when),
                                           len(m.raw))).encode() + m.raw)
    c.send(b"".join(out) + b"\r\n")
    while True:
        line = c.readline()
        if not line:
            raise RuntimeError("connection closed during APPEND")
        if line.startswith(tag + b" "):
            if not line[len(tag) + 1:].startswith(b"OK"):
                raise RuntimeError("APPEND to %s failed: %r" % (folder, line))
            return


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("address")
    p.add_argument("password", nargs="?", default="")
    p.add_argument("--root", default="/var/lib/vexlo-test",
                   help="host-suite root: mail.hostname and the master password")
    p.add_argument("--authserv-id", help="name in the local Authentication-Results headers "
                   "(default: mail.hostname of the root)")
    p.add_argument("--master", action="store_true", help="log in as the master user")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=143)
    p.add_argument("--bulk", type=int, default=0, help="also add N generated messages")
    p.add_argument("--bulk-folder", default="INBOX")
    args = p.parse_args()
    args.address = args.address.strip().lower()
    if "@" not in args.address:
        p.error("address needs a domain")
    if not args.master and not args.password:
        p.error("give the password, or --master")
    authserv = args.authserv_id or read_config_hostname(args.root) or "mail.vexlo.test"

    msgs = build_set(args.address, authserv)
    for m in bulk_set(args.address, args.bulk):
        m.folder = args.bulk_folder
        msgs.append(m)
    c = connect(args)
    try:
        added = seed(c, msgs)
    finally:
        try:
            c.logout()
        except (imaplib.IMAP4.error, OSError):
            pass
    print("%s: %d messages added, %d already there" % (args.address, added, len(msgs) - added))


if __name__ == "__main__":
    try:
        main()
    except (imaplib.IMAP4.error, OSError, RuntimeError) as e:
        print("seedmail: %s" % e, file=sys.stderr)
        sys.exit(1)
