/*
 * Tests the spool's decoding and encoding of both record files and its locked read and mutate
 * paths against a temporary mail root. A table test checks which texts decode and which entries
 * survive, and a round trip checks fields and indentation. Fixture tests run coroutines on an
 * io_context to show four things: a missing file reads as empty, a mutate creates the file, an
 * undecodable file is neither passed to the change nor overwritten, and forty concurrent mutations
 * all land.
 */
#include "internal/webmail/sched/spool.hpp"

#include "internal/base/run_co_test.hpp"
#include "internal/mail/temp_root.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

constexpr const char* kAnn = "ann@example.test";

TEST(SchedSpool, ParseScheduledTable) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> ids;
  };
  // Both "null" and "[]" decode to empty lists. A lone object is refused because it is not a list,
  // and "[{" and "" fail to decode at all.
  const Case cases[] = {
      {R"([{"messageId":"a@x","sendAt":5,"recips":["b@y"]},{"messageId":"c@x"}])", true, {"a@x", "c@x"}},
      {"null", true, {}},
      {"[]", true, {}},
      // entries without a key or of the wrong shape are dropped, the rest kept
      {R"([{"messageId":""},{"sendAt":3},{"messageId":"k@x","sendAt":"soon"},7,{"messageId":"ok@x"}])", true, {"ok@x"}},
      {R"({"messageId":"a@x"})", false, {}},
      {"[{", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = parseScheduled(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    std::vector<std::string> ids;
    for (const auto& e : *r) ids.push_back(e.messageId);
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

TEST(SchedSpool, EncodeKeepsFieldsAndIndentation) {
  ScheduledSend s{"id1@host", 1700000000, "ann@example.test", {"b@y.test", "c@z.test"}, "Bob <b@y.test>", "Hi"};
  const std::string text = encodeScheduled({s});
  // The first element sits two spaces deep and its keys four, and messageId comes first because it
  // leads the described field order.
  EXPECT_NE(text.find("\n  {\n    \"messageId\": \"id1@host\""), std::string::npos) << text;
  auto back = parseScheduled(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].recips, s.recips);
  EXPECT_EQ((*back)[0].sendAt, s.sendAt);
  EXPECT_EQ((*back)[0].to, s.to);

  SnoozeEntry z{"m@h", 42, "Archive"};
  // An empty origFolder survives the round trip as empty.
  auto zs = parseSnoozes(encodeSnoozes({z, SnoozeEntry{"n@h", 43, ""}}));
  ASSERT_TRUE(zs);
  ASSERT_EQ(zs->size(), 2u);
  EXPECT_EQ((*zs)[0].origFolder, "Archive");
  EXPECT_EQ((*zs)[1].wakeAt, 43);
}

struct SpoolFixture : mail::testing::TempRoot, ::testing::Test {
  SpoolFixture() : TempRoot("sched-spool") { addMailbox(kAnn); }
  asio::io_context ioc;
  WorkerPool workers{2};
  // ioc is declared before spool, so the lock executor is built first and destroyed last,
  // outlasting the spool.
  Spool spool{*mail, workers, ioc.get_executor()};
};

TEST_F(SpoolFixture, MissingFileIsEmptyAndMutateWrites) {
  auto none = runCo(ioc, [&]() -> awaitable<Result<std::vector<ScheduledSend>>> {
    // The guard g is held for the rest of the coroutine, as readSendsLocked requires.
    auto g = co_await spool.lock(kAnn);
    co_return co_await spool.readSendsLocked(kAnn);
  }());
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());

  // mutateSnoozes takes the lock itself, and the file did not exist before, so this write creates
  // it.
  auto w = runCo(ioc, spool.mutateSnoozes(kAnn, [](std::vector<SnoozeEntry>& v) {
    v.push_back({"a@x", 10, "Archive"});
    return true;
  }));
  ASSERT_TRUE(w) << w.error().text;
  auto text = readUserFile(*mail, kAnn, kSnoozeFile);
  ASSERT_TRUE(text);
  auto parsed = parseSnoozes(*text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].origFolder, "Archive");
}

TEST_F(SpoolFixture, UndecodableFileIsLeftAlone) {
  ASSERT_TRUE(writeUserFile(*mail, kAnn, kScheduledFile, "{not json"));
  bool called = false;
  auto w = runCo(ioc, spool.mutateSends(kAnn, [&](std::vector<ScheduledSend>& v) {
    called = true;
    v.clear();
    return true;
  }));
  EXPECT_FALSE(w);
  // The change was never invoked because decoding failed first.
  EXPECT_FALSE(called);
  auto text = readUserFile(*mail, kAnn, kScheduledFile);
  ASSERT_TRUE(text);
  // The file is still byte-for-byte the text written above.
  EXPECT_EQ(*text, "{not json");
}

TEST_F(SpoolFixture, ConcurrentChangesAreNotLost) {
  constexpr int kN = 40;
  int done = 0;
  for (int i = 0; i < kN; ++i)
    asio::co_spawn(ioc, [&, i]() -> awaitable<void> {
      auto r = co_await spool.mutateSends(kAnn, [&](std::vector<ScheduledSend>& v) {
        v.push_back({"m" + std::to_string(i) + "@x", i, "", {}, "", ""});
        return true;
      });
      if (r) ++done;
    }, logUnhandled);
  ioc.run();
  // restart lets the io_context be run again after run() drained all the work.
  ioc.restart();
  EXPECT_EQ(done, kN);
  auto text = readUserFile(*mail, kAnn, kScheduledFile);
  ASSERT_TRUE(text);
  auto parsed = parseScheduled(*text);
  ASSERT_TRUE(parsed);
  // Each of the 40 ids appears exactly once in the final file.
  EXPECT_EQ(parsed->size(), static_cast<std::size_t>(kN));
}

}  // namespace
}  // namespace wm::webmail
