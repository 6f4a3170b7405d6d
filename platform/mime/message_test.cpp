/*
 * Tests parseMessage and trimContentID against messages written inline, checking header fields,
 * which text and HTML bodies win, attachment numbering, cid: image inlining under the budget, and
 * lenient charset and transfer-encoding handling. The parse helper turns a failed parse into a
 * test failure and an empty ParsedMessage, so each test can check its fields directly. zeroImage
 * and count build and measure the large-image cases that check the inline budget and the HTML
 * bound.
 */
#include "platform/mime/message.hpp"

#include "platform/html/bound.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wm::mime {
namespace {

// Messages are written with LF line ends; the reader takes both.
ParsedMessage parse(const std::string& raw) {
  auto r = parseMessage(raw);
  // A failed parse records its error text as a failure, and the helper then returns a default
  // ParsedMessage, so the later checks fail instead of dereferencing an error.
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? std::move(*r) : ParsedMessage{};
}

TEST(ParseMessage, HeaderFields) {
  auto m = parse(
      "From: =?UTF-8?Q?J=C3=BCrgen?= <juergen@example.com>\n"
      "To: a@example.com, \"B, the second\" <b@example.com>\n"
      "Cc: Team: c@example.com, d@example.com;\n"
      "Subject: =?UTF-8?B?SGFsbMO2?= there\n"
      "Date: Tue, 03 Mar 2026 10:00:00 +0100\n"
      "Message-ID: <abc@example.com>\n"
      "References: <x@y>\n <z@y>\n"
      "Disposition-Notification-To: Juergen <receipts@example.com>\n"
      "\n"
      "hello\n");
  ASSERT_TRUE(m.from);
  ASSERT_EQ(m.from->size(), 1u);
  EXPECT_EQ((*m.from)[0].name, "J\xc3\xbcrgen");
  EXPECT_EQ((*m.from)[0].address, "juergen@example.com");
  ASSERT_TRUE(m.to);
  ASSERT_EQ(m.to->size(), 2u);
  EXPECT_EQ((*m.to)[1].name, "B, the second");
  ASSERT_TRUE(m.cc);  // a group is flattened into its members
  ASSERT_EQ(m.cc->size(), 2u);
  EXPECT_EQ((*m.cc)[1].address, "d@example.com");
  EXPECT_FALSE(m.replyTo);
  EXPECT_EQ(m.subject, "Hall\xc3\xb6 there");
  ASSERT_TRUE(m.date);
  // The +0100 offset is applied, so the expected value is the UTC instant one hour before the
  // wall-clock time written.
  EXPECT_EQ(*m.date, 1772528400);
  EXPECT_EQ(m.messageID, "<abc@example.com>");
  // Only containment is checked, because the header is folded over two lines and the whitespace
  // between the ids is kept as it stands.
  EXPECT_NE(m.references.find("<x@y>"), std::string::npos);
  EXPECT_NE(m.references.find("<z@y>"), std::string::npos);
  EXPECT_EQ(m.receiptTo, "receipts@example.com");
  // A single-part body keeps its trailing line break; in a multipart the break before a delimiter
  // belongs to the delimiter, which is why later tests expect "filled" or "after" without it.
  EXPECT_EQ(m.text, "hello\n");
  EXPECT_TRUE(m.html.empty());
}

TEST(ParseMessage, MissingHeadersStayEmpty) {
  auto m = parse("Subject: x\nDate: not a date\nFrom: \n\nbody\n");
  EXPECT_FALSE(m.from);  // present but empty
  EXPECT_FALSE(m.to);
  EXPECT_FALSE(m.date);
  EXPECT_EQ(m.messageID, "");
  EXPECT_EQ(m.receiptTo, "");
}

TEST(ParseMessage, AlternativeKeepsLastHTMLAndFirstText) {
  auto m = parse(
      "From: a@example.com\n"
      "Content-Type: multipart/alternative; boundary=b\n\n"
      "--b\nContent-Type: text/plain; charset=iso-8859-1\n"
      "Content-Transfer-Encoding: quoted-printable\n\nGr=FC=DFe\n"
      "--b\nContent-Type: text/plain\n\nsecond\n"
      "--b\nContent-Type: text/html; charset=utf-8\n\n<p>one</p>\n"
      "--b\nContent-Type: TEXT/HTML\n\n<p>two</p>\n"
      "--b--\n");
  // The iso-8859-1 quoted-printable part is decoded and converted, and as the first non-empty
  // text/plain body it beats "second"; the HTML winner is the last part, matched despite the
  // upper-case TEXT/HTML because the media type is lower-cased.
  EXPECT_EQ(m.text, "Gr\xc3\xbc\xc3\x9f" "e");
  EXPECT_EQ(m.html, "<p>two</p>");
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_TRUE(m.partData.empty());
}

TEST(ParseMessage, EmptyTextPartLeavesRoomForTheNext) {
  auto m = parse(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\n"
      "--b\nContent-Type: text/plain\n\nfilled\n"
      "--b--\n");
  // The empty first text/plain part does not claim m.text, because only a non-empty body is kept.
  EXPECT_EQ(m.text, "filled");
}

TEST(ParseMessage, RelatedImageByCidBecomesDataURI) {
  // "R0lGODlhAQABAAAAACw=" is a tiny GIF-like payload; its bytes do not matter.
  auto m = parse(
      "Content-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html\n\n"
      "<img src=\"cid:logo@x\"><img src='CID:unknown@x'><img SRC = \"cid:<logo@x>\">\n"
      "--r\nContent-Type: image/png\nContent-ID: <logo@x>\n"
      "Content-Transfer-Encoding: base64\n\naGVsbG8=\n"
      "--r\nContent-Type: image/gif\nContent-Disposition: inline\nContent-ID: <shown@x>\n"
      "Content-Transfer-Encoding: base64\n\naGk=\n"
      "--r--\n");
  // The first and third references name the same image (the third with spaces around = and
  // brackets round the id) and both become one data URI; "CID:unknown@x" stays as written because
  // that id is not in inlineCID.
  EXPECT_EQ(m.html,
            "<img src=\"data:image/png;base64,aGVsbG8=\"><img src='CID:unknown@x'>"
            "<img src=\"data:image/png;base64,aGVsbG8=\">");
  // The referenced image is no attachment in the list, but its part id still
  // downloads; the inline image has no part id at all.
  EXPECT_TRUE(m.attachments.empty());
  ASSERT_EQ(m.partData.size(), 1u);
  EXPECT_EQ(m.partData.at("att1"), "hello");
  // logo@x has no disposition and is an image, so it is an attachment part (att1) and also in
  // inlineCID; shown@x is inline by disposition, so it is only in inlineCID.
  ASSERT_EQ(m.inlineCID.size(), 2u);
  EXPECT_EQ(m.inlineCID.at("shown@x").mime, "image/gif");
  EXPECT_EQ(m.inlineCID.at("shown@x").data, "hi");
}

TEST(ParseMessage, ReferencedNonImageIsDroppedFromListNotInlined) {
  auto m = parse(
      "Content-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html\n\n<img src=\"cid:doc@x\"><img src=\"cid:pic@x\">\n"
      "--r\nContent-Type: application/pdf\nContent-ID: <doc@x>\n\n%PDF\n"
      "--r\nContent-Type: image/png\nContent-ID: <pic@x>\n\npng\n"
      "--r--\n");
  // The PDF is not in inlineCID, so its reference stays a cid: link, but being referenced still
  // drops it from the list; "cG5n" is the base64 of the 7bit body "png".
  EXPECT_EQ(m.html, "<img src=\"cid:doc@x\"><img src=\"data:image/png;base64,cG5n\">");
  EXPECT_TRUE(m.attachments.empty());
  // partData keeps both attachment parts even though neither is listed.
  EXPECT_EQ(m.partData.size(), 2u);
}

// Base64 lines of `bytes` zero bytes (57 per line of 76 "A"s).
std::string zeroImage(std::size_t bytes) {
  std::string out;
  // Each 76-character line decodes to 57 bytes, and the count rounds up: 100,000 bytes gives 1,755
  // lines, which is 100,035 zero bytes.
  for (std::size_t done = 0; done < bytes; done += 57) out += std::string(76, 'A') + "\n";
  return out;
}

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  // The search restarts one byte after each hit, so overlapping matches are counted too.
  for (auto i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

// One 100 KB image referenced 2,000 times: each reference would be a copy.
// Inlining stops at the budget, the rest are placeholders, the image is
// downloadable as an attachment, and the HTML stays a small multiple of the
// message.
TEST(ParseMessage, RepeatedCidImageStaysWithinTheBudget) {
  std::string refs;
  // 2,000 references of 22 bytes each make 44,000 bytes of HTML, small next to the roughly 133 KB
  // a single data URI of the image needs.
  for (int i = 0; i < 2000; ++i) refs += "<img src=\"cid:bomb@x\">";
  const std::string raw =
      "Content-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html\n\n<p>start</p>" + refs + "<p>end of text</p>\n"
      "--r\nContent-Type: image/png\nContent-Disposition: inline; filename=bomb.png\nContent-ID: <bomb@x>\n"
      "Content-Transfer-Encoding: base64\n\n" + zeroImage(100'000) +
      "--r--\n";
  auto m = parse(raw);
  const std::size_t inlined = count(m.html, "src=\"data:image/png;base64,");
  EXPECT_GE(inlined, 1u);
  // The budget is about twice the raw message (roughly 180 KB here), so it holds only a few copies
  // of the image.
  EXPECT_LE(m.inlinedBytes, inlineBudget(raw.size()));
  const std::size_t placeholders = count(m.html, kImageNotShown);
  EXPECT_GE(placeholders, 1u);
  // Placeholders are written only while they still fit the budget, and later references are left
  // out, so the two counts can add up to less than 2,000.
  EXPECT_LE(inlined + placeholders, 2000u);
  EXPECT_EQ(count(m.html, "cid:"), 0u);
  EXPECT_NE(m.html.find("<p>end of text</p>"), std::string::npos);
  EXPECT_LE(m.html.size(), 3 * raw.size());
  // The image went over the budget, so it is added back as an attachment with the filename from
  // its inline disposition, and its partData bytes match the decoded image.
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "bomb.png");
  EXPECT_EQ(m.attachments[0].mime, "image/png");
  EXPECT_EQ(m.partData.at(m.attachments[0].part).size(), m.inlineCID.at("bomb@x").data.size());
}

// A photo pasted into a message (2 MB, about what our own compose sends)
// is shown, and the text after it survives.
TEST(ParseMessage, LargePastedPhotoKeepsTheTextAfterIt) {
  const std::string raw =
      "Content-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html\n\n<p>before</p><img src=\"cid:photo@x\"><p>after the photo</p>\n"
      "--r\nContent-Type: image/jpeg\nContent-ID: <photo@x>\nContent-Transfer-Encoding: base64\n\n" +
      zeroImage(2'000'000) + "--r--\n";
  auto m = parse(raw);
  // 2,000,000 bytes make 35,088 base64 lines (about 2.7 MB raw), so a budget of twice that holds
  // the one data URI.
  EXPECT_EQ(count(m.html, "src=\"data:image/jpeg;base64,"), 1u);
  // The HTML may exceed the sanitize bound here because the bound is applied before the image is
  // inlined.
  EXPECT_GT(m.html.size(), html::kMaxSanitizeBytes);
  EXPECT_NE(m.html.find("<p>after the photo</p>"), std::string::npos);
  // The JPEG has no disposition and so is an attachment part, but it was referenced and fitted, so
  // it leaves the list.
  EXPECT_TRUE(m.attachments.empty());
}

// The HTML is bounded before images go in: a reference past the bound is
// neither kept nor inlined.
TEST(ParseMessage, HTMLIsBoundedBeforeImagesAreInlined) {
  const std::string raw =
      "Content-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html\n\n<p>" + std::string(html::kMaxSanitizeBytes, 'a') +
      "<img src=\"cid:late@x\"></p>\n"
      "--r\nContent-Type: image/png\nContent-ID: <late@x>\nContent-Transfer-Encoding: base64\n\n" +
      zeroImage(1000) + "--r--\n";
  auto m = parse(raw);
  EXPECT_LE(m.html.size(), html::kMaxSanitizeBytes);
  EXPECT_EQ(m.html.find("cid:"), std::string::npos);
  // Nothing was inlined, because the bounded HTML no longer refers to the image.
  EXPECT_EQ(m.inlinedBytes, 0u);
}

TEST(ParseMessage, AttachmentsInReadingOrder) {
  auto m = parse(
      "Content-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: text/plain\n\nsee attached\n"
      "--m\nContent-Type: application/octet-stream\n\nAAA\n"
      "--m\nContent-Type: multipart/mixed; boundary=n\n\n"
      "--n\nContent-Type: application/x-thing\nContent-Disposition: attachment\n\nBB\n"
      "--n\nContent-Type: text/csv\nContent-Disposition: attachment; filename=\"a \\\"q\\\".csv\"\n\nx,y\n"
      "--n--\n"
      "--m\nContent-Type: image/jpeg; name=\"=?UTF-8?Q?f=C3=B6to.jpg?=\"\n"
      "Content-Transfer-Encoding: base64\n\nAAEC\n"
      "--m\nContent-Type: message/rfc822\n\nSubject: inner\n\ninner body\n"
      "--m--\n");
  // Depth-first reading puts the two nested parts at att2 and att3, between the octet-stream part
  // and the JPEG; the text/csv part counts because its disposition is attachment, and the attached
  // message is one leaf.
  ASSERT_EQ(m.attachments.size(), 5u);
  const char* ids[] = {"att1", "att2", "att3", "att4", "att5"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(m.attachments[i].part, ids[i]);
  EXPECT_EQ(m.attachments[0].filename, "");
  EXPECT_EQ(m.attachments[0].mime, "application/octet-stream");
  EXPECT_EQ(m.attachments[0].size, 3);  // "AAA"
  EXPECT_EQ(m.attachments[1].filename, "");
  // The backslash escapes inside the quoted filename parameter are undone.
  EXPECT_EQ(m.attachments[2].filename, "a \"q\".csv");
  EXPECT_EQ(m.attachments[2].mime, "text/csv");
  // With no disposition filename, the Content-Type name is used, and its encoded word is decoded.
  EXPECT_EQ(m.attachments[3].filename, "f\xc3\xb6to.jpg");
  // "AAEC" decodes to the three bytes 0, 1 and 2.
  EXPECT_EQ(m.partData.at("att4"), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(m.attachments[4].mime, "message/rfc822");
  // The attached message's bytes are kept whole, so its body text is found inside them.
  EXPECT_NE(m.partData.at("att5").find("inner body"), std::string::npos);
  EXPECT_EQ(m.text, "see attached");
}

TEST(ParseMessage, UnknownCharsetIsReadLeniently) {
  // A single-part message: readable, valid UTF-8 kept, the rest replaced.
  auto single = parse(
      "Content-Type: text/plain; charset=x-no-such-charset\n\n"
      "caf\xc3\xa9 \xff ok\n");
  // The valid two-byte é is kept and the lone 0xff becomes EF BF BD, the UTF-8 of U+FFFD.
  EXPECT_EQ(single.text, "caf\xc3\xa9 \xef\xbf\xbd ok\n");

  // In a multipart message the parts after it are read as usual.
  auto multi = parse(
      "Content-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: text/html; charset=x-user-defined\n\n<p>\x80</p>\n"
      "--m\nContent-Type: text/plain; charset=utf-8\n\nafter\n"
      "--m\nContent-Type: application/pdf\n\n%PDF\n"
      "--m--\n");
  // The 0x80 byte under the unconvertible charset becomes U+FFFD, and the next parts are still
  // read.
  EXPECT_EQ(multi.html, "<p>\xef\xbf\xbd</p>");
  EXPECT_EQ(multi.text, "after");
  EXPECT_EQ(multi.attachments.size(), 1u);
}

TEST(ParseMessage, UnknownTransferEncoding) {
  // On the message's own part the parse fails.
  auto top = parseMessage("Content-Type: text/plain\nContent-Transfer-Encoding: x-weird\n\nabc\n");
  ASSERT_FALSE(top);
  // The error text quotes the encoding as it was written.
  EXPECT_EQ(top.error().text, "unknown transfer encoding \"x-weird\"");

  // Inside a multipart message it ends the reading; earlier parts stay.
  auto m = parse(
      "Content-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: text/plain\n\nfirst\n"
      "--m\nContent-Type: application/pdf\n\n%PDF\n"
      "--m\nContent-Type: text/html\nContent-Transfer-Encoding: x-weird\n\n<p>x</p>\n"
      "--m\nContent-Type: application/zip\n\nPK\n"
      "--m--\n");
  // Reading stopped at the x-weird HTML part, so the ZIP after it is never read, while the text
  // and PDF before it stay.
  EXPECT_EQ(m.text, "first");
  EXPECT_EQ(m.html, "");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].mime, "application/pdf");

  // Transfer encodings of multipart containers are ignored.
  auto container = parse(
      "Content-Type: multipart/mixed; boundary=m\nContent-Transfer-Encoding: x-weird\n\n"
      "--m\nContent-Type: text/plain\n\nok\n--m--\n");
  // The container's x-weird encoding is ignored, so its child still reads.
  EXPECT_EQ(container.text, "ok");
}

TEST(ParseMessage, NoHeaderFails) {
  // Empty input has no header to read, so the parse fails.
  EXPECT_FALSE(parseMessage(""));
}

TEST(ParseMessage, DispositionDecidesInline) {
  auto m = parse(
      "Content-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: text/plain\nContent-Disposition: attachment\n\nnot the body\n"
      "--m\nContent-Type: text/plain\nContent-Disposition: inline\n\nbody\n"
      "--m\nContent-Type: application/json\nContent-Disposition: inline\n\n{}\n"
      "--m--\n");
  EXPECT_EQ(m.text, "body");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].mime, "text/plain");
  // The inline JSON part is neither a text body nor an attachment, so partData holds only the
  // text/plain attachment.
  EXPECT_EQ(m.partData.size(), 1u);  // the inline JSON part is neither body nor attachment
}

TEST(TrimContentID, Table) {
  EXPECT_EQ(trimContentID("<a@b>"), "a@b");
  // Every leading and trailing bracket and space is removed, not just one pair.
  EXPECT_EQ(trimContentID(" << a@b >> "), "a@b");
  // An id of only brackets trims to an empty string.
  EXPECT_EQ(trimContentID("<>"), "");
}

}  // namespace
}  // namespace wm::mime
