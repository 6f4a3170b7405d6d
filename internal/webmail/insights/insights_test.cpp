/*
 * Tests the follow-up and analytics functions on messages built from the compact M description.
 * make() turns each M into a threadMsg whose Message-ID comes from the subject and whose
 * References start with the root, so messages sharing a root form one conversation. mine() gives
 * the user two addresses and one Sent folder. Most tests run a table of cases through one function
 * and compare subjects, counts or encoded JSON. The time-zone test changes the process's TZ and
 * restores it before it ends.
 */
#include "internal/webmail/insights/insights.hpp"

#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace wm::webmail::insights {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
// Tuesday 2026-03-03 00:00:00 UTC.
constexpr std::int64_t T0 = 1772496000;
// One of the two addresses in mine(), so messages from it count as the user's own.
const std::string kMe = "me@example.test";

// Fields are in this order so that brace-initialised cases can leave out the trailing category and
// recipients.
struct M {
  std::string subject;  // also the Message-ID's local part
  std::string folder;
  std::string from;     // address
  std::int64_t date;
  std::string root;     // References' first id ("" : a conversation of its own)
  std::string category;
  std::vector<addr> to;
};

threadMsg make(const M& m) {
  threadMsg t;
  t.Subject = m.subject;
  t.Folder = m.folder;
  // An empty address leaves From empty, so the message has no first From entry at all.
  if (!m.from.empty()) t.From = {{"", m.from}};
  t.Date = m.date;
  // A subject starting with "nokey" makes a message without any id.
  if (!m.subject.starts_with("nokey")) t.MessageID = m.subject + "@mid.test";
  // The root goes first because the conversation key is the first id of References; without a root
  // the key falls back to the message's own Message-ID.
  if (!m.root.empty()) t.References = "<" + m.root + "> <" + t.MessageID + ">";
  t.Category = m.category;
  t.To = m.to;
  return t;
}

std::vector<threadMsg> make(const std::vector<M>& list) {
  std::vector<threadMsg> out;
  for (const auto& m : list) out.push_back(make(m));
  return out;
}

// The alias checks that any of the user's addresses makes a message their own, not just kMe.
Mine mine() {
  Mine m;
  m.addrs = {kMe, "alias@example.test"};
  m.sentFolders = {"Sent"};
  return m;
}

// Returns subjects in list order, so the comparisons also check the newest-first ordering.
std::vector<std::string> subjects(const std::vector<threadMsg>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.Subject);
  return out;
}

// Conversation keys drop surrounding whitespace and doubled angle brackets and are lower-cased. An
// empty or "<>" id gives no key. Robot detection looks only at the local part, case-insensitively,
// so a robot-like domain such as no-reply.test does not count.
TEST(Insights, ThreadRootAndRobots) {
  struct Case {
    std::string refs, mid, want;
  };
  const std::vector<Case> roots = {
      {"<Root@X.test> <b@x>", "c@x", "root@x.test"},
      {"  <<a@x>>\t<b@x>", "", "a@x"},
      {"", "<<Solo@X>>", "solo@x"},
      {"", "", ""},
      {"<>", "", ""},
  };
  for (const auto& c : roots) {
    messageHeader h;
    h.References = c.refs;
    h.MessageID = c.mid;
    EXPECT_EQ(threadRootTM(h), c.want) << c.refs << " / " << c.mid;
  }

  struct Robot {
    std::string from;
    bool want;
  };
  const std::vector<Robot> robots = {
      {"no-reply@shop.test", true},   {"NoReply@shop.test", true},
      {"do-not-reply@x", true},       {"donotreply-7@x", true},
      {"MAILER-DAEMON@x", true},      {"mailer_daemon@x", true},
      {"postmaster@x", true},         {"notifications@x", true},
      {"notify@x", true},             {"bounce+123@x", true},
      {"automated@x", true},          {"ann@no-reply.test", false},
      {"ann@x", false},               {"", false},
  };
  for (const auto& r : robots) {
    messageHeader h;
    if (!r.from.empty()) h.From = {{"Name", r.from}};
    EXPECT_EQ(looksAutomated(h), r.want) << r.from;
  }

  messageHeader own;
  own.From = {{"Me", "ME@Example.Test"}, {"", "ann@x"}};
  EXPECT_TRUE(isOwn(own, mine().addrs));
  own.From = {{"", "ann@x"}, {"Me", kMe}};
  EXPECT_FALSE(isOwn(own, mine().addrs));  // only the first From counts
  EXPECT_FALSE(isOwn(messageHeader{}, mine().addrs));
}

// Each case gives messages, the current time and the expected awaiting and waiting subjects in
// order. At 48 hours the user's last message is exactly kWaitingAfter old and counts as waiting;
// at 47 hours it does not. Folder "inbox" is treated as INBOX. Messages filed in Archive take no
// part. When two messages share a date, the first one seen stays the latest, so "q" still awaits
// an answer.
TEST(Insights, Followups) {
  struct Case {
    std::string name;
    std::vector<M> msgs;
    std::int64_t now;
    std::vector<std::string> awaiting, waiting;
    Mine who = mine();
  };
  const std::int64_t yesterday = T0 - kDay;
  std::vector<Case> cases = {
      {"the other side wrote last into INBOX",
       {{"q", "INBOX", "ann@x", yesterday, ""}}, T0, {"q"}, {}},
      {"a no-reply sender is not awaited",
       {{"q", "INBOX", "no-reply@shop.test", yesterday, ""}}, T0, {}, {}},
      {"the updates category is not awaited",
       {{"q", "INBOX", "ann@x", yesterday, "", "updates"}}, T0, {}, {}},
      {"received into Archive is not a follow-up",
       {{"q", "Archive", "ann@x", yesterday, ""}}, T0, {}, {}},
      {"answered: the user wrote last, not two days ago yet",
       {{"q", "INBOX", "ann@x", T0 - 3 * kHour, "r"}, {"a", "Sent", kMe, T0 - kHour, "r"}},
       T0, {}, {}},
      {"waiting at 48 hours",
       {{"q", "INBOX", "ann@x", T0 - 50 * kHour, "r"}, {"a", "Sent", kMe, T0 - 48 * kHour, "r"}},
       T0, {}, {"a"}},
      {"not waiting at 47 hours",
       {{"q", "INBOX", "ann@x", T0 - 50 * kHour, "r"}, {"a", "Sent", kMe, T0 - 47 * kHour, "r"}},
       T0, {}, {}},
      {"only the user's own messages: never waiting",
       {{"a", "Sent", kMe, T0 - 30 * kDay, "r"}, {"b", "Sent", "alias@example.test", T0 - 20 * kDay, "r"}},
       T0, {}, {}},
      {"the other side answered the user's message",
       {{"a", "Sent", kMe, T0 - 5 * kDay, "r"}, {"q", "INBOX", "ann@x", T0 - 4 * kDay, "r"}},
       T0, {"q"}, {}},
      {"a reply filed in Archive takes no part",
       {{"a", "Sent", kMe, T0 - 5 * kDay, "r"}, {"q", "Archive", "ann@x", T0 - 4 * kDay, "r"}},
       T0, {}, {}},
      {"no conversation key: skipped",
       {{"nokey", "INBOX", "ann@x", yesterday, ""}}, T0, {}, {}},
      {"newest first across conversations",
       {{"old", "INBOX", "ann@x", T0 - 3 * kDay, ""},
        {"new", "inbox", "bob@x", T0 - kDay, ""},
        {"mid", "INBOX", "cy@x", T0 - 2 * kDay, ""}},
       T0, {"new", "mid", "old"}, {}},
      {"equal dates: the first one seen stays the latest",
       {{"q", "INBOX", "ann@x", T0 - 3 * kDay, "r"}, {"a", "Sent", kMe, T0 - 3 * kDay, "r"}},
       T0, {"q"}, {}},
  };
  // Sent mail is found by the folder's role, not by its name.
  Case role{"sent by role",
            {{"q", "INBOX", "ann@x", T0 - 5 * kDay, "r"}, {"a", "Sent Items", kMe, T0 - 4 * kDay, "r"},
             {"q2", "INBOX", "bob@x", T0 - 5 * kDay, "s"}, {"a2", "sent", kMe, T0 - 4 * kDay, "s"}},
            T0, {"q2"}, {"a"}};
  // Only "Sent Items" has the Sent role here. "a" therefore makes conversation "r" waiting. "a2"
  // in the folder named "sent" is ignored, so "q2" still awaits an answer.
  role.who.sentFolders = {"Sent Items"};
  cases.push_back(role);

  for (const auto& c : cases) {
    // Runs without a set-aside list, so no conversation is hidden.
    auto got = classifyFollowups(make(c.msgs), c.who, c.now);
    EXPECT_EQ(subjects(got.awaiting), c.awaiting) << c.name;
    EXPECT_EQ(subjects(got.waiting), c.waiting) << c.name;
  }
}

// Root "R" folds to "r", so all four messages share one key. The Archive message "x" is left out
// even though it is newest. The newest remaining message, "b", becomes latest, with lastMine from
// "b" and lastThem from "q".
TEST(Insights, GroupKeepsNewestAndLastTimes) {
  auto msgs = make({{"a", "Sent", kMe, T0 - 9 * kDay, "r"},
                    {"q", "INBOX", "ann@x", T0 - 8 * kDay, "r"},
                    {"b", "Sent", kMe, T0 - 7 * kDay, "R"},
                    {"x", "Archive", "ann@x", T0, "r"}});
  auto groups = groupFollowups(msgs, mine());
  ASSERT_EQ(groups.size(), 1u);
  const auto& g = groups.at("r");
  ASSERT_NE(g.latest, nullptr);
  EXPECT_EQ(g.latest->Subject, "b");
  EXPECT_EQ(g.lastMine, T0 - 7 * kDay);
  EXPECT_EQ(g.lastThem, T0 - 8 * kDay);
}

// Worked cases: 659 s rounds down to 10 minutes. One own message at +1200 s answers both earlier
// questions, giving 20 and 19 minutes. One second gives 0 minutes but still counts. A same-second
// or 30-day reply gives nothing. A too-late reply is discarded but still ends the earlier wait, so
// only the later 300 s answer yields 5.
TEST(Insights, AnswerTimes) {
  struct Case {
    std::string name;
    std::vector<convMsg> conv;  // in any order
    std::vector<std::int64_t> want;  // minutes, ascending
  };
  const std::vector<Case> cases = {
      {"one answer", {{T0 + 600, true}, {T0, false}}, {10}},
      {"rounded down", {{T0, false}, {T0 + 659, true}}, {10}},
      {"several unanswered before one answer",
       {{T0, false}, {T0 + 60, false}, {T0 + 1200, true}}, {19, 20}},
      {"the first later own message answers",
       {{T0, false}, {T0 + 120, true}, {T0 + 6000, true}}, {2}},
      {"own message first answers nothing", {{T0, true}, {T0 + 60, false}}, {}},
      {"31 days later: no answer time", {{T0, false}, {T0 + 31 * kDay, true}}, {}},
      {"just under 30 days", {{T0, false}, {T0 + 2591999, true}}, {43199}},
      {"30 days exactly: no answer time", {{T0, false}, {T0 + 2592000, true}}, {}},
      {"same second: no answer time", {{T0, false}, {T0, true}}, {}},
      {"one second", {{T0, false}, {T0 + 1, true}}, {0}},
      {"a too-late answer still ends the wait", {{T0, false}, {T0 + 40 * kDay, true}, {T0 + 41 * kDay, false}, {T0 + 41 * kDay + 300, true}}, {5}},
  };
  // The case is taken by value because threadResponseDeltas sorts its input. The output is sorted
  // here because the function walks from the end and gives no ascending order.
  for (auto c : cases) {
    std::vector<std::int64_t> got;
    threadResponseDeltas(c.conv, got);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }

  struct Median {
    std::vector<std::int64_t> mins;
    std::int64_t want;
  };
  // For an even count the element at count/2 is taken, e.g. {10,20,30,40} gives 30 and {1,2} gives
  // 2.
  const std::vector<Median> medians = {
      {{10, 20, 30, 40}, 30}, {{40, 10, 30, 20}, 30}, {{}, 0}, {{7}, 7}, {{9, 1, 5}, 5}, {{1, 2}, 2},
  };
  // medianResponseMins reorders its argument, so a copy is passed.
  for (auto m : medians) {
    auto in = m.mins;
    EXPECT_EQ(medianResponseMins(in), m.want) << ::testing::PrintToString(m.mins);
  }
}

// "Cy" leads with 9. The three counts of 5 come in byte order, where capitals sort before lower
// case: "Ann", "Zed", "bob". Four of the seven ones fill the remaining places, and an empty map
// gives nothing.
TEST(Insights, TopN) {
  std::unordered_map<std::string, std::int64_t> counts = {
      {"Zed", 5}, {"Ann", 5}, {"bob", 5}, {"Cy", 9}, {"a", 1}, {"b", 1}, {"c", 1},
      {"d", 1},   {"e", 1},   {"f", 1},   {"g", 1},
  };
  auto top = topN(counts, 8);
  std::vector<std::string> labels;
  for (const auto& n : top) labels.push_back(n.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Cy", "Ann", "Zed", "bob", "a", "b", "c", "d"}));
  EXPECT_EQ(top[0].Count, 9);
  EXPECT_TRUE(topN({}, 8).empty());
}

// Only plain digits from 1 to 730 are accepted. A sign, a space, a suffix or an overlong digit
// string, including ones beyond 64 bits, all give the default 30.
TEST(Insights, Range) {
  struct Case {
    std::string in;
    int want;
  };
  const std::vector<Case> cases = {
      {"7", 7},   {"1", 1},     {"730", 730}, {"0", 30},  {"-5", 30},   {"abc", 30},
      {"1000", 30}, {"731", 30}, {"", 30},   {"+7", 30}, {" 7", 30},   {"7d", 30},
      {"99999999999999999999999999", 30}, {"18446744073709551623", 30},
  };
  for (const auto& c : cases) EXPECT_EQ(analyticsRange(c.in), c.want) << c.in;
}

// At -5 h, 02:00 UTC Tuesday is Monday 21:00 local, whose local midnight is T0 - kDay + 5 h. At
// offset 0, one second before the epoch falls on Wednesday at 23:00 with midnight -kDay, so
// negative times round down to the earlier day.
TEST(Insights, LocalTimeSlots) {
  struct Case {
    std::int64_t offset, at;
    localSlot want;
  };
  const std::vector<Case> cases = {
      {0, T0 + 13 * kHour + 59, {T0, 2, 13}},            // Tuesday 13:00
      {3600, T0 - 1800, {T0 - 3600, 2, 0}},              // 23:30 UTC Monday is Tuesday 00:30
      {-5 * 3600, T0 + 2 * kHour, {T0 - kDay + 5 * kHour, 1, 21}},
      {0, 0, {0, 4, 0}},                                 // Thursday
      {0, -1, {-kDay, 3, 23}},                           // before the epoch
  };
  for (const auto& c : cases) {
    auto s = fixedOffset(c.offset)(c.at);
    EXPECT_EQ(s.midnight, c.want.midnight) << c.offset << " " << c.at;
    EXPECT_EQ(s.weekday, c.want.weekday) << c.offset << " " << c.at;
    EXPECT_EQ(s.hour, c.want.hour) << c.offset << " " << c.at;
  }
}

// The server's time zone, asked once per steady day, agrees with the C
// library's local time across offset changes (an hour, half an hour), moving
// forward and backward in time.
TEST(Insights, ServerLocalTimeFollowsTheZone) {
  // Saves TZ so the zones set below do not leak into other tests.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // The zones include hour and half-hour offset changes, plus UTC as a zone without changes.
  for (const char* zone : {"Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe", "UTC"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // 2026-03-01 .. 2026-11-30 every 7 minutes, then back.
    const std::int64_t from = 1772323200, to = 1780272000 + 180 * kDay;
    std::vector<std::int64_t> moments;
    for (std::int64_t t = from; t < to; t += 7 * 60) moments.push_back(t);
    // The backward pass steps 7 min 13 s so the moments land on different seconds and LocalDays
    // sees time moving backwards across its cached days.
    for (std::int64_t t = to; t > from; t -= 7 * 60 + 13) moments.push_back(t);
    std::size_t wrong = 0;
    // LocalDays keeps a reference to its LocalTime, so zoneFn must outlive days.
    const LocalTime zoneFn = serverLocalTime;
    LocalDays days(zoneFn);
    for (auto t : moments) {
      const std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      ASSERT_TRUE(::localtime_r(&tt, &tm));
      const int hour = tm.tm_hour, wday = tm.tm_wday;
      // mktime with tm_isdst = -1 gives the C library's own local midnight, the reference both
      // functions are checked against.
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      tm.tm_isdst = -1;
      const std::int64_t mid = std::mktime(&tm);
      auto direct = serverLocalTime(t);
      auto s = days(t);
      if (s.hour != hour || s.weekday != wday || s.midnight != mid || direct.hour != hour ||
          direct.midnight != mid) {
        // Reports only the first three mismatches per zone; the count still covers them all.
        if (++wrong <= 3) ADD_FAILURE() << zone << " at " << t << ": " << s.midnight << "/" << s.weekday << "/"
                                         << s.hour << " want " << mid << "/" << wday << "/" << hour;
      }
    }
    EXPECT_EQ(wrong, 0u) << zone;
  }
  // Restores TZ, or unsets it when it was unset, then re-reads the zone.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Received 5 covers q2, arch, q1, open and news; Sent 2 covers a2 and a1, whose upper-case alias
// still matches. Days run oldest first: Monday has open and news, Tuesday has q1 in and a1 out,
// Wednesday has arch, Thursday has q2 in and a2 out. Answer times are 630 s, giving 10 minutes,
// and 20 minutes. The sent a1 at Tuesday 00:10 stays out of the heatmap. Senders with equal counts
// are ordered by label in byte order.
TEST(Insights, Analytics) {
  const std::vector<addr> toOther = {{"Me", kMe}, {"Bob B", "bob@x"}, {"", "cy@x"}, {"x", ""}};
  // Newest first, as the index answers.
  auto msgs = make({
      {"a2", "Sent", kMe, T0 + 2 * kDay + 9 * kHour, "r2", "", toOther},
      {"q2", "INBOX", "ann@x", T0 + 2 * kDay + 8 * kHour + 40 * 60, "r2"},
      {"arch", "Archive", "zed@x", T0 + kDay + 15 * kHour, ""},
      {"a1", "Sent", "ALIAS@example.test", T0 + 10 * 60 + 30, "r1", "", {{"", "bob@x"}}},
      {"q1", "INBOX", "ann@x", T0, "r1"},
      {"open", "INBOX", "dan@x", T0 - kDay + 23 * kHour, ""},
      {"news", "INBOX", "no-reply@shop.test", T0 - kDay + 22 * kHour, "", "updates"},
  });
  // Gives the Archive message a display name so its sender is labelled "Zed Z" rather than by
  // address.
  msgs[2].From[0].Name = "Zed Z";
  auto r = computeAnalytics(msgs, mine(), 30, T0 + 3 * kDay, fixedOffset(0));
  EXPECT_EQ(r.RangeDays, 30);
  EXPECT_EQ(r.Received, 5);  // the Archive message counts here
  EXPECT_EQ(r.Sent, 2);

  ASSERT_EQ(r.VolumeDay.size(), 4u);
  const std::vector<std::array<std::int64_t, 3>> vol = {
      {T0 - kDay, 2, 0}, {T0, 1, 1}, {T0 + kDay, 1, 0}, {T0 + 2 * kDay, 1, 1}};
  for (std::size_t i = 0; i < vol.size(); ++i) {
    EXPECT_EQ(r.VolumeDay[i].Day, vol[i][0]) << i;
    EXPECT_EQ(r.VolumeDay[i].In, vol[i][1]) << i;
    EXPECT_EQ(r.VolumeDay[i].Out, vol[i][2]) << i;
  }

  auto pairs = [](const std::vector<nameCount>& l) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& n : l) out.emplace_back(n.Label, n.Count);
    return out;
  };
  using P = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(pairs(r.TopSenders), (P{{"ann@x", 2}, {"Zed Z", 1}, {"dan@x", 1}, {"no-reply@shop.test", 1}}));
  // The user's own address among the recipients is not counted; an empty
  // address is skipped; a nameless one is counted under its address.
  EXPECT_EQ(pairs(r.TopRecipients), (P{{"Bob B", 1}, {"bob@x", 1}, {"cy@x", 1}}));

  // Answer times 10 and 20 minutes: the upper middle.
  EXPECT_EQ(r.ResponseMedianMins, 20);
  // "open" waits for an answer; the newsletter and Archive mail do not.
  EXPECT_EQ(r.ReplyDebt, 1);

  // Received only: Monday 22:00 and 23:00, Tuesday 00:00, Wednesday 15:00,
  // Thursday 08:00.
  std::int64_t total = 0;
  for (const auto& row : r.Heatmap)
    for (auto c : row) total += c;
  EXPECT_EQ(total, 5);
  EXPECT_EQ(r.Heatmap[1][22], 1);
  EXPECT_EQ(r.Heatmap[1][23], 1);
  EXPECT_EQ(r.Heatmap[2][0], 1);
  EXPECT_EQ(r.Heatmap[3][15], 1);
  EXPECT_EQ(r.Heatmap[4][8], 1);

  // One hour east, Monday 23:00 moves to Tuesday 00:00, and days follow.
  auto east = computeAnalytics(msgs, mine(), 30, T0 + 3 * kDay, fixedOffset(3600));
  EXPECT_EQ(east.Heatmap[1][22], 0);
  EXPECT_EQ(east.Heatmap[1][23], 1);
  EXPECT_EQ(east.Heatmap[2][0], 1);
  EXPECT_EQ(east.Heatmap[2][1], 1);
  EXPECT_EQ(east.VolumeDay.front().Day, T0 - kDay - 3600);
}

// Four conversations are answered after 10, 20, 30 and 40 minutes; the element at index 2 gives
// 30. "early" sits inside the 90-day range but is answered 31 days later, so it adds no time.
// Every conversation ends with an own message, so the reply debt is 0.
TEST(Insights, AnalyticsMedianOfFourAnswers) {
  std::vector<M> list;
  const std::int64_t mins[] = {10, 20, 30, 40};
  for (int i = 0; i < 4; ++i) {
    const std::string r = "r" + std::to_string(i);
    const std::int64_t at = T0 + i * kDay;
    list.push_back({"a" + r, "Sent", kMe, at + mins[i] * 60, r});
    list.push_back({"q" + r, "INBOX", "ann@x", at, r});
  }
  // A reply 31 days later adds nothing.
  list.push_back({"late", "Sent", kMe, T0 - 10 * kDay, "old"});
  list.push_back({"early", "INBOX", "ann@x", T0 - 41 * kDay, "old"});
  auto r = computeAnalytics(make(list), mine(), 90, T0 + 10 * kDay, fixedOffset(0));
  EXPECT_EQ(r.ResponseMedianMins, 30);
  EXPECT_EQ(r.ReplyDebt, 0);
  // Nothing to measure: 0.
  EXPECT_EQ(computeAnalytics({}, mine(), 30, T0, fixedOffset(0)).ResponseMedianMins, 0);
}

// While not indexing, empty lists encode as []. While indexing, the three lists are null. The
// heatmap is always 7 rows of 24 zeros and RangeDays defaults to 30. The member names and their
// order are fixed, and days and counts encode as objects with camel-case keys.
TEST(Insights, AnalyticsJSON) {
  analyticsResult empty;
  empty.RangeDays = 7;
  auto computed = json::encodeJSON(json::toJSON(empty));
  EXPECT_NE(computed.find("\"volumeDay\":[]"), std::string::npos) << computed;
  EXPECT_NE(computed.find("\"topSenders\":[]"), std::string::npos) << computed;
  EXPECT_NE(computed.find("\"indexing\":false"), std::string::npos) << computed;

  analyticsResult indexing;
  indexing.Indexing = true;
  auto jv = json::toJSON(indexing);
  const auto& o = jv.as_object();
  EXPECT_TRUE(o.at("volumeDay").is_null());
  EXPECT_TRUE(o.at("topSenders").is_null());
  EXPECT_TRUE(o.at("topRecipients").is_null());
  EXPECT_EQ(o.at("rangeDays").as_int64(), 30);
  ASSERT_EQ(o.at("heatmap").as_array().size(), 7u);
  for (const auto& row : o.at("heatmap").as_array()) {
    ASSERT_EQ(row.as_array().size(), 24u);
    for (const auto& c : row.as_array()) EXPECT_EQ(c.as_int64(), 0);
  }
  const std::vector<std::string> members = {"rangeDays", "received", "sent", "volumeDay",
                                            "topSenders", "topRecipients", "responseMedianMins",
                                            "heatmap", "replyDebt", "unsubscribed", "indexing"};
  std::vector<std::string> got;
  for (const auto& kv : o) got.emplace_back(kv.key());
  EXPECT_EQ(got, members);

  analyticsResult one;
  one.VolumeDay = {{T0, 2, 1}};
  one.TopSenders = {{"Ann", 3}};
  auto v = json::toJSON(one).as_object();
  EXPECT_EQ(json::encodeJSON(v.at("volumeDay")), "[{\"day\":1772496000,\"in\":2,\"out\":1}]");
  EXPECT_EQ(json::encodeJSON(v.at("topSenders")), "[{\"label\":\"Ann\",\"count\":3}]");
}

}  // namespace
}  // namespace wm::webmail::insights
