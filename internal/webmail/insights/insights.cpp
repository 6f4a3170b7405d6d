/*
 * Sorts conversations into follow-up lists and computes mailbox analytics. Messages are grouped by
 * a thread key (the first References id, else the Message-ID); only INBOX and sent folders feed
 * follow-up groups, whose newest message decides between awaiting a reply, waiting for one, or
 * neither. computeAnalytics makes one pass for totals, per-day volume, senders, recipients and an
 * hour-by-weekday heatmap, then uses the same groups for reply debt and per-conversation timings
 * for the median response. Local days come from a LocalTime function, with LocalDays reusing a day
 * whose offset does not change.
 */
#include "internal/webmail/insights/insights.hpp"

#include "internal/base/text.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>

namespace wm::webmail::insights {
namespace bj = boost::json;

namespace {

// Strips only runs of angle brackets at the two ends: "<<a@x>" gives "a@x".
std::string_view stripBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

bool isInbox(const threadMsg& m) { return iequals(m.Folder, "INBOX"); }

// INBOX in any letter case, or a folder named exactly in sentFolders.
bool inFollowups(const threadMsg& m, const Mine& mine) {
  return isInbox(m) || mine.sentFolders.count(m.Folder) > 0;
}

// A group's verdict: 1 awaiting, 2 waiting, 0 neither.
int verdict(const followupGroup& g, const Mine& mine, std::int64_t now) {
  // Newest from someone else: awaiting when in INBOX, uncategorised and not automated. Newest own:
  // waiting once the other side has written at all and the own message is kWaitingAfter seconds
  // old.
  const threadMsg& l = *g.latest;
  if (!isOwn(l, mine.addrs)) {
    if (isInbox(l) && l.Category.empty() && !looksAutomated(l)) return 1;
    return 0;
  }
  if (g.lastThem > 0 && now - g.lastMine >= kWaitingAfter) return 2;
  return 0;
}

void newestFirst(std::vector<threadMsg>& list) {
  std::sort(list.begin(), list.end(),
            [](const threadMsg& a, const threadMsg& b) { return a.Date > b.Date; });
}

}  // namespace

std::string threadRootTM(const messageHeader& m) {
  std::string_view refs = trim(m.References);
  // Without white space find_first_of gives npos and substr keeps everything; "<A@x> <b@x>" gives
  // a@x.
  std::string_view first = refs.substr(0, refs.find_first_of(kASCIISpace));
  std::string_view key = stripBrackets(first);
  if (key.empty()) key = stripBrackets(trim(m.MessageID));
  return lowerASCII(key);
}

bool looksAutomated(const messageHeader& m) {
  if (m.From.empty()) return false;
  const std::string& a = m.From.front().Addr;
  // The local part is everything before the first '@', or the whole address without one; substring
  // matching means "notifications" or "bounces" also count.
  const std::string local = lowerASCII(std::string_view(a).substr(0, a.find('@')));
  static constexpr std::array<std::string_view, 11> kRobots = {
      "no-reply",      "noreply",       "donotreply", "do-not-reply", "mailer-daemon", "mailer_daemon",
      "postmaster",    "notification",  "notify",     "bounce",       "automated"};
  return std::any_of(kRobots.begin(), kRobots.end(),
                     [&](std::string_view r) { return local.find(r) != std::string::npos; });
}

bool isOwn(const messageHeader& m, const std::set<std::string>& addrs) {
  if (m.From.empty()) return false;
  // Only the first From address is checked, lowered, so addrs must hold lower-case addresses.
  return addrs.count(lowerASCII(m.From.front().Addr)) > 0;
}

void followupGroup::add(const threadMsg& m, bool own) {
  // Strict comparison: of equal dates, the message added first stays latest.
  if (!latest || latest->Date < m.Date) latest = &m;
  std::int64_t& last = own ? lastMine : lastThem;
  last = std::max(last, m.Date);
}

std::unordered_map<std::string, followupGroup> groupFollowups(const std::vector<threadMsg>& msgs,
                                                              const Mine& mine) {
  std::unordered_map<std::string, followupGroup> groups;
  for (const auto& m : msgs) {
    if (!inFollowups(m, mine)) continue;
    auto key = threadRootTM(m);
    if (key.empty()) continue;
    groups[std::move(key)].add(m, isOwn(m, mine.addrs));
  }
  return groups;
}

followupLists classifyFollowups(const std::vector<threadMsg>& msgs, const Mine& mine,
                                std::int64_t now, const Aside* aside) {
  followupLists out;
  for (const auto& [key, g] : groupFollowups(msgs, mine)) {
    // The aside check uses the group key and its newest date, so a newer message brings the group
    // back.
    if (aside && isAside(*aside, key, g.latest->Date, now)) continue;
    switch (verdict(g, mine, now)) {
      case 1: out.awaiting.push_back(*g.latest); break;
      case 2: out.waiting.push_back(*g.latest); break;
      default: break;
    }
  }
  newestFirst(out.awaiting);
  newestFirst(out.waiting);
  return out;
}

// ---- analytics --------------------------------------------------------------------

namespace {

std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  // C++ % keeps the dividend's sign; adding b gives floor semantics, so -1 mod 86400 is 86399.
  const std::int64_t m = a % b;
  return m < 0 ? m + b : m;
}

struct civil {
  std::int64_t midnight;
  int weekday, hour;
  long offset;
};

// Reads weekday, hour and UTC offset, then clears the time and lets mktime choose DST itself
// (tm_isdst -1) to find that day's local midnight.
bool localParts(std::int64_t unix, civil& out) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return false;
  out.weekday = tm.tm_wday;
  out.hour = tm.tm_hour;
  out.offset = tm.tm_gmtoff;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const std::time_t mid = std::mktime(&tm);
  if (mid == static_cast<std::time_t>(-1)) return false;
  out.midnight = mid;
  return true;
}

}  // namespace

localSlot serverLocalTime(std::int64_t unix) {
  civil here{};
  // Day 0 was a Thursday, weekday 4, so day 1 maps to 5, Friday; 90000 gives hour 1.
  if (!localParts(unix, here)) {
    // No time zone data for this moment: UTC, one moment at a time.
    return localSlot{unix - floorMod(unix, 86400), static_cast<int>((floorMod(unix / 86400, 7) + 4) % 7),
                     static_cast<int>(floorMod(unix, 86400) / 3600), 0, 0, false};
  }
  localSlot s{here.midnight, here.weekday, here.hour, 0, 0, false};
  // The next day's midnight, from a moment well into that day.
  civil next{}, before{}, start{};
  // Midnight plus 36 h lies in the next day even on 23- or 25-hour days; the offsets at midnight,
  // at the day's last second and at the moment must agree for the day to be steady. If any step
  // fails, nextMidnight stays 0 and steady false.
  if (localParts(here.midnight + 36 * 3600, next) && next.midnight > here.midnight &&
      localParts(here.midnight, start) && localParts(next.midnight - 1, before)) {
    s.nextMidnight = next.midnight;
    s.offset = start.offset;
    s.steady = start.offset == before.offset && start.offset == here.offset;
  }
  return s;
}

localSlot LocalDays::operator()(std::int64_t unix) {
  // Inside a cached steady day only the hour changes, from the fixed offset: offset 3600 and a
  // moment at 22:30 UTC give hour 23.
  if (have_ && day_.steady && unix >= day_.midnight && unix < day_.nextMidnight) {
    localSlot s = day_;
    s.hour = static_cast<int>(floorMod(unix + day_.offset, 86400) / 3600);
    return s;
  }
  day_ = zone_(unix);
  have_ = true;
  return day_;
}

LocalTime fixedOffset(std::int64_t seconds) {
  return [seconds](std::int64_t unix) {
    // unix -7200 with offset 0: local -7200, days 0 truncated then -1, into 79200, hour 22;
    // weekday (-1+7+4)%7 = 3, Wednesday; midnight -86400.
    const std::int64_t local = unix + seconds;
    std::int64_t days = local / 86400;
    if (local % 86400 < 0) --days;  // floor for moments before the epoch
    const std::int64_t into = local - days * 86400;
    localSlot s;
    s.midnight = days * 86400 - seconds;
    s.hour = static_cast<int>(into / 3600);
    s.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    s.nextMidnight = s.midnight + 86400;
    s.offset = seconds;
    s.steady = true;
    return s;
  };
}

int analyticsRange(std::string_view text) {
  auto n = parseDigits<std::uint64_t>(text);
  // Text parseDigits rejects, zero, or anything above kMaxRangeDays gives kDefaultRangeDays rather
  // than an error.
  if (!n || *n == 0 || *n > static_cast<std::uint64_t>(kMaxRangeDays)) return kDefaultRangeDays;
  return static_cast<int>(*n);
}

void threadResponseDeltas(std::vector<convMsg>& conv, std::vector<std::int64_t>& out) {
  // Equal dates keep input order. Walking back, each message from the other side is timed to the
  // nearest later own message: them 10:00, them 10:30, me 11:00 give 60 and 30; gaps under a
  // second or beyond kLongestAnswer count nothing, and minutes are truncated.
  std::stable_sort(conv.begin(), conv.end(),
                   [](const convMsg& a, const convMsg& b) { return a.date < b.date; });
  // Walking back, `answer` is the first own message after the current one.
  bool have = false;
  std::int64_t answer = 0;
  for (auto it = conv.rbegin(); it != conv.rend(); ++it) {
    if (it->own) {
      have = true;
      answer = it->date;
      continue;
    }
    if (!have) continue;
    const std::int64_t d = answer - it->date;
    if (d >= 1 && d <= kLongestAnswer) out.push_back(d / 60);
  }
}

std::int64_t medianResponseMins(std::vector<std::int64_t>& mins) {
  if (mins.empty()) return 0;
  auto mid = mins.begin() + static_cast<std::ptrdiff_t>(mins.size() / 2);
  // nth_element reorders the caller's vector; for even counts this is the upper middle, so four
  // values give the third smallest.
  std::nth_element(mins.begin(), mid, mins.end());
  return *mid;
}

std::vector<nameCount> topN(const std::unordered_map<std::string, std::int64_t>& counts,
                            std::size_t n) {
  std::vector<nameCount> all;
  all.reserve(counts.size());
  for (const auto& [label, c] : counts) all.push_back({label, c});
  auto before = [](const nameCount& a, const nameCount& b) {
    // Larger counts first, equal counts by label; only the first k are sorted.
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Label < b.Label;
  };
  const std::size_t k = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), before);
  all.resize(k);
  return all;
}

analyticsResult computeAnalytics(const std::vector<threadMsg>& msgs, const Mine& mine,
                                 int rangeDays, std::int64_t now, const LocalTime& local) {
  analyticsResult r;
  r.RangeDays = rangeDays;
  struct Conv {
    followupGroup group;  // INBOX and sent mail only (follow-ups)
    std::vector<convMsg> msgs;
  };
  std::unordered_map<std::string, Conv> convs;
  convs.reserve(msgs.size());
  std::unordered_map<std::string, std::int64_t> senders, recipients;
  std::map<std::int64_t, dayVol> days;
  // Messages come newest first: most share the previous one's day.
  dayVol* day = nullptr;
  LocalDays days_of(local);

  for (const auto& m : msgs) {
    const bool own = isOwn(m, mine.addrs);
    const localSlot at = days_of(m.Date);
    if (!day || day->Day != at.midnight) {
      // std::map never moves its nodes, so the cached pointer stays valid while new days are
      // inserted.
      day = &days[at.midnight];
      day->Day = at.midnight;
    }
    if (own) {
      ++r.Sent;
      ++day->Out;
      for (const auto& to : m.To) {
        // Own and empty addresses are not recipients; people are keyed by display name when
        // present, so equal names merge.
        if (to.Addr.empty() || mine.addrs.count(lowerASCII(to.Addr))) continue;
        ++recipients[to.Name.empty() ? to.Addr : to.Name];
      }
    } else {
      ++r.Received;
      ++day->In;
      if (!m.From.empty()) {
        const auto& f = m.From.front();
        ++senders[f.Name.empty() ? f.Addr : f.Name];
      }
      // The heatmap counts received mail only; the bounds keep an odd weekday or hour from the
      // zone function out of the array.
      if (at.weekday >= 0 && at.weekday < 7 && at.hour >= 0 && at.hour < 24)
        ++r.Heatmap[at.weekday][at.hour];
    }
    auto key = threadRootTM(m);
    // Keyless messages count in totals and volume but in no conversation.
    if (key.empty()) continue;
    auto& c = convs[std::move(key)];
    c.msgs.push_back({m.Date, own});
    // Timings use every folder of the conversation; the follow-up group only INBOX and sent
    // folders.
    if (inFollowups(m, mine)) c.group.add(m, own);
  }

  r.VolumeDay.reserve(days.size());
  for (const auto& [d, v] : days) r.VolumeDay.push_back(v);
  r.TopSenders = topN(senders, kTopCount);
  r.TopRecipients = topN(recipients, kTopCount);

  std::vector<std::int64_t> answers;
  for (auto& [key, c] : convs) {
    threadResponseDeltas(c.msgs, answers);
    // Reply debt counts the awaiting verdict without consulting set-aside entries; latest is null
    // for a conversation with no message in a follow-up folder.
    if (c.group.latest && verdict(c.group, mine, now) == 1) ++r.ReplyDebt;
  }
  r.ResponseMedianMins = medianResponseMins(answers);
  return r;
}

}  // namespace wm::webmail::insights

namespace wm::json {

template <>
bj::value toJSON<webmail::insights::analyticsResult>(const webmail::insights::analyticsResult& v) {
  bj::object o;
  o["rangeDays"] = v.RangeDays;
  o["received"] = v.Received;
  o["sent"] = v.Sent;
  // An answer computed from nothing (the index not usable) has null lists.
  auto list = [&](auto const& items, auto one) -> bj::value {
    // With Indexing set, each list is null, while totals and the heatmap are still written.
    if (v.Indexing) return nullptr;
    bj::array a;
    a.reserve(items.size());
    for (const auto& x : items) a.push_back(one(x));
    return a;
  };
  o["volumeDay"] = list(v.VolumeDay, [](const webmail::insights::dayVol& d) {
    return bj::value{{"day", d.Day}, {"in", d.In}, {"out", d.Out}};
  });
  auto named = [](const webmail::insights::nameCount& n) {
    return bj::value{{"label", n.Label}, {"count", n.Count}};
  };
  o["topSenders"] = list(v.TopSenders, named);
  o["topRecipients"] = list(v.TopRecipients, named);
  o["responseMedianMins"] = v.ResponseMedianMins;
  bj::array heat;
  for (const auto& row : v.Heatmap) {
    bj::array r;
    for (auto c : row) r.push_back(c);
    heat.push_back(std::move(r));
  }
  o["heatmap"] = std::move(heat);
  o["replyDebt"] = v.ReplyDebt;
  o["unsubscribed"] = v.Unsubscribed;
  o["indexing"] = v.Indexing;
  return o;
}

}  // namespace wm::json
