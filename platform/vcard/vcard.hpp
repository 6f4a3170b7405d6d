#pragma once
// vCard reading and writing (RFC 6350 for 4.0, RFC 2426 for 3.0, and the 2.1
// cards phones still export, with QUOTED-PRINTABLE values and bare TYPE
// parameters). No knowledge of what the cards are used for: a card is a list
// of properties, each with its parameters and its value as written on the
// wire after unfolding (escapes kept, quoted-printable decoded). Text helpers
// turn values into text and back.
//
// Parameter values are decoded per RFC 6868 (^n, ^^, ^') on reading and
// encoded the same way on writing; values with ':', ';' or ',' are quoted.

#include "internal/base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wm::vcard {

struct Param {
  std::string name;                 // upper case
  std::vector<std::string> values;  // decoded, in order
  bool operator==(const Param&) const = default;
};

struct Property {
  std::string group;  // "item1" of "item1.EMAIL", as written
  std::string name;   // upper case
  std::vector<Param> params;
  std::string value;  // escaped wire form (see unescapeText, splitStructured)

  // All values of a parameter, in order, over every occurrence of it.
  std::vector<std::string> param(std::string_view name) const;
  bool operator==(const Property&) const = default;
};

struct Card {
  std::vector<Property> props;  // BEGIN, END and VERSION are not kept here
  std::string version;          // as written, "" when absent

  const Property* first(std::string_view name) const;
  std::vector<const Property*> all(std::string_view name) const;
  bool operator==(const Card&) const = default;
};

// Limits of one card; beyond them the card is refused.
inline constexpr std::size_t kMaxLine = 1 << 20;     // bytes of one unfolded line
inline constexpr std::size_t kMaxProps = 10000;      // properties of one card

// Reads one card starting at the first non-blank line of `in`; on success
// `in` is advanced past its END line. Refused: no BEGIN:VCARD, a line that is
// not a content line, a nested card, no END:VCARD, a limit exceeded.
Result<Card> readCard(std::string_view& in);

// Every card from the start of the data, stopping at the end or at the first
// refused card (the ones before it are kept).
std::vector<Card> readCards(std::string_view data);

// BEGIN, VERSION (card.version, "4.0" when empty), the properties in the
// given order, END; CR LF after every line; parameters in the given order;
// no folding. Raw line breaks in a value are written as "\n"; the property's
// value is otherwise written as it is (escape it with escapeText).
std::string writeCard(const Card& card);
void appendCard(std::string& out, const Card& card);

// Text value escapes: "\\" "\," "\;" and "\n" (either case) on reading; an
// unknown escape gives the character after the backslash.
std::string unescapeText(std::string_view value);
// The opposite: backslash, comma, semicolon escaped, CR LF / LF as "\n".
std::string escapeText(std::string_view text);
// Components of a structured value (N, ADR, ORG) split at unescaped ';', each
// unescaped.
std::vector<std::string> splitStructured(std::string_view value);
// Components escaped and joined with ';'.
std::string joinStructured(const std::vector<std::string>& components);

// Parameter value encoding of RFC 6868 (^^, ^n, ^').
std::string encodeParamValue(std::string_view v);
std::string decodeParamValue(std::string_view v);

}  // namespace wm::vcard
