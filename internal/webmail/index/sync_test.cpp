#include "internal/webmail/index/sync.hpp"

#include <gtest/gtest.h>

namespace wm::webmail::index {
namespace {

imap::BodyPart leaf(std::string type, std::string sub, std::string number, std::string enc = "7bit") {
  imap::BodyPart p;
  p.type = std::move(type);
  p.subtype = std::move(sub);
  p.partNumber = std::move(number);
  p.encoding = std::move(enc);
  p.params = {{"charset", "utf-8"}};
  return p;
}

imap::FetchedMessage message(imap::BodyPart body, std::vector<imap::FetchedSection> sections) {
  imap::FetchedMessage m;
  m.uid = 42;
  m.flags = std::vector<std::string>{"\\Seen", "\\Answered", "LblWork", "$Junk"};
  imap::Envelope e;
  e.subject = "Hello";
  e.messageId = "<id@x>";
  imap::Address cc;
  cc.name = "Carol";
  cc.mailbox = "carol";
  cc.host = "example.org";
  e.cc = {cc};
  m.envelope = std::move(e);
  m.internalDate = 1700000000;
  m.body = std::move(body);
  m.sections = std::move(sections);
  return m;
}

imap::FetchedSection section(std::string name, std::string data) {
  imap::FetchedSection s;
  s.name = std::move(name);
  s.data = std::move(data);
  return s;
}

TEST(IndexDocFromMsg, FieldsFlagsAndHtmlOnlyBody) {
  auto m = message(leaf("text", "html", "1", "quoted-printable"),
                   {section("1",
                            "<HTML><SCRIPT type=3D\"x\">var secret =3D 1;</SCRIPT><style>p{}</STYLE>"
                            "<P>Caf=C3=A9 &amp; <b>bar</b>&nbsp;baz</P>\r\n\r\n  end</HTML>"),
                    section("HEADER.FIELDS (REFERENCES LIST-ID)", "References: <a@x>\r\n\r\n")});
  auto d = indexDocFromMsg(m, "INBOX");
  EXPECT_EQ(d.folder, "INBOX");
  EXPECT_EQ(d.uid, 42u);
  EXPECT_EQ(d.hdr.Subject, "Hello");
  EXPECT_EQ(d.hdr.MessageID, "id@x");
  EXPECT_TRUE(d.hdr.Seen);
  EXPECT_TRUE(d.answered);
  EXPECT_EQ(d.hdr.Labels, std::vector<std::string>{"LblWork"});
  ASSERT_EQ(d.cc.size(), 1u);
  EXPECT_EQ(d.cc[0].Addr, "carol@example.org");
  EXPECT_EQ(d.hdr.References, "<a@x>");
  EXPECT_EQ(d.body, "Café & bar \u00a0baz end");
  EXPECT_EQ(d.body.find("secret"), std::string::npos);
  EXPECT_FALSE(d.hdr.Snippet.empty());
}

TEST(IndexDocFromMsg, PartChoiceAndLength) {
  // The text part lies at 3, which is not fetched: the first non-empty
  // fetched part stands in.
  imap::BodyPart mixed;
  mixed.type = "multipart";
  mixed.subtype = "mixed";
  mixed.parts.push_back(leaf("image", "png", "1", "base64"));
  mixed.parts.push_back(leaf("application", "pdf", "2", "base64"));
  mixed.parts.push_back(leaf("text", "plain", "3"));
  auto m = message(std::move(mixed), {section("1", ""), section("2", "fallback  text")});
  EXPECT_EQ(indexDocFromMsg(m, "F").body, "fallback text");

  // A body of 30000 characters keeps its first 24000 code points.
  std::string big;
  for (int i = 0; i < 30000; ++i) big += (i % 2) ? "é" : "a";
  auto b = message(leaf("text", "plain", "1"), {section("1", big)});
  auto body = indexDocFromMsg(b, "F").body;
  std::size_t cps = 0;
  for (unsigned char c : body)
    if ((c & 0xC0) != 0x80) ++cps;
  EXPECT_EQ(cps, kIndexBodyChars);
}

TEST(IndexItems, WhatIsFetched) {
  auto it = indexItems();
  EXPECT_TRUE(it.uid && it.flags && it.envelope && it.internalDate && it.bodyStructure);
  ASSERT_EQ(it.sections.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(it.sections[i].offset, 0u);
    EXPECT_EQ(it.sections[i].length, kIndexPartBytes);
  }
  EXPECT_EQ(it.sections[0].section, "1");
  EXPECT_EQ(it.sections[3].section, "2.1");
  EXPECT_EQ(it.sections[4].fields.size(), 5u);
}

}  // namespace
}  // namespace wm::webmail::index
