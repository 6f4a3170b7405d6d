/*
 * Builds the text of one IMAP command, without its tag, by appending arguments to a Command's wire
 * string. Each argument method adds a separating space first, except right after '(' or before
 * ')'. A bad argument records only the first error and the builder carries on, so callers can
 * chain calls and check once in finish(), which appends CRLF or returns that error. Literals
 * follow the builder's LiteralMode, and each synchronising literal records its offset in
 * syncPoints. The free functions check flags and turn UID lists to and from sequence-set text.
 */
#include "platform/imap/command.hpp"

#include "internal/base/text.hpp"
#include "platform/imap/errors.hpp"
#include "platform/imap/mutf7.hpp"
#include "platform/imap/parser.hpp"

#include <algorithm>
#include <charconv>

namespace wm::imap {
namespace {

// Only printable ASCII from 0x21 to 0x7E can be an atom character, and the listed specials are
// refused too; note that '[' is allowed but ']' is not.
bool isAtomChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}

// The length 3 is needed so the NUL is part of the set: built from the bare C string, the view
// would stop at the NUL and hold only CR and LF.
bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is7bit(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// validateFlag returns these canonical spellings; \Recent is not in the list, so it is refused.
constexpr const char* kSystemFlags[] = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft"};

}  // namespace

bool isAtom(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isAtomChar(c)) return false;
  }
  return true;
}

// A leading backslash means the flag must be a system flag, matched case-insensitively ("\seen"
// gives "\Seen"); anything else must be a whole atom, so the empty string fails here.
Result<std::string> validateFlag(std::string_view flag) {
  if (!flag.empty() && flag.front() == '\\') {
    for (const char* f : kSystemFlags) {
      if (iequals(flag, f)) return std::string(f);
    }
    return makeError(errc::invalid_argument, "invalid flag");
  }
  if (!isAtom(flag)) return makeError(errc::invalid_argument, "invalid keyword");
  return std::string(flag);
}

// Later errors are dropped, so finish() reports the first argument that went wrong.
void CommandBuilder::setError(Error e) {
  if (!error_) error_ = std::move(e);
}

// The default next of 0 always allows the space; raw() passes its first character so that a token
// ")" closes a list without a space before it.
void CommandBuilder::space(char next) {
  if (!cmd_.wire.empty() && cmd_.wire.back() != '(' && next != ')') cmd_.wire += ' ';
}

CommandBuilder& CommandBuilder::fail(Error e) {
  setError(std::move(e));
  return *this;
}

CommandBuilder& CommandBuilder::raw(std::string_view token) {
  if (hasLineBreakOrNul(token)) {
    setError(makeError(errc::invalid_argument, "argument contains a line break"));
    return *this;
  }
  space(token.empty() ? '\0' : token.front());
  cmd_.wire += token;
  return *this;
}

// 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot fail here.
CommandBuilder& CommandBuilder::number(std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  space();
  cmd_.wire.append(buf, r.ptr);
  return *this;
}

void CommandBuilder::writeLiteral(std::string_view bytes) {
  // With LiteralMode::minus the limit is inclusive: 4096 bytes give "{4096+}", 4097 bytes give a
  // synchronising "{4097}".
  const bool nonSync = mode_ == LiteralMode::plus || (mode_ == LiteralMode::minus && bytes.size() <= 4096);
  cmd_.wire += '{';
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, bytes.size());
  cmd_.wire.append(buf, r.ptr);
  cmd_.wire += nonSync ? "+}\r\n" : "}\r\n";
  // The offset recorded is where the literal's bytes begin, just past "}\r\n"; for "LOGIN {2}\r\n"
  // it is 11.
  if (!nonSync) cmd_.syncPoints.push_back(cmd_.wire.size());
  cmd_.wire += bytes;
}

CommandBuilder& CommandBuilder::string(std::string_view s) {
  // On refusal nothing is written, not even the space, and the builder keeps going.
  if (hasLineBreakOrNul(s)) {
    setError(makeError(errc::invalid_argument, "argument contains a line break"));
    return *this;
  }
  space();
  if (is7bit(s)) {
    cmd_.wire += '"';
    for (char c : s) {
      // Only '"' and '\' need escaping inside a quoted string; CR, LF and NUL were refused above.
      if (c == '"' || c == '\\') cmd_.wire += '\\';
      cmd_.wire += c;
    }
    cmd_.wire += '"';
  } else {
    writeLiteral(s);
  }
  return *this;
}

CommandBuilder& CommandBuilder::astring(std::string_view s) {
  // "NIL" in any case is quoted, so the server cannot read it as nil; empty text is no atom and
  // becomes "".
  if (isAtom(s) && !iequals(s, "NIL")) {
    space();
    cmd_.wire += s;
    return *this;
  }
  return string(s);
}

// No line-break check is made here: a literal carries its length, so CR, LF and NUL are sent as
// plain data.
CommandBuilder& CommandBuilder::literal(std::string_view bytes) {
  space();
  writeLiteral(bytes);
  return *this;
}

CommandBuilder& CommandBuilder::mailbox(std::string_view utf8) {
  // The check comes before encoding, so CR or LF gives this error and not an encoding error.
  if (hasLineBreakOrNul(utf8)) {
    setError(makeError(errc::invalid_argument, "mailbox name contains a line break"));
    return *this;
  }
  auto enc = encodeMailboxName(utf8);
  if (!enc) {
    setError(enc.error());
    return *this;
  }
  return astring(*enc);
}

CommandBuilder& CommandBuilder::flagList(const std::vector<std::string>& flags) {
  space();
  cmd_.wire += '(';
  for (const auto& f : flags) {
    auto v = validateFlag(f);
    if (!v) {
      setError(v.error());
      // An invalid flag is left out, but the list is still closed; finish() then returns the
      // recorded error.
      continue;
    }
    if (cmd_.wire.back() != '(') cmd_.wire += ' ';
    cmd_.wire += *v;
  }
  cmd_.wire += ')';
  return *this;
}

CommandBuilder& CommandBuilder::sensitive() {
  cmd_.sensitive = true;
  return *this;
}

Result<Command> CommandBuilder::finish() {
  // The command is moved out, so finish() is meant to be the builder's last call.
  if (error_) return *error_;
  cmd_.wire += "\r\n";
  return std::move(cmd_);
}

// Sorts and deduplicates the list, then joins runs of consecutive values: {9,1,2,3,7,3,10} gives
// "1:3,7,9:10".
std::string formatSequenceSet(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  // 16 bytes hold the 10 digits of the largest uint32.
  char buf[16];
  auto put = [&](std::uint32_t v) {
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    put(uids[i]);
    if (j > i) {
      out += ':';
      put(uids[j]);
    }
    i = j + 1;
  }
  return out;
}

// Items keep their input order and duplicates are kept; a reversed range is expanded in ascending
// order, so "5:3" gives 3,4,5.
std::optional<std::vector<std::uint32_t>> parseSequenceSet(std::string_view s, std::size_t maxItems) {
  std::vector<std::uint32_t> out;
  if (s.empty()) return std::nullopt;
  auto num = [](std::string_view t) { return parseDigits<std::uint32_t>(t); };
  while (!s.empty()) {
    const std::size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    // A comma with nothing after it, as in "1,", is refused.
    if (comma != std::string_view::npos && s.empty()) return std::nullopt;
    const std::size_t colon = item.find(':');
    auto a = num(item.substr(0, colon));
    if (!a) return std::nullopt;
    std::uint32_t b = *a;
    if (colon != std::string_view::npos) {
      auto bb = num(item.substr(colon + 1));
      if (!bb) return std::nullopt;
      b = *bb;
    }
    const std::uint32_t lo = std::min(*a, b);
    const std::uint32_t hi = std::max(*a, b);
    // The count is checked in 64 bits before anything is added: "1:4294967295" with maxItems 1000
    // needs 4294967295 numbers and fails.
    if (static_cast<std::uint64_t>(hi - lo) + 1 + out.size() > maxItems) return std::nullopt;
    // A 64-bit counter lets a range ending at 4294967295 finish instead of wrapping around
    // forever.
    for (std::uint64_t v = lo; v <= hi; ++v) out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

}  // namespace wm::imap
