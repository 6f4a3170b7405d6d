/*
 * Exercises the set-aside rules around a fixed moment T0 in whole days: hiding, pruning and the
 * cap, the stored form, and how entries remove conversations from classifyFollowups.
 */
#include "internal/webmail/insights/aside.hpp"
#include "internal/webmail/insights/insights.hpp"

#include <gtest/gtest.h>

namespace wm::webmail::insights {
namespace {

constexpr std::int64_t kDay = 86400;
// Tuesday 2026-03-03 00:00:00 UTC.
constexpr std::int64_t T0 = 1772496000;

TEST(FollowupAside, HidesUntilANewerMessageOrItsTime) {
  Aside a;
  // Both entries are a day old, well inside the follow-up window, so neither is pruned.
  setAside(a, "done@x", {T0 - kDay, 0}, T0);
  setAside(a, "snoozed@x", {T0 - kDay, T0 + kDay}, T0);
  struct Case {
    std::string key;
    std::int64_t latest, now;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"done@x", T0 - kDay, T0 + 30 * kDay, true},       // done: as long as nothing new comes
      {"done@x", T0 - 2 * kDay, T0, true},               // an older newest message (deleted since)
      {"done@x", T0 - kDay + 1, T0, false},              // someone wrote again
      {"snoozed@x", T0 - kDay, T0 + kDay - 1, true},     // before its time
      {"snoozed@x", T0 - kDay, T0 + kDay, false},        // its time has come
      {"snoozed@x", T0, T0 + 1, false},                  // a newer message before its time
      {"other@x", T0 - kDay, T0, false},                 // never set aside
  };
  for (const auto& c : cases)
    EXPECT_EQ(isAside(a, c.key, c.latest, c.now), c.hidden) << c.key << " " << c.latest - T0 << " " << c.now - T0;
}

TEST(FollowupAside, DropsEntriesThatHideNothingAndKeepsTheNewest) {
  Aside a;
  // passed@x survives its own insertion at T0 but not the third one at T0+20, when its time has
  // gone; ancient@x is older than the window and is dropped as it is added.
  setAside(a, "passed@x", {T0 - kDay, T0 + 10}, T0);
  setAside(a, "ancient@x", {T0 - (kFollowupDays + 1) * kDay, 0}, T0);
  setAside(a, "recent@x", {T0 - kDay, 0}, T0 + 20);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_TRUE(a.contains("recent@x"));
  // Replacing an entry moves its message on.
  setAside(a, "recent@x", {T0, 0}, T0 + 20);
  EXPECT_EQ(a.at("recent@x").latest, T0);

  Aside many;
  // Each insertion past the cap evicts the entry with the smallest latest, so after kMaxAside+3
  // insertions k0, k1 and k2 are gone.
  for (std::size_t i = 0; i < kMaxAside + 3; ++i)
    setAside(many, "k" + std::to_string(i) + "@x", {T0 + static_cast<std::int64_t>(i), 0}, T0);
  EXPECT_EQ(many.size(), kMaxAside);
  EXPECT_FALSE(many.contains("k0@x"));
  EXPECT_FALSE(many.contains("k2@x"));
  EXPECT_TRUE(many.contains("k3@x"));
  EXPECT_TRUE(many.contains("k" + std::to_string(kMaxAside + 2) + "@x"));
}

TEST(FollowupAside, StoredForm) {
  Aside a;
  setAside(a, "a@x", {T0, 0}, T0);
  setAside(a, "b@x", {T0 - 5, T0 + 60}, T0);
  auto back = parseAside(asideJSON(a));
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at("a@x").latest, T0);
  EXPECT_EQ(back->at("a@x").until, 0);
  EXPECT_EQ(back->at("b@x").until, T0 + 60);
  // "until" may be left out.
  auto bare = parseAside(R"({"c@x": {"latest": 7}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->at("c@x").latest, 7);
  // Not JSON, not an object, an entry that is not an object, no latest, a string latest, a boolean
  // until and a fractional latest are all refused.
  for (std::string bad : {"", "[]", "{\"a\": 1}", "{\"a\": {}}", "{\"a\": {\"latest\": \"1\"}}",
                          "{\"a\": {\"latest\": 1, \"until\": true}}", "{\"a\": {\"latest\": 1.5}}"})
    EXPECT_FALSE(parseAside(bad)) << bad;
}

TEST(FollowupAside, LeftOutOfTheLists) {
  auto msg = [](std::string subject, std::string folder, std::string from, std::int64_t date, std::string root) {
    threadMsg t;
    t.Subject = subject;
    t.Folder = std::move(folder);
    t.From = {{"", std::move(from)}};
    t.Date = date;
    t.MessageID = subject + "@mid.test";
    if (!root.empty()) t.References = "<" + root + ">";
    return t;
  };
  const std::string me = "me@example.test";
  Mine who;
  who.addrs = {me};
  who.sentFolders = {"Sent"};
  const std::vector<threadMsg> msgs = {
      msg("ask", "INBOX", "ann@example.test", T0 - kDay, ""),
      msg("ask2", "INBOX", "bob@example.test", T0 - kDay, ""),
      msg("q", "INBOX", "cy@example.test", T0 - 5 * kDay, ""),
      msg("re-q", "Sent", me, T0 - 3 * kDay, "q@mid.test"),
  };
  auto all = classifyFollowups(msgs, who, T0, nullptr);
  EXPECT_EQ(all.awaiting.size(), 2u);
  EXPECT_EQ(all.waiting.size(), 1u);

  Aside a;
  // The stored latest dates equal each group's newest message, so both groups hide; q's entry also
  // ends at T0+kDay.
  setAside(a, "ask@mid.test", {T0 - kDay, 0}, T0);
  setAside(a, "q@mid.test", {T0 - 3 * kDay, T0 + kDay}, T0);
  auto some = classifyFollowups(msgs, who, T0, &a);
  ASSERT_EQ(some.awaiting.size(), 1u);
  EXPECT_EQ(some.awaiting[0].Subject, "ask2");
  EXPECT_TRUE(some.waiting.empty());
  // The snoozed one is back once its time has come.
  auto later = classifyFollowups(msgs, who, T0 + kDay, &a);
  ASSERT_EQ(later.waiting.size(), 1u);
  EXPECT_EQ(later.waiting[0].Subject, "re-q");
  EXPECT_EQ(later.awaiting.size(), 1u);
}

}  // namespace
}  // namespace wm::webmail::insights
