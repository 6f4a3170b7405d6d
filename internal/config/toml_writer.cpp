/*
 * Writes a toml::table back as text in the layout that KeyOrder describes, and parses text into a
 * table. writeTOML starts writeTable at the top level with an empty path. writeTable orders each
 * table's entries through orderedEntries and prints plain and inline values with formatValue. It
 * then recurses into each header table and each array of tables, pushing the key onto path for the
 * dotted header and extending the hint path used to look up preferred order. formatValue covers
 * each scalar type and recurses through arrays and inline tables.
 */
#include "internal/config/toml_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace wm::config {
namespace {

using Rank = std::tuple<int, std::int64_t, std::int64_t, std::string>;

// File position of a key: the key's own source when the parser set it (kept
// when the value is replaced in place), else the value's.
std::pair<std::int64_t, std::int64_t> sourcePos(const toml::key& k, const toml::node& v) {
  // The key's position wins because replacing a value in place gives the new node no source, while
  // the key keeps its own.
  const auto& ks = k.source().begin;
  if (ks.line > 0) return {ks.line, ks.column};
  const auto& vs = v.source().begin;
  return {vs.line, vs.column};
}

Rank rankOf(const toml::key& k, const toml::node& v, const std::vector<std::string>* hints,
            bool fileOrderFirst) {
  auto [line, col] = sourcePos(k, v);
  std::int64_t hint = -1;
  if (hints) {
    // A key absent from the hints keeps hint -1 and is placed by source line or by name.
    auto it = std::find(hints->begin(), hints->end(), k.str());
    if (it != hints->end()) hint = it - hints->begin();
  }
  if (fileOrderFirst) {
    if (line > 0) return {0, line, col, std::string(k.str())};
    if (hint >= 0) return {1, hint, 0, std::string(k.str())};
    return {2, 0, 0, std::string(k.str())};
  }
  if (hint >= 0) return {0, hint, 0, std::string(k.str())};
  if (line > 0) return {1, line, col, std::string(k.str())};
  return {2, 0, 0, std::string(k.str())};
}

using Entry = std::pair<const toml::key*, const toml::node*>;

std::vector<Entry> orderedEntries(const toml::table& t, const KeyOrder& order,
                                  const std::string& hintPath) {
  // A table path with no entry in order.keys gets no hints, only file order and then name order.
  const std::vector<std::string>* hints = nullptr;
  if (auto it = order.keys.find(hintPath); it != order.keys.end()) hints = &it->second;
  std::vector<std::pair<Rank, Entry>> ranked;
  for (auto it = t.begin(); it != t.end(); ++it) {
    const toml::key& k = it->first;
    const toml::node& v = it->second;
    ranked.push_back({rankOf(k, v, hints, order.fileOrderFirst), Entry{&k, &v}});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(r.second);
  return out;
}

bool isHeaderTable(const toml::node& v) {
  const toml::table* t = v.as_table();
  return t && !t->is_inline();
}

// An empty array, or one holding any non-header element, is not an array of tables and is written
// inline instead, e.g. "conds = []".
bool isArrayOfTables(const toml::node& v) {
  const toml::array* a = v.as_array();
  if (!a || a->empty()) return false;
  for (const toml::node& e : *a)
    if (!isHeaderTable(e)) return false;
  return true;
}

std::string indent(size_t levels) { return std::string(levels * 2, ' '); }

std::string joinHint(const std::string& hintPath, std::string_view key) {
  return hintPath.empty() ? std::string(key) : hintPath + "." + std::string(key);
}

// Each segment is quoted separately by formatKey, so a key that contains "." stays one segment in
// the header.
std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += formatKey(p);
  }
  return out;
}

void two(std::string& out, int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  out += buf;
}

std::string formatDate(const toml::date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(d.year),
                static_cast<int>(d.month), static_cast<int>(d.day));
  return buf;
}

std::string formatTime(const toml::time& t) {
  std::string out;
  two(out, t.hour);
  out += ':';
  two(out, t.minute);
  out += ':';
  two(out, t.second);
  // A zero fraction is left out. Trailing zeros are trimmed: 250000000 ns prints "250000000" and
  // is trimmed to ".25".
  if (t.nanosecond != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(t.nanosecond));
    std::string frac = buf;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

std::string formatDateTime(const toml::date_time& dt) {
  std::string out = formatDate(dt.date) + "T" + formatTime(dt.time);
  if (dt.offset) {
    int m = dt.offset->minutes;
    // A zero offset is written as "Z". Otherwise the sign comes first and the magnitude is split
    // into hours and minutes: -330 becomes "-05:30".
    if (m == 0) {
      out += 'Z';
    } else {
      out += m < 0 ? '-' : '+';
      if (m < 0) m = -m;
      two(out, m / 60);
      out += ':';
      two(out, m % 60);
    }
  }
  return out;
}

std::string formatFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, res.ptr);
  // to_chars gives "3" for 3.0, so ".0" is appended to keep the value a float. "1e+300" already
  // has an exponent and is left alone.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

std::string formatInline(const toml::table& t) {
  if (t.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  // Inline tables get a default KeyOrder: file order, then name.
  for (auto [k, v] : orderedEntries(t, KeyOrder{}, "")) {
    if (!first) out += ", ";
    first = false;
    out += formatKey(k->str());
    out += " = ";
    out += formatValue(*v);
  }
  out += " }";
  return out;
}

void writeTable(std::string& out, const toml::table& t, std::vector<std::string>& path,
                const std::string& hintPath, const KeyOrder& order) {
  auto entries = orderedEntries(t, order, hintPath);
  for (auto [k, v] : entries) {
    // The first pass writes only plain and inline values. Any key written after a header would
    // belong to that sub-table.
    if (isHeaderTable(*v) || isArrayOfTables(*v)) continue;
    out += indent(path.size());
    out += formatKey(k->str());
    out += " = ";
    out += formatValue(*v);
    out += '\n';
  }
  for (auto [k, v] : entries) {
    bool table = isHeaderTable(*v);
    bool aot = !table && isArrayOfTables(*v);
    if (!table && !aot) continue;
    path.emplace_back(k->str());
    std::string sub = joinHint(hintPath, k->str());
    if (table) {
      // A blank line goes before each header, except when the header is the first text of the
      // document.
      if (!out.empty()) out += '\n';
      // The header sits one level less indented than its own keys: [web.limits] at two spaces,
      // rate at four.
      out += indent(path.size() - 1) + "[" + dotted(path) + "]\n";
      writeTable(out, *v->as_table(), path, sub, order);
    } else {
      for (const toml::node& e : *v->as_array()) {
        if (!out.empty()) out += '\n';
        out += indent(path.size() - 1) + "[[" + dotted(path) + "]]\n";
        writeTable(out, *e.as_table(), path, sub, order);
      }
    }
    // Popping restores path for the next sibling sub-table.
    path.pop_back();
  }
}

}  // namespace

std::string quoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string formatKey(std::string_view key) {
  // An empty key cannot be bare, so it is written quoted.
  bool bare = !key.empty();
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) {
      bare = false;
      break;
    }
  }
  return bare ? std::string(key) : quoteString(key);
}

std::string formatValue(const toml::node& v) {
  switch (v.type()) {
    case toml::node_type::string: return quoteString(v.as_string()->get());
    case toml::node_type::integer: return std::to_string(v.as_integer()->get());
    case toml::node_type::floating_point: return formatFloat(v.as_floating_point()->get());
    case toml::node_type::boolean: return v.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return formatDate(v.as_date()->get());
    case toml::node_type::time: return formatTime(v.as_time()->get());
    case toml::node_type::date_time: return formatDateTime(v.as_date_time()->get());
    case toml::node_type::table: return formatInline(*v.as_table());
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      for (const toml::node& e : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += formatValue(e);
      }
      out += ']';
      return out;
    }
    // A none node falls out of the switch and is written as an empty quoted string.
    case toml::node_type::none: break;
  }
  return "\"\"";
}

std::string writeTOML(const toml::table& doc, const KeyOrder& order) {
  std::string out;
  std::vector<std::string> path;
  writeTable(out, doc, path, "", order);
  return out;
}

Result<toml::table> parseTOML(std::string_view text, std::string_view sourcePath) {
  try {
    // toml::parse reports syntax errors by throwing toml::parse_error, which is caught below.
    return toml::parse(text, sourcePath);
  } catch (const toml::parse_error& e) {
    // The parser's begin position is appended to its description to give the "(line L, column C)"
    // suffix.
    char pos[64];
    std::snprintf(pos, sizeof pos, " (line %u, column %u)",
                  static_cast<unsigned>(e.source().begin.line),
                  static_cast<unsigned>(e.source().begin.column));
    return makeError(std::string(e.description()) + pos);
  } catch (const std::exception& e) {
    return makeError(e.what());
  }
}

}  // namespace wm::config
