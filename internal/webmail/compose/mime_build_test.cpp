/*
 * Tests for the compose message builder: requests are built with buildMIME and the bytes are
 * checked against a golden file, for header order and values, for the part tree chosen, for line
 * lengths and folding, and for refused line breaks and attachments. Run-to-run values (date,
 * Message-Id, Content-IDs, boundaries) are either replaced with normalise before comparing or
 * matched by regular expressions. extractInlineImages is checked against a table and against a
 * plain RE2 search over random inputs, and htmlToText against a table of inputs and outputs. The
 * last tests feed built messages to mime::parseMessage and expect the request's addresses, text,
 * images and attachments back.
 */
#include "internal/webmail/compose/mime_build.hpp"

#include "internal/base/json.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/mime/message.hpp"

#include <re2/re2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

namespace wm::compose {
namespace {

std::string b64(std::string_view s) { return crypto::base64Encode(s); }

// Replaces what changes from run to run (date, ids, boundaries) by numbered
// placeholders, in order of first appearance.
std::string normalise(const std::string& msg) {
  // Date runs to the CR that ends its field, because "[^\r]*" stops there, so any day and zone
  // format collapses to the same placeholder.
  std::string s = std::regex_replace(msg, std::regex("Date: [^\r]*"), "Date: DATE");
  // Keyed by the matched text, so a boundary used in its declaration, its delimiters and its
  // closing "--" line maps to one placeholder. The map is shared by all three passes below.
  std::map<std::string, std::string> names;
  auto replaceAll = [&](const std::regex& re, const std::string& prefix) {
    std::string out;
    auto begin = std::sregex_iterator(s.begin(), s.end(), re);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      out.append(s, last, static_cast<size_t>(m.position()) - last);
      // emplace leaves an existing entry alone, so a repeated value gets the placeholder it was
      // given on first appearance.
      auto [pos, fresh] = names.emplace(m.str(), "");
      if (fresh) {
        size_t n = 0;
        // Counts the placeholders already given under this prefix. The fresh entry still holds "",
        // which does not start with the prefix, so the first boundary becomes BOUNDARY0 and the
        // second BOUNDARY1. Other prefixes are not counted, so MSGID and CID also start at 0.
        for (const auto& [k, v] : names) n += v.rfind(prefix, 0) == 0 ? 1 : 0;
        // The Message-Id and Content-ID patterns consume the '@', so it is put back after the
        // number.
        pos->second = prefix + std::to_string(n) + (m.str().back() == '@' ? "@" : "");
      }
      out += pos->second;
      last = static_cast<size_t>(m.position() + m.length());
    }
    // Appends the tail after the last match, or the whole text when nothing matched.
    out.append(s, last);
    s = out;
  };
  replaceAll(std::regex("=_[0-9a-f]{32}"), "BOUNDARY");
  // Must run before the CID pass: a 32-hex Message-Id followed by '@' also contains a 24-hex run
  // followed by '@' and would otherwise become a CID placeholder.
  replaceAll(std::regex("[0-9a-f]{32}@"), "MSGID");
  replaceAll(std::regex("[0-9a-f]{24}@"), "CID");
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The explicit length 8 keeps the leading bytes exactly. Together with the 300 \x01 bytes, the
// image data contains CR, LF and bytes outside ASCII.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01') + "end";
const std::string kGIF = "GIF89a" + std::string(100, '\x7f');

outgoing sampleMessage() {
  outgoing o;
  o.From = "Ignored <ignored@example.org>";
  // The blank "  " entry sits between two real recipients, so the golden file shows how an empty
  // entry in the list is handled.
  o.To = {"Bob Smith <bob@example.org>", "  ", "Jürgen Müller <jm@example.de>"};
  o.Cc = {"carol@example.net"};
  o.Bcc = {"hidden@example.com"};
  o.Subject = "Grüße aus Köln";
  o.HTML = "<img src=\"data:image/png;base64," + b64(kPNG) +
           "\" alt=\"chart\"><p>Hello <b>Bob</b>,<br>see the chart above.</p><p>Cheers &amp; bye</p>";
  o.InReplyTo = "<parent@example.org>";
  o.References = "<root@example.org> <parent@example.org>";
  o.ReadReceipt = true;
  // A quoted name makes the golden file record how the filename parameter is quoted.
  o.Attachments = {{"report \"final\".txt", "text/plain", b64("attached text\n")}};
  return o;
}

TEST(BuildMIME, WireFormMatchesGoldenFile) {
  auto msg = buildMIME("alice@example.org", "Alice Example", sampleMessage());
  ASSERT_TRUE(msg) << msg.error().text;
  const std::string got = normalise(*msg);
  const std::string path = std::string(WM_COMPOSE_TESTDATA) + "/mixed_related.eml";
  // With WM_UPDATE_GOLDEN set, the file is rewritten from this run and the comparison below then
  // passes trivially.
  if (std::getenv("WM_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
  }
  EXPECT_EQ(got, readFile(path));
}

TEST(BuildMIME, HeaderOrderAndValues) {
  auto msg = buildMIME("alice@example.org", "", sampleMessage());
  ASSERT_TRUE(msg);
  // Cuts at the blank line that ends the header; the +2 keeps the CRLF of the last field.
  const std::string head = msg->substr(0, msg->find("\r\n\r\n") + 2);
  std::vector<std::string> names;
  std::istringstream in(head);
  // getline splits on LF only, so each line keeps its CR. Lines starting with space or tab
  // continue a folded field and carry no name.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
  }
  // Content-Type and Mime-Version come first, then the other fields in the reverse of the order
  // buildMIMEHeader sets them.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Mime-Version", "Disposition-Notification-To",
                                             "References", "In-Reply-To", "User-Agent", "Message-Id",
                                             "Subject", "Cc", "To", "From", "Date"}));
  // With an empty display name, From is the bare address in angle brackets.
  EXPECT_NE(head.find("\r\nFrom: <alice@example.org>\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nDisposition-Notification-To: <alice@example.org>\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nUser-Agent: Kestrune Webmail 1.0\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nMime-Version: 1.0\r\n"), std::string::npos);
  // The Message-Id is 32 hex digits at the domain of the sender address.
  EXPECT_TRUE(std::regex_search(head, std::regex("\r\nMessage-Id: <[0-9a-f]{32}@example\\.org>\r\n")));
  EXPECT_TRUE(std::regex_search(
      head, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|"
                       "Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n")));
  // Searches the whole message, not just the header: Bcc appears nowhere in it.
  EXPECT_EQ(msg->find("hidden@example.com"), std::string::npos);
}

TEST(BuildMIME, OptionalFieldsLeftOut) {
  outgoing o;
  o.To = {"", "  "};
  o.Cc = {" "};
  // Not "b@x.org": the Message-ID (hex digits "@" the sender's domain)
  // ends in "b@x.org" one time in sixteen.
  o.Bcc = {"hidden-bcc@x.org"};
  o.Text = "hi";
  auto msg = buildMIME("me@x.org", "", o);
  ASSERT_TRUE(msg);
  const std::string head = msg->substr(0, msg->find("\r\n\r\n") + 2);
  // To and Cc hold only blank entries, so both fields are left out entirely. The optional fields
  // were never set.
  for (const char* f : {"\r\nTo:", "\r\nCc:", "\r\nIn-Reply-To:", "\r\nReferences:", "\r\nDisposition-Notification-To:",
                        "hidden-bcc@x.org"}) {
    EXPECT_EQ(head.find(f), std::string::npos) << f;
  }
  // The Subject field is written even when it is empty.
  EXPECT_NE(head.find("\r\nSubject: \r\n"), std::string::npos);
}

// Top-level media type for each combination of attachments and images.
TEST(BuildMIME, TreeShapes) {
  const std::string img = "<img src=\"data:image/gif;base64," + b64(kGIF) + "\">";
  struct Case {
    std::string text, html;
    bool attach;
    std::string top;
    std::vector<std::string> order;  // media types of the parts in order of appearance
  } cases[] = {
      {"t", "", false, "multipart/alternative", {"text/plain"}},
      {"", "<p>h</p>", false, "multipart/alternative", {"text/plain", "text/html"}},
      {"t", "<p>h</p>" + img, false, "multipart/related; type=\"multipart/alternative\"",
       {"multipart/alternative", "text/plain", "text/html", "image/gif"}},
      {"t", "<p>h</p>", true, "multipart/mixed",
       {"multipart/alternative", "text/plain", "text/html", "application/octet-stream"}},
      {"t", img, true, "multipart/mixed",
       {"multipart/related; type=\"multipart/alternative\"", "multipart/alternative", "text/plain", "text/html",
        "image/gif", "application/octet-stream"}},
      {"", "", false, "multipart/alternative", {}},
  };
  for (const auto& c : cases) {
    outgoing o;
    o.Text = c.text;
    o.HTML = c.html;
    // An empty MIME here is expected to come out as application/octet-stream in the order lists
    // above.
    if (c.attach) o.Attachments = {{"a.bin", "", b64("xyz")}};
    auto msg = buildMIME("me@x.org", "", o);
    ASSERT_TRUE(msg);
    // rfind with position 0 is a starts-with test: the message begins with the top-level
    // Content-Type. The ";" requires a parameter (the boundary) to follow the media type.
    EXPECT_EQ(msg->rfind("Content-Type: " + c.top + ";", 0), 0u) << *msg;
    std::vector<std::string> types;
    // Only Content-Type fields after a CRLF are matched, so the top-level one at offset 0 is
    // skipped and the lists above name inner parts only.
    std::regex re("\r\nContent-Type: ([^;\r]*(; type=\"multipart/alternative\")?)");
    for (auto it = std::sregex_iterator(msg->begin(), msg->end(), re); it != std::sregex_iterator(); ++it) {
      types.push_back((*it)[1]);
    }
    EXPECT_EQ(types, c.order) << *msg;
    // Every multipart is closed.
    EXPECT_EQ(msg->substr(msg->size() - 2), "\r\n");
    std::regex boundary("boundary=\"(=_[0-9a-f]{32})\"");
    for (auto it = std::sregex_iterator(msg->begin(), msg->end(), boundary); it != std::sregex_iterator(); ++it) {
      // Each declared boundary must have its closing delimiter somewhere in the message.
      EXPECT_NE(msg->find("\r\n--" + (*it)[1].str() + "--\r\n"), std::string::npos);
    }
  }
}

TEST(BuildMIME, LineBreakInjectionRefused) {
  struct Case {
    const char* what;
    outgoing o;
  };
  std::vector<Case> cases;
  cases.push_back({"InReplyTo", {}});
  // InReplyTo and References are written as given, so a line break in them must fail the build
  // with an error mentioning "line break".
  cases.back().o.InReplyTo = "<a@x>\r\nBcc: victim@example.org";
  cases.push_back({"References", {}});
  cases.back().o.References = "<a@x>\nX-Evil: 1";
  cases.push_back({"unparsable To", {}});
  cases.back().o.To = {"\"Bob\r\nBcc: victim@example.org\" <b@x.org>"};
  cases.push_back({"unparsable Cc", {}});
  cases.back().o.Cc = {"x\rX-Evil: 1"};
  for (auto& c : cases) {
    c.o.Text = "body";
    auto msg = buildMIME("me@x.org", "", c.o);
    EXPECT_FALSE(msg) << c.what;
    if (!msg) EXPECT_NE(msg.error().text.find("line break"), std::string::npos);
  }
  // Subject and display names are encoded instead: no line of their own.
  outgoing o;
  o.Subject = "hi\r\nBcc: victim@example.org";
  // The display name is already an encoded word whose text contains CR LF; the check below
  // requires that no raw line break reaches the message.
  o.To = {"=?utf-8?q?Bob=0D=0ABcc:_victim@example.org?= <b@x.org>"};
  o.Text = "body";
  auto msg = buildMIME("me@x.org", "Me\r\nX-Evil: 1", o);
  ASSERT_TRUE(msg);
  for (const char* bad : {"\r\nBcc:", "\r\nX-Evil:", "\nBcc", "\rBcc"}) EXPECT_EQ(msg->find(bad), std::string::npos) << bad;
  // In the encoded Subject, CR LF becomes =0D=0A, the colon =3A and the space "_", so the field
  // stays on one logical line.
  EXPECT_NE(msg->find("Subject: =?utf-8?q?hi=0D=0ABcc=3A_victim"), std::string::npos);
}

TEST(BuildMIME, LongHeadersFolded) {
  outgoing o;
  o.Text = "x";
  for (int i = 0; i < 40; ++i) o.To.push_back("Recipient Number " + std::to_string(i) + " <r" + std::to_string(i) + "@example.org>");
  // 1200 characters is longer than a single 998-byte line allows, so the quoted name has to be
  // encoded and folded.
  o.To.push_back("\"" + std::string(1200, 'n') + "\" <long@example.org>");  // quoted name too long: encoded
  o.Subject = std::string(1500, 'S');  // no white space at all: encoded to stay within 998
  std::string refs;
  for (int i = 0; i < 60; ++i) refs += "<msg" + std::to_string(i) + "@example.org> ";
  o.References = refs.substr(0, refs.size() - 1);
  auto msg = buildMIME("me@x.org", "", o);
  ASSERT_TRUE(msg);
  const std::string head = msg->substr(0, msg->find("\r\n\r\n") + 2);
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    // getline strips the LF but not the CR, so 77 here means 76 characters of text.
    EXPECT_LE(line.size(), 77u) << line;  // 76 plus the CR
    // Folds never inside <...>.
    EXPECT_EQ(std::count(line.begin(), line.end(), '<'), std::count(line.begin(), line.end(), '>')) << line;
  }
  // An unbreakable raw value longer than 998 refuses the build.
  o.References = "<" + std::string(1100, 'a') + "@x>";
  // 1100 characters with no white space cannot be folded under 998, and References is written raw,
  // so the build fails.
  EXPECT_FALSE(buildMIME("me@x.org", "", o));
}

TEST(BuildMIME, BodyLineLengths) {
  outgoing o;
  // A 500-character line plus 200 lone \xc3 bytes forces the text part into an encoding that keeps
  // lines within 76.
  o.Text = std::string(500, 't') + "\n" + std::string(200, '\xc3');
  o.HTML = "<p>" + std::string(1000, 'h') + "</p>";
  o.Attachments = {{"big.bin", "application/pdf", b64(std::string(10000, 'q'))}};
  auto msg = buildMIME("me@x.org", "", o);
  ASSERT_TRUE(msg);
  const std::string body = msg->substr(msg->find("\r\n\r\n") + 4);
  size_t start = 0;
  while (start < body.size()) {
    // Every body line, including the last, must end in CRLF.
    const size_t e = body.find("\r\n", start);
    ASSERT_NE(e, std::string::npos);
    EXPECT_LE(e - start, 76u) << body.substr(start, e - start);
    // No bare LF may survive inside a line.
    EXPECT_EQ(body.substr(start, e - start).find('\n'), std::string::npos);
    start = e + 2;
  }
}

TEST(BuildMIME, AttachmentNamesCleaned) {
  outgoing o;
  o.Text = "t";
  o.Attachments = {
      {"good.txt", "", b64("one")},
      {"\"\r\n\"", "text/plain", b64("two")},
      {"lines.txt", "", "dH\r\ndv\nbw=="},
  };
  auto msg = buildMIME("me@x.org", "", o);
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("Content-Disposition: attachment; filename=\"good.txt\"\r\nContent-Type: application/octet-stream\r\n"),
            std::string::npos);
  // A name made only of quotes and CR LF is replaced by "attachment".
  EXPECT_NE(msg->find("filename=\"attachment\""), std::string::npos);
  // The CR and LF inside the attachment data are dropped and the same 8 characters are written
  // back as one base64 line. In attachment parts, Content-Disposition comes before Content-Type.
  EXPECT_NE(msg->find("filename=\"lines.txt\"\r\nContent-Type: application/octet-stream\r\n\r\ndHdvbw==\r\n"),
            std::string::npos);
}

// An attachment that cannot be written whole refuses the message with the
// attachment's name: it is never sent without it.
TEST(BuildMIME, AttachmentThatCannotBeWrittenRefusesTheMessage) {
  struct Row {
    const char* name;
    outAttach bad;
  } rows[] = {
      {"data not base64", {"report.pdf", "application/pdf", "not base64!"}},
      {"CR LF in the type", {"report.pdf", "text/plain\r\nBcc: victim@example.org", b64("x")}},
      {"LF in the type", {"report.pdf", "text/plain\nX-Evil: 1", b64("x")}},
      {"over-long word in the type", {"report.pdf", "application/" + std::string(1100, 'x'), b64("x")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    outgoing o;
    o.Text = "t";
    // A good attachment comes first, so the failure cannot be put down to the first attachment
    // alone.
    o.Attachments = {{"good.txt", "", b64("one")}, row.bad};
    auto msg = buildMIME("me@x.org", "", o);
    ASSERT_FALSE(msg) << "built without the attachment";
    EXPECT_EQ(msg.error().code, make_error_code(errc::invalid_argument));
    // The error text names the failing attachment in double quotes.
    EXPECT_NE(msg.error().text.find("\"report.pdf\""), std::string::npos) << msg.error().text;
  }
}

TEST(BuildMIME, SenderWithoutDomainUsesLocalhost) {
  outgoing o;
  o.HTML = "<img src='data:image/gif;base64," + b64(kGIF) + "'>";
  // With no '@' in the sender, localhost stands in as the domain for both the Message-Id and the
  // Content-IDs.
  auto msg = buildMIME("justlocal", "", o);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(std::regex_search(*msg, std::regex("Message-Id: <[0-9a-f]{32}@localhost>")));
  EXPECT_TRUE(std::regex_search(*msg, std::regex("Content-Id: <[0-9a-f]{24}@localhost>")));
}

TEST(ExtractInlineImages, RewritesDecodableImages) {
  const std::string png = b64(kPNG);
  // Inserts CR LF, a space and a tab inside the base64 data, which must still decode to the same
  // bytes.
  std::string wrapped = png.substr(0, 20) + "\r\n " + png.substr(20, 20) + "\t" + png.substr(40);
  const std::string html =
      "<img src=\"data:image/png;base64," + png + "\">"                 // 1
      "<img SRC = 'data:IMAGE/PNG;base64," + png + "\">"                // 2: mixed quotes, upper case
      "<img src=\"data:image/svg+xml;base64," + b64("<svg/>") + "\">"  // 3
      "<img src=\"data:image/png;base64,!!!!\">"                        // not base64: no match
      "<img src=\"data:image/png;base64,abc\">"                         // matches, does not decode
      "<img src=\"data:text/plain;base64," + b64("hi") + "\">"         // not an image
      "<img src=\"data:image/png;base64,\">"                            // empty
      "<img src=\"data:image/png;base64," + wrapped + "\">";            // 4: white space inside
  const auto got = extractInlineImages(html, "me@example.org");
  // Four sources match, decode and are images. The others stay as written.
  ASSERT_EQ(got.images.size(), 4u);
  const char* types[] = {"image/png", "IMAGE/PNG", "image/svg+xml", "image/png"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::regex_match(got.images[i].CID, std::regex("[0-9a-f]{24}@example\\.org")));
    // The media type is kept in the case written in the data: URL.
    EXPECT_EQ(got.images[i].MIME, types[i]);
  }
  EXPECT_EQ(got.images[0].Data, kPNG);
  EXPECT_EQ(got.images[1].Data, kPNG);
  EXPECT_EQ(got.images[2].Data, "<svg/>");
  EXPECT_EQ(got.images[3].Data, kPNG);
  // Identical image data still gets a distinct Content-ID for each occurrence.
  EXPECT_NE(got.images[0].CID, got.images[1].CID);
  const std::string want =
      "<img src=\"cid:" + got.images[0].CID + "\">"
      "<img src=\"cid:" + got.images[1].CID + "\">"
      "<img src=\"cid:" + got.images[2].CID + "\">"
      "<img src=\"data:image/png;base64,!!!!\">"
      "<img src=\"data:image/png;base64,abc\">"
      "<img src=\"data:text/plain;base64," + b64("hi") + "\">"
      "<img src=\"data:image/png;base64,\">"
      "<img src=\"cid:" + got.images[3].CID + "\">";
  EXPECT_EQ(got.html, want);
  // No images: unchanged.
  EXPECT_EQ(extractInlineImages("<p>plain</p>", "me@x").html, "<p>plain</p>");
  EXPECT_TRUE(extractInlineImages("<p>plain</p>", "me@x").images.empty());
}

// The same rewriting done the plain way: an unanchored search with the
// pattern over the whole text.
std::string rewriteByPlainSearch(const std::string& html, const std::string& fromAddr) {
  // (?i) makes "src", "data:", "image/", "base64" and the hex-free base64 class match in any case.
  // The "+" on the data means an empty data: URL never matches.
  static const RE2 re(R"re((?i)src\s*=\s*["']data:(image/[a-z0-9.+\-]+);base64,([a-z0-9+/=\s]+)["'])re");
  std::string out;
  re2::StringPiece input(html), m[3];
  size_t pos = 0;
  // Each search resumes at the end of the previous match. Every match is at least several
  // characters long, so pos always advances.
  while (pos <= html.size() && re.Match(input, pos, html.size(), RE2::UNANCHORED, m, 3)) {
    const size_t start = static_cast<size_t>(m[0].data() - html.data());
    out.append(html, pos, start - pos);
    std::string data(m[2].data(), m[2].size());
    // Strips space, tab, CR and LF before decoding, as the builder is expected to.
    std::erase_if(data, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    auto bytes = crypto::base64Decode(data);
    // A match that decodes to nothing or fails to decode is copied unchanged.
    if (bytes && !bytes->empty()) {
      // A fixed "CID@domain" stands in for the random Content-ID so the two outputs can be
      // compared.
      out += "src=\"cid:CID@" + mime::domainOf(fromAddr) + "\"";
    } else {
      out.append(m[0].data(), m[0].size());
    }
    pos = start + m[0].size();
  }
  if (pos < html.size()) out.append(html, pos);
  return out;
}

TEST(ExtractInlineImages, AgreesWithPlainSearch) {
  // Case variants, white space, partial tokens and non-ASCII bytes, so random joins produce many
  // near misses around the pattern.
  const std::vector<std::string> pieces = {
      "src", "SRC", "Src", "\xC5\xBFrc", "rc", " ", "\n", "\t", "\f", "=", "\"", "'", "data:", "DATA:", "dAtA:",
      "image/png", "IMAGE/GIF", "image/svg+xml", "text/plain", ";base64,", ";BASE64,", "aGk=", "AAAA", "aG k=",
      "<img ", ">", ":", "x", "s", "data", "=\"data:image/png;base64,aGk=\"",
  };
  // A fixed seed makes the 3000 inputs the same on every run. A failing input is printed by the
  // assertion.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string html;
    const int n = 5 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) html += pieces[rng() % pieces.size()];
    const auto got = extractInlineImages(html, "me@example.org");
    std::string normalised = got.html;
    for (const auto& img : got.images) {
      const std::string from = "cid:" + img.CID;
      normalised.replace(normalised.find(from), from.size(), "cid:CID@example.org");
    }
    ASSERT_EQ(normalised, rewriteByPlainSearch(html, "me@example.org")) << html;
  }
}

TEST(HtmlToText, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<p>Hello</p>", "Hello"},
      {"a<br>b", "a\nb"},
      {"a<BR>b<br/>c<br >d", "abcd"},
      {"<div\nclass=\"x\">multi\nline</div>", "multi\nline"},
      {"<a <br> b>after", "after"},
      {"1 < 2 and 3", "1 < 2 and 3"},
      {"Fish &amp; Chips &lt;3 &quot;q&quot; &#39;s&#x27; &euro; &nbsp;", "Fish & Chips <3 \"q\" 's' €"},
      {"&notit; &amp &copy2023 &unknown; &#128; &#0; &#xD800; &#99999999;", "¬it; & ©2023 &unknown; € \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"&#; &# &x", "&#; &# &x"},
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},
      {"  \n\t<p> padded </p>\n ", "padded"},
      {"&nbsp;x&nbsp;", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlToText(c.in), c.want) << c.in;
}

TEST(Outgoing, DecodesFromJSON) {
  auto o = json::decodeBody<outgoing>(
      R"({"from":"a@x","to":["b@x"],"cc":[],"bcc":["c@x"],"subject":"S","html":"<p>h</p>","text":"t",)"
      R"("inReplyTo":"<p@x>","references":"<r@x>","readReceipt":true,"draftUid":7,"unknown":1,)"
      R"("attachments":[{"filename":"f.txt","mime":"text/plain","data":"eA=="}]})");
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(o->From, "a@x");
  EXPECT_EQ(o->To, std::vector<std::string>{"b@x"});
  EXPECT_EQ(o->Bcc, std::vector<std::string>{"c@x"});
  EXPECT_EQ(o->InReplyTo, "<p@x>");
  EXPECT_TRUE(o->ReadReceipt);
  EXPECT_EQ(o->DraftUID, 7u);
  ASSERT_EQ(o->Attachments.size(), 1u);
  EXPECT_EQ(o->Attachments[0].Filename, "f.txt");
  EXPECT_EQ(o->Attachments[0].MIME, "text/plain");
  EXPECT_EQ(o->Attachments[0].Data, "eA==");
}

// ---- round trip through the message reader ----------------------------------------------

std::string crlfToLf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly followed by LF is dropped; a lone CR is kept.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

TEST(BuildMIME, RoundTripThroughParser) {
  outgoing o;
  // The comma in "Smith, Bob" must stay inside the quoted display name so the reader sees one
  // address, not two.
  o.To = {"\"Smith, Bob\" <bob@example.org>", "Jürgen Müller <jm@example.de>", "plain@example.org"};
  o.Cc = {"Ça va ? <cv@example.fr>"};
  o.Subject = "Über den Wolken — ein sehr langer Betreff, der über mehrere Zeilen gefaltet werden muss, 日本語";
  o.Text = "Hello,\n\nline with trailing space \nÜmlaut = equals\n" + std::string(200, 'z') + "\nend";
  o.HTML = "<p>Hi</p><img src=\"data:image/png;base64," + b64(kPNG) + "\"><img src='data:image/gif;base64," +
           b64(kGIF) + "'>";
  // The explicit length 11 keeps the embedded NUL: 8 characters, the NUL, then \xff and \xfe.
  const std::string pdf = std::string("%PDF-1.4\0\xff\xfe", 11) + std::string(5000, '\x80');
  o.Attachments = {{"Rechnung März.pdf", "application/pdf", b64(pdf)}, {"empty.txt", "text/plain", ""}};
  auto msg = buildMIME("alice@example.org", "Alice Ünal", o);
  ASSERT_TRUE(msg) << msg.error().text;

  auto parsed = mime::parseMessage(*msg);
  ASSERT_TRUE(parsed) << parsed.error().text;
  const mime::ParsedMessage& m = *parsed;
  using Addrs = std::vector<mime::Address>;
  EXPECT_EQ(m.subject, o.Subject);
  EXPECT_EQ(m.from, (Addrs{{"Alice Ünal", "alice@example.org"}}));
  EXPECT_EQ(m.to, (Addrs{{"Smith, Bob", "bob@example.org"}, {"Jürgen Müller", "jm@example.de"}, {"", "plain@example.org"}}));
  EXPECT_EQ(m.cc, (Addrs{{"Ça va ?", "cv@example.fr"}}));

  EXPECT_EQ(crlfToLf(m.text), o.Text);
  // Both pasted images came back as inline parts whose Content-IDs the HTML
  // names: the reader turns each cid: source into the image's own bytes.
  EXPECT_EQ(m.html, "<p>Hi</p><img src=\"data:image/png;base64," + b64(kPNG) + "\"><img src=\"data:image/gif;base64," +
                        b64(kGIF) + "\">");
  ASSERT_EQ(m.inlineCID.size(), 2u);
  const RE2 cid(R"([0-9a-f]{24}@example\.org)");
  std::vector<std::string> types;
  for (const auto& [id, img] : m.inlineCID) {
    EXPECT_TRUE(RE2::FullMatch(id, cid)) << id;
    types.push_back(img.mime);
    EXPECT_EQ(img.data, img.mime == "image/png" ? kPNG : kGIF);
  }
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"image/gif", "image/png"}));

  // Only the two attachments are attachment parts (the images are inline).
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].mime, "application/pdf");
  EXPECT_EQ(m.attachments[0].filename, "Rechnung März.pdf");
  EXPECT_EQ(m.partData.at(m.attachments[0].part), pdf);
  EXPECT_EQ(m.attachments[1].mime, "text/plain");
  EXPECT_EQ(m.attachments[1].filename, "empty.txt");
  EXPECT_EQ(m.partData.at(m.attachments[1].part), "");
  // Only attachment parts appear in partData; the images are held in inlineCID instead.
  EXPECT_EQ(m.partData.size(), 2u);
}

TEST(BuildMIME, DerivedPlainTextRoundTrip) {
  outgoing o;
  o.HTML = "<p>Caf&eacute;<br>next<BR>same</p>";
  auto msg = buildMIME("a@x.org", "", o);
  ASSERT_TRUE(msg);
  auto parsed = mime::parseMessage(*msg);
  ASSERT_TRUE(parsed) << parsed.error().text;
  // With no text given, the plain text is derived from the HTML: &eacute; is decoded, "<br>"
  // becomes LF and "<BR>" disappears.
  EXPECT_EQ(crlfToLf(parsed->text), "Café\nnextsame");
  EXPECT_EQ(parsed->html, o.HTML);
  EXPECT_TRUE(parsed->attachments.empty());
  EXPECT_TRUE(parsed->partData.empty());
}

}  // namespace
}  // namespace wm::compose
