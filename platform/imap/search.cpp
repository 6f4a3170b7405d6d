/*
 * Builds IMAP SEARCH criteria as a flat list of tokens, each tagged as a bare word, a string
 * value, or a flag. keys_ counts top-level keys. OR and NOT use it to decide whether an operand
 * needs parentheses, and AND adds the counts together. The first error of any part is kept in
 * error_. encodeTo writes words raw, strings through CommandBuilder::string, and checks flags
 * again, so a bad key fails the command instead of producing malformed SEARCH text.
 */
#include "platform/imap/search.hpp"

#include <cstdio>

namespace wm::imap {

// A single word forms one top-level key. The factories below add argument tokens without changing
// that count.
SearchKey SearchKey::word(std::string w) {
  SearchKey k;
  k.toks_.push_back({Kind::word, std::move(w)});
  k.keys_ = 1;
  return k;
}

// The string is an argument of the same key, so keys_ stays 1.
SearchKey SearchKey::withString(std::string w, std::string_view s) {
  SearchKey k = word(std::move(w));
  k.toks_.push_back({Kind::str, std::string(s)});
  return k;
}

SearchKey SearchKey::all() { return word("ALL"); }
SearchKey SearchKey::text(std::string_view s) { return withString("TEXT", s); }
SearchKey SearchKey::body(std::string_view s) { return withString("BODY", s); }
SearchKey SearchKey::subject(std::string_view s) { return withString("SUBJECT", s); }
SearchKey SearchKey::from(std::string_view s) { return withString("FROM", s); }
SearchKey SearchKey::to(std::string_view s) { return withString("TO", s); }
SearchKey SearchKey::cc(std::string_view s) { return withString("CC", s); }
SearchKey SearchKey::seen() { return word("SEEN"); }
SearchKey SearchKey::unseen() { return word("UNSEEN"); }
SearchKey SearchKey::flagged() { return word("FLAGGED"); }
SearchKey SearchKey::unflagged() { return word("UNFLAGGED"); }
SearchKey SearchKey::deleted() { return word("DELETED"); }
SearchKey SearchKey::undeleted() { return word("UNDELETED"); }

// HEADER carries two string arguments: the field name and then the value.
SearchKey SearchKey::header(std::string_view field, std::string_view value) {
  SearchKey k = withString("HEADER", field);
  k.toks_.push_back({Kind::str, std::string(value)});
  return k;
}

// A keyword that is not an atom stores validateFlag's error at once; encodeTo then fails the whole
// command.
SearchKey SearchKey::keyword(std::string_view kw) {
  SearchKey k = word("KEYWORD");
  k.toks_.push_back({Kind::flag, std::string(kw)});
  if (!isAtom(kw)) k.error_ = validateFlag(kw).error();
  return k;
}

// Reuses keyword's checks and only renames the leading word.
SearchKey SearchKey::unkeyword(std::string_view kw) {
  SearchKey k = keyword(kw);
  k.toks_[0].text = "UNKEYWORD";
  return k;
}

SearchKey SearchKey::uidsFrom(std::uint32_t first) {
  SearchKey k = word("UID");
  // UID 0 does not exist, so 0 becomes 1: first = 0 gives "1:*", first = 42 gives "42:*".
  k.toks_.push_back({Kind::word, std::to_string(first == 0 ? 1 : first) + ":*"});
  return k;
}

SearchKey SearchKey::uids(const std::vector<std::uint32_t>& uids) {
  SearchKey k = word("UID");
  k.toks_.push_back({Kind::word, formatSequenceSet(uids)});
  // An empty list still adds a token but records an error, so encoding fails rather than sending
  // an empty set.
  if (uids.empty()) k.error_ = makeError("empty UID set");
  return k;
}

namespace {
// Formats day-Mon-year with the day unpadded and the year padded to four digits: (1, 2, 3) gives
// "3-Feb-0001". An out-of-range part falls back (month 13 becomes Jan, day 0 becomes 1), and day
// 31 is accepted for any month.
std::string imapDate(int y, int m, int d) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (m < 1 || m > 12) m = 1;
  if (d < 1 || d > 31) d = 1;
  if (y < 1 || y > 9999) y = 1970;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%s-%04d", d, months[m - 1], y);
  return buf;
}
}  // namespace

SearchKey SearchKey::since(int year, int month, int day) {
  SearchKey k = word("SINCE");
  k.toks_.push_back({Kind::word, imapDate(year, month, day)});
  return k;
}

SearchKey SearchKey::before(int year, int month, int day) {
  SearchKey k = word("BEFORE");
  k.toks_.push_back({Kind::word, imapDate(year, month, day)});
  return k;
}

// An operand with exactly one top-level key goes in bare. Any other count is wrapped, so or_(a &&
// b, c) encodes as "OR ( a b ) c". The first error seen wins.
void SearchKey::appendGrouped(const SearchKey& k) {
  if (!error_ && k.error_) error_ = k.error_;
  const bool paren = k.keys_ != 1;
  if (paren) toks_.push_back({Kind::word, "("});
  toks_.insert(toks_.end(), k.toks_.begin(), k.toks_.end());
  if (paren) toks_.push_back({Kind::word, ")"});
}

SearchKey SearchKey::or_(SearchKey a, SearchKey b) {
  // The result keeps keys_ = 1 from word("OR"), so a nested OR needs no parentheses of its own.
  SearchKey k = word("OR");
  k.appendGrouped(a);
  k.appendGrouped(b);
  return k;
}

SearchKey SearchKey::not_(SearchKey a) {
  SearchKey k = word("NOT");
  k.appendGrouped(a);
  return k;
}

// Joins tokens without parentheses because IMAP ANDs adjacent keys, and sums their key counts. An
// empty list (keys_ 0) becomes ALL, since SEARCH needs at least one key.
SearchKey SearchKey::and_(std::vector<SearchKey> keys) {
  SearchKey k;
  for (auto& x : keys) {
    if (!k.error_ && x.error_) k.error_ = x.error_;
    k.toks_.insert(k.toks_.end(), x.toks_.begin(), x.toks_.end());
    k.keys_ += x.keys_;
  }
  if (k.keys_ == 0) return all();
  return k;
}

// Only string values are checked; words and flags are never sent with CHARSET, so they don't
// count.
bool SearchKey::needsUtf8() const {
  for (const auto& t : toks_) {
    if (t.kind != Kind::str) continue;
    for (unsigned char c : t.text) {
      if (c >= 0x80) return true;
    }
  }
  return false;
}

void SearchKey::encodeTo(CommandBuilder& b) const {
  // A stored error fails the command before any token is written.
  if (error_) {
    b.fail(*error_);
    return;
  }
  for (const auto& t : toks_) {
    switch (t.kind) {
      case Kind::word:
        b.raw(t.text);
        break;
      case Kind::str:
        b.string(t.text);
        break;
      case Kind::flag: {
        auto f = validateFlag(t.text);
        if (f) {
          b.raw(*f);
        } else {
          b.fail(f.error());
        }
        break;
      }
    }
  }
}

}  // namespace wm::imap
