#pragma once
// The search box's query language, turned into a small query tree of our
// own. The tree knows nothing of the search engine: the index store
// (store.hpp) translates it, and tests read it back as text (describe).
//
//   from:ann "quarterly report" is:unread newer_than:7d label:Work in:Archive
//
// Free words must all occur; a quoted text must occur as a phrase; operators
// restrict a field. An operator whose value it does not accept (is:answerd,
// after:2024-3-1) is matched as free text, operator name and colon included.
// Time comes from the caller (`now`), never from a clock read here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail::index {

// One token of a query line.
struct tok {
  std::string text;
  bool quoted = false;
  bool operator==(const tok&) const = default;
};

// A node of the query tree.
struct QNode {
  enum class Kind {
    all,        // every document (only as the whole query)
    term,       // field equals the exact text (mailbox, folder, labels, messageId)
    match,      // every word of text occurs in field ("" = from, to, cc, subject, body)
    anyMatch,   // at least one word of text occurs in field
    phrase,     // the words of text occur in a row in the composite field
    flag,       // boolean field equals value (seen, flagged, answered, hasAttachment)
    dateRange,  // from <= date < to (Unix seconds)
    conj,       // every child matches
  };
  Kind kind = Kind::all;
  std::string field;
  std::string text;
  bool value = false;
  std::int64_t from = 0, to = 0;
  std::vector<QNode> kids;

  static QNode term(std::string field, std::string text);
  static QNode match(std::string field, std::string text);
  static QNode anyMatch(std::string field, std::string text);
  static QNode phrase(std::string text);
  static QNode flag(std::string field, bool value);
  static QNode dateRange(std::int64_t from, std::int64_t to);
  static QNode conj(std::vector<QNode> kids);
};

// The tree as one line, e.g.
//   and(term(mailbox,a@b),match(from,ann),flag(seen,0),date(0,1709251200))
std::string describe(const QNode& q);

// What the query builder needs to know of the mailbox's labels and folders.
struct labelRef {
  std::string ID;
  std::string Name;
};
struct folderRef {
  std::string Path;
  std::string Name;
};

// The term of a label that does not exist: no document carries it.
inline constexpr std::string_view kNoLabel{"\0nomatch", 8};

// Splits a line into tokens: spaces (U+0020 only) separate words outside
// double quotes; a quoted text is one token, empty or not; an unclosed quote
// runs to the end of the line.
std::vector<tok> tokenize(std::string_view text);

struct opSplit {
  std::string name;   // lower-cased operator name
  std::string value;  // everything after the first colon
};
// "name:value" with a known operator name (any case) and a colon that is
// neither first nor last; anything else is not an operator.
std::optional<opSplit> splitOp(std::string_view text);

// YYYY-MM-DD or YYYY/MM/DD of a day that exists: midnight UTC, Unix seconds.
std::optional<std::int64_t> parseDate(std::string_view text);
// <digits><unit>, unit h, d, w, m (30 days) or y (365 days): seconds. Huge
// counts saturate instead of wrapping.
std::optional<std::int64_t> parseDuration(std::string_view text);

// now plus 100 calendar years: the open upper end of date ranges.
std::int64_t upperEnd(std::int64_t now);

// The query of one operator, or nothing when its value is not accepted.
std::optional<QNode> opQuery(std::string_view name, std::string_view value,
                             const std::vector<labelRef>& labels,
                             const std::vector<folderRef>& folders, std::int64_t now);

// The conjunction of the mailbox term and one member per non-empty token.
QNode buildIndexQuery(std::string_view text, std::string_view mailbox,
                      const std::vector<labelRef>& labels, const std::vector<folderRef>& folders,
                      std::int64_t now);

// The assistant's looser query: operators dropped, the rest one any-word match.
QNode buildAskQuery(std::string_view text, std::string_view mailbox);

// The words for the IMAP text search: operators dropped, quotes removed.
std::string freeText(std::string_view text);

}  // namespace wm::webmail::index
