/*
 * Turns a search line into a QNode tree that the index store translates and that describe prints
 * as text. tokenize splits the line, splitOp picks out known operator names, and opQuery builds
 * one node per operator from the caller's labels, folders and `now`. buildIndexQuery puts the
 * mailbox term first and adds one node per token. buildAskQuery and freeText keep only the
 * non-operator words. No state is shared between calls.
 */
#include "internal/webmail/index/query.hpp"

#include "internal/base/text.hpp"

#include <array>
#include <chrono>
#include <limits>

namespace wm::webmail::index {
namespace {

constexpr std::array<std::string_view, 12> kOperators = {
    "from", "to", "cc", "subject", "label", "in", "is", "has",
    "before", "after", "older_than", "newer_than"};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Subtraction overflows only when the signs differ: with b > 0 the true result lies below kMin,
// otherwise above kMax. Example: a = -2, b = kMax gives kMin instead of wrapping to a positive
// value.
std::int64_t satSub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? kMin : kMax) : r;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks the shape first, then the digits, then the calendar: ok() rejects 2023-02-29 and month
// 13. "1970-01-02" gives 86400, midnight UTC.
std::optional<std::int64_t> dateWith(std::string_view t, char sep) {
  if (t.size() != 10 || t[4] != sep || t[7] != sep) return std::nullopt;
  auto y = t.substr(0, 4), m = t.substr(5, 2), d = t.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return std::nullopt;
  auto num = [](std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{num(y)}, month{static_cast<unsigned>(num(m))},
                     day{static_cast<unsigned>(num(d))}};
  if (!ymd.ok()) return std::nullopt;
  return sys_seconds{sys_days{ymd}}.time_since_epoch().count();
}

// Appends rather than returning, so nested conj children are written into one buffer.
void describeTo(const QNode& q, std::string& out) {
  using K = QNode::Kind;
  switch (q.kind) {
    case K::all: out += "all"; return;
    case K::term: out += "term(" + q.field + "," + q.text + ")"; return;
    case K::match: out += "match(" + q.field + "," + q.text + ")"; return;
    case K::anyMatch: out += "any(" + q.field + "," + q.text + ")"; return;
    case K::phrase: out += "phrase(" + q.text + ")"; return;
    case K::flag: out += "flag(" + q.field + "," + (q.value ? "1" : "0") + ")"; return;
    case K::dateRange:
      out += "date(" + std::to_string(q.from) + "," + std::to_string(q.to) + ")";
      return;
    case K::conj:
      out += "and(";
      for (std::size_t i = 0; i < q.kids.size(); ++i) {
        if (i) out += ",";
        describeTo(q.kids[i], out);
      }
      out += ")";
      return;
  }
}

// Compared after lower-casing, so "is:UNREAD" works. An unknown value returns nothing, and the
// caller then keeps the token as free text.
std::optional<QNode> isQuery(std::string_view v) {
  auto l = lowerASCII(v);
  if (l == "read") return QNode::flag("seen", true);
  if (l == "unread") return QNode::flag("seen", false);
  if (l == "flagged" || l == "starred") return QNode::flag("flagged", true);
  if (l == "unflagged" || l == "unstarred") return QNode::flag("flagged", false);
  if (l == "answered") return QNode::flag("answered", true);
  if (l == "unanswered") return QNode::flag("answered", false);
  return std::nullopt;
}

// The first label whose name matches in any case, or whose ID matches exactly, wins. An unknown
// label yields kNoLabel, which narrows the result to nothing instead of dropping the restriction.
QNode labelQuery(std::string_view v, const std::vector<labelRef>& labels) {
  for (const auto& l : labels)
    if (iequals(l.Name, v) || l.ID == v) return QNode::term("labels", l.ID);
  return QNode::term("labels", std::string(kNoLabel));
}

// An unknown folder keeps the typed value as its path, so the term matches only a folder stored
// under exactly that text.
QNode folderQuery(std::string_view v, const std::vector<folderRef>& folders) {
  for (const auto& f : folders)
    if (iequals(f.Path, v) || iequals(f.Name, v)) return QNode::term("folder", f.Path);
  return QNode::term("folder", std::string(v));
}

QNode mailboxTerm(std::string_view mailbox) { return QNode::term("mailbox", std::string(mailbox)); }

}  // namespace

QNode QNode::term(std::string field, std::string text) {
  QNode q;
  q.kind = Kind::term;
  q.field = std::move(field);
  q.text = std::move(text);
  return q;
}
QNode QNode::match(std::string field, std::string text) {
  QNode q = term(std::move(field), std::move(text));
  q.kind = Kind::match;
  return q;
}
QNode QNode::anyMatch(std::string field, std::string text) {
  QNode q = term(std::move(field), std::move(text));
  q.kind = Kind::anyMatch;
  return q;
}
QNode QNode::phrase(std::string text) {
  QNode q = term("", std::move(text));
  q.kind = Kind::phrase;
  return q;
}
QNode QNode::flag(std::string field, bool value) {
  QNode q;
  q.kind = Kind::flag;
  q.field = std::move(field);
  q.value = value;
  return q;
}
QNode QNode::dateRange(std::int64_t from, std::int64_t to) {
  QNode q;
  q.kind = Kind::dateRange;
  q.from = from;
  q.to = to;
  return q;
}
QNode QNode::conj(std::vector<QNode> kids) {
  QNode q;
  q.kind = Kind::conj;
  q.kids = std::move(kids);
  return q;
}

std::string describe(const QNode& q) {
  std::string out;
  describeTo(q, out);
  return out;
}

// `waiting` is true while cur holds unquoted characters. A quote closes any pending word, so
// `ab"cd"` gives ab, then quoted cd. `""` gives an empty quoted token, which callers skip.
std::vector<tok> tokenize(std::string_view text) {
  // Only ASCII bytes split or quote; UTF-8 sequences never contain them, so
  // walking bytes walks characters.
  std::vector<tok> out;
  std::string cur;
  bool quoting = false, waiting = false;
  for (char c : text) {
    if (c == '"') {
      if (quoting) {
        out.push_back({std::move(cur), true});
      } else if (waiting) {
        out.push_back({std::move(cur), false});
      }
      cur.clear();
      waiting = false;
      quoting = !quoting;
    } else if (c == ' ' && !quoting) {
      if (waiting) out.push_back({std::move(cur), false});
      cur.clear();
      waiting = false;
    } else {
      cur += c;
      waiting = true;
    }
  }
  // An unclosed quote ends the line as a quoted token, even an empty one.
  if (waiting || quoting) out.push_back({std::move(cur), quoting});
  return out;
}

// The value keeps its case and any later colons: "In:Work:Old" gives name "in", value "Work:Old".
// "from:" and ":x" are not operators.
std::optional<opSplit> splitOp(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    return std::nullopt;
  auto name = lowerASCII(text.substr(0, colon));
  for (auto op : kOperators)
    if (name == op) return opSplit{std::move(name), std::string(text.substr(colon + 1))};
  return std::nullopt;
}

std::optional<std::int64_t> parseDate(std::string_view text) {
  if (auto d = dateWith(text, '-')) return d;
  return dateWith(text, '/');
}

// The last byte is the unit and the rest must be digits: "7d" gives 604800. Upper-case units and
// signs are rejected. A count or product that overflows returns kMax.
std::optional<std::int64_t> parseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  auto digits = text.substr(0, text.size() - 1);
  if (!allDigits(digits)) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    case 'm': unit = 30 * 86400; break;
    case 'y': unit = 365 * 86400; break;
    default: return std::nullopt;
  }
  std::int64_t n = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return kMax;
  }
  std::int64_t secs = 0;
  if (__builtin_mul_overflow(n, unit, &secs)) return kMax;
  return secs;
}

// Adds 100 years to the date and then adds the time of day back. If the shifted date does not
// exist (2000-02-29 becomes 2100-02-29), it uses the month's last day plus one, March 1.
std::int64_t upperEnd(std::int64_t now) {
  using namespace std::chrono;
  auto day = floor<days>(sys_seconds{seconds{now}});
  auto rest = sys_seconds{seconds{now}} - day;
  year_month_day ymd{day};
  ymd += years{100};
  sys_days d = ymd.ok() ? sys_days{ymd}
                        : sys_days{ymd.year() / ymd.month() / std::chrono::last} + days{1};
  return (sys_seconds{d} + rest).time_since_epoch().count();
}

// Returns nothing when a value is not accepted, so buildIndexQuery falls back to free text.
// "after" spans [date, upperEnd) and "before" spans [0, date).
std::optional<QNode> opQuery(std::string_view name, std::string_view value,
                             const std::vector<labelRef>& labels,
                             const std::vector<folderRef>& folders, std::int64_t now) {
  if (name == "from" || name == "to" || name == "cc" || name == "subject")
    return QNode::match(std::string(name), std::string(value));
  if (name == "is") return isQuery(value);
  if (name == "has") {
    if (iequals(value, "attachment") || iequals(value, "attachments"))
      return QNode::flag("hasAttachment", true);
    return std::nullopt;
  }
  if (name == "in") return folderQuery(value, folders);
  if (name == "label") return labelQuery(value, labels);
  if (name == "after") {
    if (auto d = parseDate(value)) return QNode::dateRange(*d, upperEnd(now));
    return std::nullopt;
  }
  if (name == "before") {
    if (auto d = parseDate(value)) return QNode::dateRange(0, *d);
    return std::nullopt;
  }
  if (name == "newer_than" || name == "older_than") {
    auto l = parseDuration(value);
    if (!l) return std::nullopt;
    // Saturating: a length beyond the epoch reaches back to the epoch.
    auto start = std::max<std::int64_t>(0, satSub(now, *l));
    // Example: now = 1000000 and "7d" give start 395200. newer_than is [395200, upperEnd) and
    // older_than is [0, 395200).
    if (name == "newer_than") return QNode::dateRange(start, upperEnd(now));
    return QNode::dateRange(0, start);
  }
  return std::nullopt;
}

// The mailbox term is always the first child, so every result stays within one mailbox even when
// the text is empty. Quoted tokens never become operators: `"from:ann"` is a phrase.
QNode buildIndexQuery(std::string_view text, std::string_view mailbox,
                      const std::vector<labelRef>& labels, const std::vector<folderRef>& folders,
                      std::int64_t now) {
  std::vector<QNode> kids{mailboxTerm(mailbox)};
  for (auto& t : tokenize(text)) {
    if (t.text.empty()) continue;
    if (!t.quoted) {
      if (auto op = splitOp(t.text)) {
        if (auto q = opQuery(op->name, op->value, labels, folders, now)) {
          kids.push_back(std::move(*q));
          continue;
        }
      }
    }
    // Field "" means the composite of from, to, cc, subject and body.
    kids.push_back(t.quoted ? QNode::phrase(std::move(t.text)) : QNode::match("", std::move(t.text)));
  }
  return QNode::conj(std::move(kids));
}

namespace {
// Drops every token splitOp recognises, even one whose value opQuery would reject. So "is:answerd"
// is free text for buildIndexQuery but is absent here.
std::vector<std::string> freeWords(std::string_view text) {
  std::vector<std::string> out;
  for (auto& t : tokenize(text)) {
    if (t.text.empty()) continue;
    if (t.quoted || !splitOp(t.text)) out.push_back(std::move(t.text));
  }
  return out;
}
std::string joinSpace(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& w : v) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}
}  // namespace

// All free words go into one anyMatch, so one shared word is enough. With no words, only the
// mailbox term remains.
QNode buildAskQuery(std::string_view text, std::string_view mailbox) {
  auto words = freeWords(text);
  std::vector<QNode> kids{mailboxTerm(mailbox)};
  if (!words.empty()) kids.push_back(QNode::anyMatch("", joinSpace(words)));
  return QNode::conj(std::move(kids));
}

// Quote marks are gone and the words are joined by single spaces, so a quoted phrase comes back as
// plain words.
std::string freeText(std::string_view text) { return joinSpace(freeWords(text)); }

}  // namespace wm::webmail::index
