/*
 * Unit tests for the summary builders: each test writes a FETCH reply the way an IMAP server
 * would, decodes it with the real response parser and FETCH decoder, then checks
 * headerFromEnvelope, firstTextPart and applyBodySections against it. Literals and BODYSTRUCTURE
 * strings are built by hand, so the part numbers and sections in each reply must match its
 * structure. Nothing touches a connection; every helper is pure.
 */
#include "internal/webmail/read/messages.hpp"

#include <gtest/gtest.h>

#include <span>

namespace wm::webmail {
namespace {

// One FETCH reply as the server sends it, decoded (buf must outlive it).
imap::FetchedMessage fetched(std::string& buf) {
  // One parser serves every reply in the test binary; each call parses exactly one complete
  // response.
  static imap::ResponseParser parser;
  imap::Response r;
  std::size_t used = 0;
  auto res = parser.parse(std::span<char>(buf.data(), buf.size()), r, used);
  EXPECT_EQ(res, imap::ResponseParser::Result::done) << parser.error().text;
  // A decode failure is reported but an empty message is still returned, so the test goes on and
  // shows every mismatch it causes.
  auto m = imap::decodeFetch(r);
  EXPECT_TRUE(m) << (m ? "" : m.error().text);
  return m ? std::move(*m) : imap::FetchedMessage{};
}

// Builds an IMAP literal: the byte count in braces, CRLF, then the bytes. The count is taken from
// size(), so multi-byte UTF-8 text is counted correctly.
std::string lit(std::string_view s) { return "{" + std::to_string(s.size()) + "}\r\n" + std::string(s); }

// Envelope order: date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to, message-id. The
// to list holds an address without a host and an address that is all NIL.
const char* kEnvelope =
    "ENVELOPE (\"Tue, 01 Jul 2003 10:52:37 +0200\" \"=?utf-8?q?Caf=C3=A9?= news\" "
    "((\"Ann Example\" NIL \"news\" \"shop.test\")) NIL NIL "
    "((NIL NIL \"bob\" \"x.test\")(NIL NIL \"undisclosed\" NIL)(NIL NIL NIL NIL)) NIL NIL "
    "\"<root@x.test> <mid@x.test>\" \"<self@x.test>\")";

TEST(HeaderFromEnvelope, Fields) {
  // The lower-case \flagged still sets Flagged, so flag names are compared without regard to case;
  // $Junk and lbl99 must not turn into labels.
  std::string buf = std::string("* 3 FETCH (UID 42 FLAGS (\\Seen \\flagged $Junk Lbl0123456789 lbl99 Lbl_b) ") +
                    kEnvelope + " INTERNALDATE \"02-Jul-2003 00:00:00 +0000\")\r\n";
  auto h = headerFromEnvelope(fetched(buf));
  EXPECT_EQ(h.UID, 42u);
  EXPECT_EQ(h.Subject, "Café news");
  ASSERT_EQ(h.From.size(), 1u);
  EXPECT_EQ(h.From[0].Name, "Ann Example");
  EXPECT_EQ(h.From[0].Addr, "news@shop.test");
  ASSERT_EQ(h.To.size(), 3u);
  EXPECT_EQ(h.To[0].Addr, "bob@x.test");
  // An address whose host is NIL is kept as the bare mailbox name, and the all-NIL address still
  // counts toward the three entries.
  EXPECT_EQ(h.To[1].Addr, "undisclosed");
  EXPECT_EQ(h.Date, 1057049557);
  EXPECT_TRUE(h.Seen);
  EXPECT_TRUE(h.Flagged);
  EXPECT_EQ(h.Labels, (std::vector<std::string>{"Lbl0123456789", "Lbl_b"}));
  // Angle brackets are removed here, while References keeps them (see the preview test below).
  EXPECT_EQ(h.MessageID, "self@x.test");
  EXPECT_EQ(h.InReplyTo, "root@x.test mid@x.test");
  EXPECT_FALSE(h.HasAttachments);
}

TEST(HeaderFromEnvelope, ArrivalDateWhenDateMissingOrBroken) {
  for (const char* date : {"NIL", "\"\"", "\"not a date\""}) {
    SCOPED_TRACE(date);
    std::string buf = std::string("* 1 FETCH (UID 1 FLAGS () ENVELOPE (") + date +
                      " NIL NIL NIL NIL NIL NIL NIL NIL NIL) INTERNALDATE \"02-Jul-2003 00:00:00 +0000\")\r\n";
    // In each of the three cases the INTERNALDATE, at midnight UTC, is used.
    EXPECT_EQ(headerFromEnvelope(fetched(buf)).Date, 1057104000);
  }
  std::string none = "* 1 FETCH (UID 1 FLAGS ())\r\n";
  // With neither a Date nor an INTERNALDATE, Date stays 0.
  EXPECT_EQ(headerFromEnvelope(fetched(none)).Date, 0);
}

// mixed { alternative { plain (base64, windows-1251), html (quoted-printable) }, pdf }. The
// upper-case CHARSET key and the capitalised Attachment disposition check that both are matched
// without regard to case.
const char* kAlternativeInMixed =
    "BODYSTRUCTURE (((\"text\" \"plain\" (\"CHARSET\" \"windows-1251\") NIL NIL \"base64\" 12 1 NIL NIL NIL NIL)"
    "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 40 1 NIL NIL NIL NIL) \"alternative\" "
    "(\"boundary\" \"b2\") NIL NIL NIL)"
    "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 100 NIL (\"Attachment\" (\"filename\" "
    "\"a.pdf\")) NIL NIL) \"mixed\" (\"boundary\" \"b1\") NIL NIL NIL)";

TEST(FirstTextPart, Choice) {
  std::string a = std::string("* 1 FETCH (UID 1 ") + kAlternativeInMixed + ")\r\n";
  auto m = fetched(a);
  ASSERT_TRUE(m.body);
  auto p = firstTextPart(*m.body);
  // The plain part wins over the html part that follows it, even though both sit inside the same
  // alternative.
  EXPECT_EQ(p.number, "1.1");
  EXPECT_EQ(p.encoding, "base64");
  EXPECT_EQ(p.charset, "windows-1251");
  EXPECT_FALSE(p.html);
  EXPECT_TRUE(headerFromEnvelope(m).HasAttachments);

  std::string htmlOnly =
      "* 1 FETCH (UID 1 BODYSTRUCTURE (\"TEXT\" \"HTML\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL))\r\n";
  auto h = firstTextPart(*fetched(htmlOnly).body);
  // A body that is not multipart is numbered 1.
  EXPECT_EQ(h.number, "1");
  EXPECT_TRUE(h.html);

  // message/rfc822 is not entered; nothing textual gives part 1 as plain text.
  std::string attached =
      "* 1 FETCH (UID 1 BODYSTRUCTURE ((\"image\" \"png\" NIL NIL NIL \"base64\" 10 NIL NIL NIL NIL)"
      "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 50 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
      "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1) 4) \"mixed\" (\"boundary\" \"b\") NIL NIL NIL))\r\n";
  auto f = firstTextPart(*fetched(attached).body);
  // Part 1 here is a base64 PNG, but the fallback gives an empty encoding and charset, so it would
  // be read as raw text.
  EXPECT_EQ(f.number, "1");
  EXPECT_EQ(f.encoding, "");
  EXPECT_EQ(f.charset, "");
  EXPECT_FALSE(f.html);
}

TEST(ApplyBodySections, PreviewReferencesCategory) {
  const std::string headers =
      "References: <a@x.test>\r\n <b@x.test>\r\nList-Unsubscribe: <https://u.test/>\r\n\r\n";
  // Section 1 holds the alternative's raw MIME text, boundary and all. The snippet must come from
  // section 1.1, the chosen part, and not from section 1.
  std::string buf = std::string("* 1 FETCH (UID 9 FLAGS () ") + kEnvelope + " " + kAlternativeInMixed +
                    " BODY[1]<0> " + lit("--b2\r\nmultipart noise") + " BODY[1.1]<0> " +
                    lit("z/Do4uXy\r\nIOzo8A==") +
                    " BODY[HEADER.FIELDS (REFERENCES LIST-ID LIST-UNSUBSCRIBE PRECEDENCE AUTO-SUBMITTED)] " +
                    lit(headers) + ")\r\n";
  auto m = fetched(buf);
  auto h = headerFromEnvelope(m);
  applyBodySections(h, m, firstTextPart(*m.body));
  // The expected text is the base64 literal after decoding and conversion from windows-1251.
  EXPECT_EQ(h.Snippet, "Привет мир");
  // The folded continuation line (CRLF and a space) is unfolded, and the two ids are joined by one
  // space.
  EXPECT_EQ(h.References, "<a@x.test> <b@x.test>");
  EXPECT_EQ(h.Category, "promotions");  // unsubscribe + "news" local part
}

// The fetched sections are 1 and an empty 1.1; the chosen part 2 was not fetched.
TEST(ApplyBodySections, FallsBackOnSectionOne) {
  // The chosen part (1.2, HTML) was not fetched: section 1 is read with its
  // encoding, charset and HTML flag.
  std::string buf =
      "* 1 FETCH (UID 2 BODYSTRUCTURE ((\"image\" \"gif\" NIL NIL NIL \"base64\" 10 NIL NIL NIL NIL)"
      "(\"text\" \"html\" NIL NIL NIL \"quoted-printable\" 10 1 NIL NIL NIL NIL) \"mixed\" NIL NIL NIL NIL) "
      "BODY[1]<0> " + lit("<b>bo=\r\nld</b> &amp; more") + " BODY[1.1]<0> \"\")\r\n";
  auto m = fetched(buf);
  messageHeader h = headerFromEnvelope(m);
  auto p = firstTextPart(*m.body);
  EXPECT_EQ(p.number, "2");
  applyBodySections(h, m, p);
  // The soft line break "=\r\n" joins "bo" and "ld", the tags are removed and &amp; is decoded.
  EXPECT_EQ(h.Snippet, "bold & more");
  // No header-fields section was fetched, so no category is derived.
  EXPECT_EQ(h.Category, "");
}

TEST(ApplyBodySections, TextNestedBelowFetchedSections) {
  // mixed { related { alternative { plain, html }, image }, attachment }:
  // the plain part is 1.1.1 and is cut out of section 1.1 (or of section 1
  // when 1.1 is missing); section 1 itself is never shown raw.
  const std::string structure =
      "BODYSTRUCTURE ((((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 20 1 NIL NIL NIL NIL)"
      "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 30 1 NIL NIL NIL NIL) "
      "\"alternative\" (\"boundary\" \"alt\") NIL NIL NIL)"
      "(\"image\" \"png\" NIL \"<i1>\" NIL \"base64\" 10 NIL NIL NIL NIL) \"related\" (\"boundary\" \"rel\") NIL NIL NIL)"
      "(\"application\" \"pdf\" NIL NIL NIL \"base64\" 10 NIL (\"attachment\" (\"filename\" \"a.pdf\")) NIL NIL) "
      "\"mixed\" (\"boundary\" \"mix\") NIL NIL NIL)";
  // alt is the body of the alternative (section 1.1); rel wraps it in the related part, so it is
  // section 1.
  const std::string alt =
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Caf=C3=A9 at noon?\r\n--alt\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--alt--\r\n";
  const std::string rel = "--rel\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n" + alt +
                          "--rel\r\nContent-Type: image/png\r\n\r\niVBORw0KGgo=\r\n--rel--\r\n";
  struct Case {
    const char* name;
    std::string sections;
    const char* want;
  } cases[] = {
      {"both sections", " BODY[1]<0> " + lit(rel) + " BODY[1.1]<0> " + lit(alt), "Café at noon?"},
      {"only section 1", " BODY[1]<0> " + lit(rel), "Café at noon?"},
      // Cut inside the nested part's headers: nothing sensible to show.
      {"truncated headers", " BODY[1]<0> " + lit(rel.substr(0, 80)), ""},
      // Cut inside the text: the start of the text is shown.
      {"truncated text", " BODY[1]<0> " + lit(rel.substr(0, rel.find("noon"))), "Café at"},
  };
  for (auto& c : cases) {
    std::string buf = "* 1 FETCH (UID 3 " + structure + c.sections + ")\r\n";
    auto m = fetched(buf);
    messageHeader h = headerFromEnvelope(m);
    auto p = firstTextPart(*m.body);
    EXPECT_EQ(p.number, "1.1.1") << c.name;
    applyBodySections(h, m, p);
    EXPECT_EQ(h.Snippet, c.want) << c.name;
  }
}

}  // namespace
}  // namespace wm::webmail
