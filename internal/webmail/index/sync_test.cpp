/*
 * Checks how one fetched message becomes an index document, what a fetch for indexing asks for,
 * and how often searches start catch-ups. The helpers build a one-part body, a message with fixed
 * UID, flags, envelope and fetched sections, and a named section. The schedule test opens a real
 * server in a temporary directory, lets every synchronisation fail at login, and drives the
 * Indexer from one coroutine on an io_context with a clock it moves by hand.
 */
#include "internal/webmail/index/sync.hpp"

#include "internal/base/log.hpp"
#include "internal/config/config.hpp"
#include "internal/webmail/core/server.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace wm::webmail::index {
namespace {

// Every leaf declares charset utf-8, which the body tests rely on for their non-ASCII
// expectations.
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
  // Two system flags, one plain keyword and one $ keyword; the first test expects only LblWork
  // among the labels.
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
  // Upper- and mixed-case script and style tags check that they go with their content whatever the
  // letter case; the quoted-printable escapes must be decoded too.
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
  // The expected text shows tags turning into spaces, runs of white space (CR LF included)
  // collapsing to one, the ends trimmed, and the decoded no-break space kept apart from the space
  // before it.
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
  // Part 1 is fetched empty and is passed over; the double space in part 2 collapses to one.
  auto m = message(std::move(mixed), {section("1", ""), section("2", "fallback  text")});
  EXPECT_EQ(indexDocFromMsg(m, "F").body, "fallback text");

  // A body of 30000 characters keeps its first 24000 code points.
  std::string big;
  // Alternating 'a' and the two-byte é gives 45000 bytes; keeping 24000 code points leaves 12000
  // of each, 36000 bytes.
  for (int i = 0; i < 30000; ++i) big += (i % 2) ? "é" : "a";
  auto b = message(leaf("text", "plain", "1"), {section("1", big)});
  auto body = indexDocFromMsg(b, "F").body;
  std::size_t cps = 0;
  // Counts code points by counting the bytes that are not UTF-8 continuation bytes (10xxxxxx).
  for (unsigned char c : body)
    if ((c & 0xC0) != 0x80) ++cps;
  EXPECT_EQ(cps, kIndexBodyChars);
}

TEST(IndexItems, WhatIsFetched) {
  auto it = indexItems();
  EXPECT_TRUE(it.uid && it.flags && it.envelope && it.internalDate && it.bodyStructure);
  // Four body sections capped at kIndexPartBytes from offset 0, the first for part 1 and the
  // fourth for 2.1, then one header-fields fetch naming five fields.
  ASSERT_EQ(it.sections.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(it.sections[i].offset, 0u);
    EXPECT_EQ(it.sections[i].length, kIndexPartBytes);
  }
  EXPECT_EQ(it.sections[0].section, "1");
  EXPECT_EQ(it.sections[3].section, "2.1");
  EXPECT_EQ(it.sections[4].fields.size(), 5u);
}

// Searches start a catch-up at most once per interval of the injected clock.
// Without a master password every synchronisation fails at once, which is
// all this needs: the count of synchronisations run.
TEST(IndexerSchedule, SearchCatchUpAtMostOncePerInterval) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "wm-indexer-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place and returns it.
  const std::string root = ::mkdtemp(tmpl.data());
  log::setSinkForTest([](std::string_view) {});
  auto cfg = config::Load(root);
  ASSERT_TRUE(cfg);
  auto srv = openServer(std::make_shared<const config::Config>(std::move(*cfg)));
  ASSERT_TRUE(srv);
  Server& s = **srv;
  // With no master secret every synchronisation fails at login, yet each still ends and is
  // counted.
  s.imap.masterSecret.clear();
  const std::string mb = "ann@example.test";
  model::Mailbox rec;
  rec.address = mb;
  rec.owner = "acct1";
  rec.maildir = root + "/vmail/example.test/ann";
  rec.uid = ::geteuid();
  rec.gid = ::getegid();
  ASSERT_TRUE(s.mail.Save(rec));

  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Indexer::Options opt;
  opt.retryFirst = std::chrono::hours(1);  // no retry within the test
  // The clock reads `now`, which only the coroutine below moves, so intervals depend on the steps
  // and not on real time.
  Indexer ix(s, opt, [&] { return now; });
  asio::io_context io;
  std::vector<std::size_t> runs;
  bool ready = true;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto idx = co_await ix.index(mb);  // opened empty: the backfill starts
        if (!idx) co_return;
        co_await ix.settled(mb);
        runs.push_back(ix.syncsRun(mb));
        ready = (*idx)->state().ready;
        // Waiting for settled after each search makes the count include any catch-up that search
        // started, which has ended by then.
        for (auto step : {0, 1, 4, 1, 3}) {  // seconds after the previous search
          now += std::chrono::seconds(step);
          co_await ix.syncForSearch(mb);
          co_await ix.settled(mb);
          runs.push_back(ix.syncsRun(mb));
        }
      },
      [&](std::exception_ptr) { io.stop(); });
  io.run_for(std::chrono::seconds(30));
  log::setSinkForTest({});
  // Backfill; first search; +1 s none; +5 s one; +6 s none; +9 s none (4 s after the last).
  EXPECT_EQ(runs, (std::vector<std::size_t>{1, 2, 2, 3, 3, 3}));
  EXPECT_FALSE(ready);  // a backfill that could not log in leaves no ready index
  fs::remove_all(root);
}

}  // namespace
}  // namespace wm::webmail::index
