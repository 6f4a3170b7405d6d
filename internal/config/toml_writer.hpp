#pragma once
// A small TOML writer that keeps the host suite's layout: keys in a chosen
// order (file order for documents read from disk, field order for records),
// plain keys before sub-tables, nested tables and their keys indented by two
// spaces per level, strings always double-quoted with escapes.
//
// toml++ is used for parsing and as the value model; its own formatter sorts
// keys and indents by four, which the host suite's files do not do. Like
// toml_detail.hpp, this header belongs to the TOML code of internal/config,
// internal/model and internal/state: other headers must not include it.

#include "internal/base/error.hpp"

#include <toml++/toml.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wm::config {

// How the keys of each table are ordered on write.
//
// A table is addressed by its dotted key path with array indices dropped:
// "" is the top level, "mail" the [mail] table, "rules.conds" the tables of
// the "conds" arrays inside the [[rules]] tables.
struct KeyOrder {
  // Preferred key order per table path.
  std::map<std::string, std::vector<std::string>, std::less<>> keys;
  // true: keys that came from a parsed file come first, in file order (their
  // source line), then keys without a source position in the preferred order.
  // false: the preferred order comes first; other keys follow in file order.
  // Keys that neither rule places come last, by name.
  bool fileOrderFirst = true;
};

// The whole document as TOML text (ends with a newline when not empty).
std::string writeTOML(const toml::table& doc, const KeyOrder& order = {});

// One value as it appears on the right of "key = " (inline form).
std::string formatValue(const toml::node& value);

// A key as written: bare when it only has letters, digits, "_" and "-",
// otherwise a double-quoted string.
std::string formatKey(std::string_view key);

// A double-quoted TOML basic string with escapes.
std::string quoteString(std::string_view s);

// Parses a TOML document. The error text is the parser's description
// followed by "(line L, column C)".
Result<toml::table> parseTOML(std::string_view text, std::string_view sourcePath);

}  // namespace wm::config
