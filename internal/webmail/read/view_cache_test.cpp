#include "internal/webmail/read/view_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace wm::webmail {
namespace {

// A view whose accounted size grows with `payload`.
std::shared_ptr<const MessageView> viewOf(std::size_t payload, std::string tag = "x") {
  auto v = std::make_shared<MessageView>();
  std::string encoded;
  encoded.reserve(10 + tag.size() + payload);
  encoded += "\"html\":\"";
  encoded += tag;
  encoded.append(payload, 'p');
  encoded += "\"";
  v->members.push_back({"html", std::move(encoded)});
  return v;
}

ViewKey key(std::uint32_t uid, std::string folder = "INBOX") {
  return ViewKey{"ann@example.test", std::move(folder), 1700000000, uid, false};
}

TEST(ViewCache, KeysDifferInEveryPart) {
  ViewCache cache(1 << 20);
  const ViewKey base = key(5);
  auto kept = viewOf(100, "base");
  cache.put(base, kept);
  EXPECT_EQ(cache.find(base), kept);

  struct Row {
    const char* name;
    ViewKey k;
  } rows[] = {
      {"images shown", {base.mailbox, base.folder, base.uidValidity, base.uid, true}},
      {"another UIDVALIDITY", {base.mailbox, base.folder, base.uidValidity + 1, base.uid, false}},
      {"another uid", {base.mailbox, base.folder, base.uidValidity, base.uid + 1, false}},
      {"another folder", {base.mailbox, "Archive", base.uidValidity, base.uid, false}},
      {"folder names are exact", {base.mailbox, "inbox", base.uidValidity, base.uid, false}},
      {"another mailbox", {"bob@example.test", base.folder, base.uidValidity, base.uid, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cache.find(row.k), nullptr);
    auto other = viewOf(100, row.name);
    cache.put(row.k, other);
    EXPECT_EQ(cache.find(row.k), other);
  }
  // Every variant is kept beside the first, none replaced it.
  EXPECT_EQ(cache.find(base), kept);
  EXPECT_EQ(cache.size(), 1 + std::size(rows));
}

TEST(ViewCache, EvictsLeastRecentlyUsed) {
  const std::size_t each = ViewCache::entryBytes(key(1), *viewOf(1000));
  // Room for eight entries, each just under an eighth of the cap.
  ViewCache cache(each * 8 + each / 2);
  std::vector<std::shared_ptr<const MessageView>> views;
  for (std::uint32_t uid = 1; uid <= 8; ++uid) {
    views.push_back(viewOf(1000));
    cache.put(key(uid), views.back());
  }
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(cache.bytes(), each * 8);
  // Using 1 and 2 leaves 3 the least recently used.
  EXPECT_EQ(cache.find(key(1)), views[0]);
  EXPECT_EQ(cache.find(key(2)), views[1]);
  cache.put(key(9), viewOf(1000));
  EXPECT_EQ(cache.find(key(3)), nullptr);
  // Using 4 makes 5 the next to go, not 1.
  EXPECT_NE(cache.find(key(4)), nullptr);
  cache.put(key(10), viewOf(1000));
  EXPECT_EQ(cache.find(key(5)), nullptr);
  for (std::uint32_t uid : {1u, 2u, 4u, 6u, 7u, 8u, 9u, 10u}) EXPECT_NE(cache.find(key(uid)), nullptr) << uid;
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_LE(cache.bytes(), cache.cap());
}

TEST(ViewCache, NeverHoldsMoreThanTheCap) {
  ViewCache cache(64 * 1024);
  const std::uint32_t n = 400;
  for (std::uint32_t uid = 1; uid <= n; ++uid) {
    // Sizes from tiny to just under an eighth of the cap, in an uneven order.
    cache.put(key(uid), viewOf((uid * 2654435761u) % 7000));
    ASSERT_LE(cache.bytes(), cache.cap()) << uid;
  }
  // Nothing was used again, so what is left is the latest puts, every one of
  // them down to the first one evicted, and the accounting adds up.
  std::size_t counted = 0;
  std::uint32_t oldest = n + 1;
  while (oldest > 1) {
    auto v = cache.find(key(oldest - 1));
    if (!v) break;
    counted += ViewCache::entryBytes(key(oldest - 1), *v);
    --oldest;
  }
  for (std::uint32_t uid = 1; uid < oldest; ++uid) EXPECT_EQ(cache.find(key(uid)), nullptr) << uid;
  EXPECT_EQ(cache.size(), n + 1 - oldest);
  EXPECT_EQ(counted, cache.bytes());
  EXPECT_GT(cache.size(), 10u);
  // And the next older entry would not have fitted beside them.
  EXPECT_GT(counted + ViewCache::entryBytes(key(oldest - 1), *viewOf(((oldest - 1) * 2654435761u) % 7000)),
            cache.cap());
}

TEST(ViewCache, OversizeEntriesAreNotKept) {
  ViewCache cache(80 * 1024);
  const std::size_t limit = cache.cap() / 8;
  cache.put(key(1), viewOf(1000));
  const std::size_t before = cache.bytes();
  auto over = viewOf(limit);  // payload alone is the limit: the entry is over it
  ASSERT_GT(ViewCache::entryBytes(key(2), *over), limit);
  cache.put(key(2), over);
  EXPECT_EQ(cache.find(key(2)), nullptr);
  EXPECT_EQ(cache.bytes(), before);
  EXPECT_NE(cache.find(key(1)), nullptr);  // nothing was evicted for it

  // Just under the limit is kept.
  const std::size_t fits = limit - (ViewCache::entryBytes(key(3), *viewOf(0)) + 64);
  cache.put(key(3), viewOf(fits));
  EXPECT_NE(cache.find(key(3)), nullptr);
}

TEST(ViewCache, ReplacingAKeyKeepsOneEntry) {
  ViewCache cache(1 << 20);
  cache.put(key(1), viewOf(5000));
  auto newer = viewOf(10);
  cache.put(key(1), newer);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(key(1)), newer);
  EXPECT_EQ(cache.bytes(), ViewCache::entryBytes(key(1), *newer));
}

// Requests on several io threads find and fill the cache at once; a view
// handed out stays valid after it is evicted.
TEST(ViewCache, ConcurrentUse) {
  ViewCache cache(256 * 1024);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &wrong, t] {
      for (std::uint32_t i = 0; i < 2000; ++i) {
        std::uint32_t uid = (i * 7 + static_cast<std::uint32_t>(t)) % 300 + 1;
        const std::string tag = "uid" + std::to_string(uid) + ":";
        if (auto v = cache.find(key(uid))) {
          if (v->members.at(0).encoded.compare(8, tag.size(), tag) != 0) ++wrong;
        } else {
          cache.put(key(uid), viewOf(uid * 10, tag));
        }
        if (cache.bytes() > cache.cap()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.bytes(), cache.cap());
  EXPECT_GT(cache.size(), 0u);
}

}  // namespace
}  // namespace wm::webmail
