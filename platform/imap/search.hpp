#pragma once
// A small typed builder for SEARCH criteria. Values are written by the
// command encoder (quoted strings, or literals for non-ASCII text); keywords
// that cannot be atoms make the criteria fail when encoded.
//
//   auto c = SearchKey::or_(SearchKey::header("References", root),
//                           SearchKey::header("Message-ID", root));
//   auto c = SearchKey::text("grüße") && SearchKey::unseen();

#include "internal/base/error.hpp"
#include "platform/imap/command.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::imap {

class SearchKey {
 public:
  static SearchKey all();
  static SearchKey text(std::string_view s);
  static SearchKey body(std::string_view s);
  static SearchKey subject(std::string_view s);
  static SearchKey from(std::string_view s);
  static SearchKey to(std::string_view s);
  static SearchKey cc(std::string_view s);
  static SearchKey header(std::string_view field, std::string_view value);
  static SearchKey keyword(std::string_view k);
  static SearchKey unkeyword(std::string_view k);
  static SearchKey seen();
  static SearchKey unseen();
  static SearchKey flagged();
  static SearchKey unflagged();
  static SearchKey deleted();
  static SearchKey undeleted();
  static SearchKey uids(const std::vector<std::uint32_t>& uids);
  // UID first:* — every message from that UID on. The range also matches
  // the highest UID when it is below first, so callers filter the answer.
  static SearchKey uidsFrom(std::uint32_t first);
  // Internal date on or after / before a calendar day (UTC).
  static SearchKey since(int year, int month, int day);
  static SearchKey before(int year, int month, int day);

  static SearchKey or_(SearchKey a, SearchKey b);
  static SearchKey not_(SearchKey a);
  // All of the keys (IMAP's implicit AND).
  static SearchKey and_(std::vector<SearchKey> keys);
  friend SearchKey operator&&(SearchKey a, SearchKey b) { return and_({std::move(a), std::move(b)}); }

  // True when some value is not ASCII, so the command needs CHARSET UTF-8.
  bool needsUtf8() const;
  // Appends the criteria to a command.
  void encodeTo(CommandBuilder& b) const;
  // The first error of any part (an invalid keyword).
  const std::optional<Error>& error() const { return error_; }

 private:
  enum class Kind : std::uint8_t { word, str, flag };
  struct Tok {
    Kind kind;
    std::string text;
  };
  static SearchKey word(std::string w);
  static SearchKey withString(std::string w, std::string_view s);
  void appendGrouped(const SearchKey& k);

  std::vector<Tok> toks_;
  int keys_ = 0;  // top-level keys
  std::optional<Error> error_;
};

}  // namespace wm::imap
