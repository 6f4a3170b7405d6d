#pragma once
// Follow-ups and mail analytics: pure functions over message summaries read
// from the full-text index. Nothing here reads a clock, a file or the IMAP
// server: the caller passes the current time, the user's own addresses, the
// folders that hold sent mail and the server's local time.
//
// A conversation is keyed by the first id of References (else the
// Message-ID), lower-cased, angle brackets removed. A message is the user's
// own when the address of its first From entry is one of the user's.
//
//   awaiting  the other side wrote last into INBOX (primary category, not an
//             automated sender) and the user has not answered;
//   waiting   the user wrote last, at least two days ago, after someone else
//             had written in the conversation.

#include "internal/webmail/insights/aside.hpp"
#include "internal/webmail/read/summary.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wm::webmail::insights {

// Follow-ups look at this many newest messages of the last 90 days;
// analytics at this many of its range.
inline constexpr std::size_t kFollowupMessages = 2000;
inline constexpr std::size_t kAnalyticsMessages = 20000;
inline constexpr int kFollowupDays = 90;
// "waiting": the user's last message is at least this old.
inline constexpr std::int64_t kWaitingAfter = 172800;
// Answer times of 30 days or more are not answers.
inline constexpr std::int64_t kLongestAnswer = 2591999;
inline constexpr std::size_t kTopCount = 8;
// The analytics range in days: 1..kMaxRangeDays, kDefaultRangeDays otherwise.
inline constexpr int kDefaultRangeDays = 30;
inline constexpr int kMaxRangeDays = 730;

// What the functions know of the mailbox.
struct Mine {
  std::set<std::string> addrs;        // lower-cased own addresses
  std::set<std::string> sentFolders;  // paths of the folders with the Sent role
};

// The conversation key; "" when the message has none.
std::string threadRootTM(const messageHeader& m);
// The first From address's local part names a robot (no-reply, bounce, ...).
bool looksAutomated(const messageHeader& m);
// The first From address is one of the user's.
bool isOwn(const messageHeader& m, const std::set<std::string>& addrs);

// One conversation of INBOX and sent mail.
struct followupGroup {
  const threadMsg* latest = nullptr;  // newest message (first seen on equal dates)
  std::int64_t lastMine = 0;          // newest own message, 0 if none
  std::int64_t lastThem = 0;          // newest message of anyone else, 0 if none
  void add(const threadMsg& m, bool own);
};

// The conversations of the messages that are in INBOX or a Sent folder and
// have a key. The groups point into `msgs`.
std::unordered_map<std::string, followupGroup> groupFollowups(const std::vector<threadMsg>& msgs,
                                                              const Mine& mine);

struct followupLists {
  std::vector<threadMsg> awaiting;  // newest first
  std::vector<threadMsg> waiting;   // newest first
};
// Conversations the owner set aside (`aside`, may be null) are left out.
followupLists classifyFollowups(const std::vector<threadMsg>& msgs, const Mine& mine,
                                std::int64_t now, const Aside* aside = nullptr);

// ---- analytics ----------------------------------------------------------------

struct dayVol {
  std::int64_t Day = 0;  // local midnight starting the day, Unix seconds
  std::int64_t In = 0;
  std::int64_t Out = 0;
};
struct nameCount {
  std::string Label;
  std::int64_t Count = 0;
};

struct analyticsResult {
  int RangeDays = kDefaultRangeDays;
  std::int64_t Received = 0;
  std::int64_t Sent = 0;
  std::vector<dayVol> VolumeDay;
  std::vector<nameCount> TopSenders;
  std::vector<nameCount> TopRecipients;
  std::int64_t ResponseMedianMins = 0;
  std::int64_t Heatmap[7][24] = {};  // weekday (0 Sunday) x hour, local time
  std::int64_t ReplyDebt = 0;
  std::int64_t Unsubscribed = 0;
  bool Indexing = false;
};

// Where a moment falls in the server's local time.
struct localSlot {
  std::int64_t midnight = 0;  // the local midnight starting its day
  int weekday = 0;            // 0 Sunday .. 6 Saturday
  int hour = 0;               // 0..23
  // The day's end (the next local midnight) and, when the day keeps one UTC
  // offset throughout (steady), that offset east of UTC in seconds: then
  // every moment of the day has the hour (moment + offset) mod 1 day / 1 h.
  std::int64_t nextMidnight = 0;
  std::int64_t offset = 0;
  bool steady = false;
};
using LocalTime = std::function<localSlot(std::int64_t unix)>;
// The process's time zone (localtime_r / mktime).
localSlot serverLocalTime(std::int64_t unix);
// A fixed offset east of UTC in seconds (tests).
LocalTime fixedOffset(std::int64_t seconds);

// A LocalTime that asks `zone` once per steady day: messages come in date
// order, so most fall on the day of the one before. One per computation
// (not shared between threads).
class LocalDays {
 public:
  explicit LocalDays(const LocalTime& zone) : zone_(zone) {}
  localSlot operator()(std::int64_t unix);

 private:
  const LocalTime& zone_;
  localSlot day_;
  bool have_ = false;
};

// The "range" query parameter: digits only, 1..730; anything else (empty,
// signed, not a number, 0, larger, however long) is 30.
int analyticsRange(std::string_view text);

// One conversation's messages, for answer times.
struct convMsg {
  std::int64_t date = 0;
  bool own = false;
};
// Appends the conversation's answer times in whole minutes: each message of
// someone else answered by the first later own message, 1 s to under 30 days
// after it. Sorts `conv` by date (stable) and walks it once from the end.
void threadResponseDeltas(std::vector<convMsg>& conv, std::vector<std::int64_t>& out);
// The element at count/2 of the sorted times (the upper middle for an even
// count); 0 for none. Reorders `mins`.
std::int64_t medianResponseMins(std::vector<std::int64_t>& mins);
// The n highest counts, equal counts by label in byte order.
std::vector<nameCount> topN(const std::unordered_map<std::string, std::int64_t>& counts,
                            std::size_t n);

// Everything but Unsubscribed (the caller's file) and Indexing.
analyticsResult computeAnalytics(const std::vector<threadMsg>& msgs, const Mine& mine,
                                 int rangeDays, std::int64_t now, const LocalTime& local);

}  // namespace wm::webmail::insights

namespace wm::json {
template <> boost::json::value toJSON<webmail::insights::analyticsResult>(
    const webmail::insights::analyticsResult& v);
}  // namespace wm::json
