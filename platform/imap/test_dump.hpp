#pragma once
// Test helper: a canonical text form of parsed responses, so that tables can
// compare whole results and feeding modes can be compared with each other.

#include "platform/imap/parser.hpp"

#include <string>
#include <vector>

namespace wm::imap::testing {

inline void dumpValue(Value v, std::string& out) {
  switch (v.type()) {
    case NodeType::atom: out += v.text(); break;
    case NodeType::nil: out += "NIL"; break;
    case NodeType::string: out += '"'; out += v.text(); out += '"'; break;
    case NodeType::literal:
      out += "{" + std::to_string(v.text().size()) + "}";
      out += v.text();
      break;
    case NodeType::list: {
      if (v.tooDeep()) {
        out += "(too deep)";
        break;
      }
      out += '(';
      bool first = true;
      for (Value c : v) {
        if (!first) out += ' ';
        first = false;
        dumpValue(c, out);
      }
      out += ')';
      break;
    }
  }
}

inline std::string dumpResponse(const Response& r) {
  std::string out;
  switch (r.kind) {
    case ResponseKind::continuation: out += "+"; break;
    case ResponseKind::untagged: out += "* "; break;
    case ResponseKind::tagged: out += "tag=" + std::string(r.tag) + " "; break;
  }
  if (r.number) out += "#" + std::to_string(*r.number) + " ";
  if (r.kind != ResponseKind::continuation) out += std::string(r.name);
  if (!r.code.empty()) out += " [" + std::string(r.code) + "|" + std::string(r.codeArgs) + "]";
  if (r.status != Status::none || r.kind == ResponseKind::continuation) {
    out += " text=" + std::string(r.text);
  } else {
    out += " ";
    dumpValue(r.args, out);
  }
  return out;
}

// Feeds `input` in chunks ending at the given cut positions (the rest at the
// end) and dumps every response, one per line; an error ends the dump with
// "error: <text>", leftover bytes with "need more".
inline std::string feed(const std::string& input, const std::vector<std::size_t>& cuts, Limits limits = {}) {
  ResponseParser parser(limits);
  std::string buf;
  std::string out;
  std::size_t start = 0;
  std::size_t pos = 0;
  auto drain = [&]() -> bool {
    while (start < buf.size()) {
      Response r;
      std::size_t used = 0;
      auto res = parser.parse(std::span<char>(buf.data() + start, buf.size() - start), r, used);
      if (res == ResponseParser::Result::needMore) return true;
      if (res == ResponseParser::Result::error) {
        out += "error: " + parser.error().text + "\n";
        return false;
      }
      out += dumpResponse(r) + "\n";
      start += used;
    }
    return true;
  };
  for (std::size_t cut : cuts) {
    if (cut <= pos || cut > input.size()) continue;
    buf.append(input, pos, cut - pos);
    pos = cut;
    if (!drain()) return out;
  }
  buf.append(input, pos, std::string::npos);
  if (!drain()) return out;
  if (start < buf.size()) out += "need more\n";
  return out;
}

}  // namespace wm::imap::testing
