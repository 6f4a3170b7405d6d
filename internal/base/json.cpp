/*
 * Serialises Boost.JSON values by hand through one recursive write, where indent -1 gives the
 * compact form and 2 the pretty form. Strings go through writeString, which copies runs of plain
 * bytes in bulk and escapes quotes, backslashes, control bytes, '<' '>' '&', U+2028/U+2029 and
 * each invalid UTF-8 byte. validUTF8 applies the same byte replacement without escaping. parse
 * limits nesting, sortedObject orders members for map-shaped answers, and findMember lets request
 * records match names in any case.
 */
#include "internal/base/json.hpp"

#include "internal/base/text.hpp"
#include "internal/base/utf8.hpp"

#include <charconv>
#include <cmath>

namespace wm::json {
namespace {

// Bytes written as they stand: printable ASCII other than the escaped ones.
bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // For long strings, extra room of one eighth is reserved for escapes so that large bodies rarely
  // reallocate; short strings skip this.
  if (s.size() > 4096) out.reserve(out.size() + s.size() + s.size() / 8 + 2);
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Plain bytes are not copied one by one: they extend the pending run, which is appended in
    // bulk before the next escape or at the end.
    if (plainByte(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + run, i - run);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
      run = ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out.append(s.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 are line breaks to JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out.append(s.data() + run, i - run);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += n;
      run = i;
      continue;
    }
    // Other valid multibyte sequences stay in the run and are copied unchanged.
    i += n;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no NaN/Inf; write null rather than junk
    out += "null";
    return;
  }
  char buf[64];
  // to_chars with no format gives the shortest text that reads back as the same double; 64 bytes
  // is ample for any double.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void write(std::string& out, const bj::value& v, int indent, int depth) {
  auto newline = [&](int d) {
    // A negative indent means compact output: no newlines and, for objects, no space after the
    // colon.
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += std::to_string(v.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case bj::kind::double_: writeDouble(out, v.get_double()); break;
    case bj::kind::string:
      writeString(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      // Empty containers print as [] or {}; otherwise the closing bracket goes on its own line at
      // the parent's depth.
      if (!a.empty()) newline(depth);
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeString(out, std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        write(out, kv.value(), indent, depth + 1);
      }
      if (!o.empty()) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string encodeJSON(const bj::value& v) {
  std::string out;
  write(out, v, -1, 0);
  return out;
}

void appendJSON(std::string& out, const bj::value& v) { write(out, v, -1, 0); }

std::string prettyJSON(const bj::value& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // Each invalid byte becomes the three-byte UTF-8 form of U+FFFD, so a lone 0xFF yields one
      // replacement character.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

Result<bj::value> parse(std::string_view text) {
  boost::system::error_code ec;
  bj::parse_options opt;
  // Nesting is capped at 64 levels, so deeply nested input fails here with an error instead of
  // reaching the recursive write.
  opt.max_depth = 64;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, opt);
  if (ec) return Error(ec, ec.message());
  return v;
}

bj::object sortedObject(const bj::object& o) {
  std::vector<const bj::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  // Only pointers are sorted, comparing keys byte by byte; each value is copied once, in sorted
  // order, when emplaced below.
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  bj::object out;
  out.reserve(items.size());
  for (auto* kv : items) out.emplace(kv->key(), kv->value());
  return out;
}

const bj::value* findMember(const bj::object& o, std::string_view name) {
  // An exact-name find is tried first; the case-insensitive scan runs only when it misses.
  if (auto it = o.find(bj::string_view(name.data(), name.size())); it != o.end())
    return &it->value();
  const bj::value* found = nullptr;
  for (const auto& kv : o) {
    auto k = kv.key();
    // The last of several equal-but-for-case members wins, like duplicate keys.
    if (iequals(std::string_view(k.data(), k.size()), name)) found = &kv.value();
  }
  return found;
}

}  // namespace wm::json
