/*
 * Tests List-Unsubscribe parsing on a table of header sets. It then checks the record file's load,
 * replace and lookup on a temporary mailbox, the owner's ordering, and that records made at once
 * from several threads all survive.
 */
#include "internal/webmail/read/unsub_info.hpp"

#include "internal/mail/temp_root.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace wm::webmail {
namespace {

// Rows cover http being ignored even with a one-click Post field, and the first https winning with
// its case kept. They also cover a lower-case field name, and values of three separate fields
// being read together.
TEST(ParseUnsubscribe, Table) {
  struct Row {
    const char* name;
    std::string headers;
    std::optional<UnsubInfo> want;
  } rows[] = {
      {"none", "", std::nullopt},
      {"http is not https",
       "List-Unsubscribe: <http://list.example/u?x=1>, <mailto:leave@list.example?subject=bye>\r\n"
       "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
       UnsubInfo{"", "leave@list.example?subject=bye", false}},
      {"only http", "List-Unsubscribe: <http://list.example/u>\r\n", std::nullopt},
      {"first https wins, one-click",
       "List-Unsubscribe: <HTTPS://a.example/1>,\r\n <https://b.example/2>\r\n"
       "list-unsubscribe-post: List-Unsubscribe=One-Click\r\n",
       UnsubInfo{"HTTPS://a.example/1", "", true}},
      {"values of several fields are joined",
       "List-Unsubscribe: <ftp://x.example/>\r\nList-Unsubscribe: < mailto:a@b.example >\r\n"
       "List-Unsubscribe: <https://c.example/>\r\n",
       UnsubInfo{"https://c.example/", "a@b.example", false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row's headers get a Subject line, the blank line ending the header section, and a body
    // line that looks like List-Unsubscribe. The "none" and "only http" rows can stay nullopt only
    // if the body is never read.
    auto got = parseUnsubscribe(row.headers + "Subject: x\r\n\r\nList-Unsubscribe: <https://body.example/>\r\n");
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->http, row.want->http);
    EXPECT_EQ(got->mailto, row.want->mailto);
    EXPECT_EQ(got->oneClick, row.want->oneClick);
  }
}

TEST(UnsubRecords, RecordLoadAndLookUp) {
  mail::testing::TempRoot root("unsub");
  const auto mb = root.addMailbox("ann@example.test");
  auto& mail = *root.mail;

  EXPECT_TRUE(loadUnsubs(mail, mb.address).empty());
  EXPECT_EQ(unsubscribedAt(mail, mb.address, "news@shop.example"), 0);

  // The sender is given with spaces and capitals, and it is stored trimmed and lower-cased.
  recordUnsub(mail, mb.address, " News@Shop.Example ", "email");
  recordUnsub(mail, mb.address, "other@list.example", "one-click");
  auto first = unsubscribedAt(mail, mb.address, "news@shop.example");
  EXPECT_GT(first, 0);
  recordUnsub(mail, mb.address, "news@shop.example", "one-click", first + 60);

  auto records = loadUnsubs(mail, mb.address);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].sender, "other@list.example");
  EXPECT_EQ(records[1].sender, "news@shop.example");
  EXPECT_EQ(records[1].method, "one-click");
  EXPECT_EQ(records[1].at, first + 60);
  EXPECT_EQ(unsubscribedAt(mail, mb.address, "NEWS@shop.example "), records[1].at);

  auto text = readUserFile(mail, mb.address, kUnsubFile);
  ASSERT_TRUE(text);
  // prettyJSON indents by two spaces, so the file starts with an array holding an object.
  EXPECT_EQ(text->substr(0, 8), "[\n  {\n  ");

  ASSERT_TRUE(writeUserFile(mail, mb.address, kUnsubFile, "not json"));
  // A file that is not JSON reads as no records rather than as an error.
  EXPECT_TRUE(loadUnsubs(mail, mb.address).empty());
}

TEST(UnsubRecords, NewestFirstForTheOwner) {
  const std::vector<UnsubRecord> records = {
      {"old@list.example", 100, "email"},
      {"b@list.example", 300, "one-click"},
      {"new@list.example", 500, "one-click"},
      {"a@list.example", 300, "email"},
  };
  std::vector<std::string> order;
  for (const auto& r : newestUnsubsFirst(records)) order.push_back(r.sender + "/" + std::to_string(r.at) + "/" + r.method);
  // The two records at time 300 fall back to sender order, putting a@ before b@.
  EXPECT_EQ(order, (std::vector<std::string>{"new@list.example/500/one-click", "a@list.example/300/email",
                                              "b@list.example/300/one-click", "old@list.example/100/email"}));
  EXPECT_TRUE(newestUnsubsFirst({}).empty());
}

// Records made at the same time from several threads (one request task
// each) all stay: the read-modify-write of the file is serialised.
TEST(UnsubRecords, ConcurrentRecordsAllStay) {
  mail::testing::TempRoot root("unsub");
  const auto mb = root.addMailbox("ann@example.test");
  auto& mail = *root.mail;

  // Six threads each record eight distinct senders, 48 records in all. An unserialised
  // read-modify-write would let one thread's write drop another's record.
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        recordUnsub(mail, mb.address, "list" + std::to_string(t) + "-" + std::to_string(i) + "@x.example",
                    "email", 1000 + i);
    });
  for (auto& th : threads) th.join();
  auto records = loadUnsubs(mail, mb.address);
  EXPECT_EQ(records.size(), std::size_t{kThreads * kEach});
  // Each sender keeps the time 1000 + i it was recorded with.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(unsubscribedAt(mail, mb.address, "list" + std::to_string(t) + "-" + std::to_string(i) + "@x.example"),
                1000 + i);
}

}  // namespace
}  // namespace wm::webmail
