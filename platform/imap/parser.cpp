/*
 * Frames and tokenizes IMAP server responses held in a buffer owned by the caller. parse() first
 * calls frame(), which scans for line ends from where the previous call stopped, steps over the
 * bytes of each announced literal and enforces the size limits. Only a complete response reaches
 * tokenize(), which splits off the tag, the optional number and the name. Status responses go to
 * the response-text splitter; all others go to parseArgs(), which builds a flat preorder vector of
 * Nodes in which each list stores its subtree size in span. Value steps through that vector by
 * adding span to move from one sibling to the next.
 */
#include "platform/imap/parser.hpp"

#include "internal/base/text.hpp"
#include "platform/imap/errors.hpp"

#include <cstring>

namespace wm::imap {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number of the protocol: digits only, within T, and (leading zeros
// included) no longer than the longest 64-bit number.
template <class T>
std::optional<T> protocolNumber(std::string_view s) {
  // 20 is the digit count of the largest 64-bit value, so longer input is refused before parsing,
  // even when it is all leading zeros.
  if (s.size() > 20) return std::nullopt;
  return parseDigits<T>(s);
}

Status statusOf(std::string_view name) {
  if (iequals(name, "OK")) return Status::ok;
  if (iequals(name, "NO")) return Status::no;
  if (iequals(name, "BAD")) return Status::bad;
  if (iequals(name, "BYE")) return Status::bye;
  if (iequals(name, "PREAUTH")) return Status::preauth;
  return Status::none;
}

// True for lines that never carry literals: continuations, tagged responses
// and untagged status responses (their text could end in "{5}" by chance).
bool isStatusLine(const char* p, const char* e) {
  // A continuation carries no literals, and any tag other than "*" marks a tagged response, which
  // carries none either. Only untagged lines need the status-word check.
  if (p < e && *p == '+') return true;
  const char* sp = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(e - p)));
  if (!sp) return false;
  std::string_view tag(p, static_cast<std::size_t>(sp - p));
  if (tag != "*") return true;
  const char* w = sp + 1;
  const char* we = w;
  while (we < e && *we != ' ') ++we;
  return statusOf(std::string_view(w, static_cast<std::size_t>(we - w))) != Status::none;
}

}  // namespace

// Only atoms qualify, so a quoted "12" yields nullopt.
std::optional<std::uint32_t> Value::number() const {
  if (!isAtom()) return std::nullopt;
  return protocolNumber<std::uint32_t>(n_->text);
}

std::optional<std::uint64_t> Value::number64() const {
  if (!isAtom()) return std::nullopt;
  return protocolNumber<std::uint64_t>(n_->text);
}

// Counts the children by walking them, so the cost is linear in the number of children.
std::size_t Value::size() const {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

// Linear scan; an index past the end gives an invalid Value.
Value Value::operator[](std::size_t i) const {
  for (auto it = begin(); it != end(); ++it) {
    if (i-- == 0) return *it;
  }
  return Value();
}

// Clears only the framing state; announced_, error_ and the limits are kept.
void ResponseParser::reset() {
  scanned_ = 0;
  lineStart_ = 0;
  textBytes_ = 0;
  pendingLiteral_ = 0;
  missing_ = 0;
  firstLine_ = true;
  noLiterals_ = false;
}

// Resetting here means the next parse() frames from the start of the buffer it is given.
ResponseParser::Result ResponseParser::fail(int code, const char* text) {
  error_ = makeError(static_cast<errc>(code), text);
  reset();
  return Result::error;
}

// Every position is an offset into data, which must begin at the pending response on each call.
// scanned_ lets the scan resume where it stopped.
ResponseParser::Result ResponseParser::frame(std::span<char> data, std::size_t& total) {
  const char* base = data.data();
  const std::size_t size = data.size();
  std::size_t pos = scanned_;
  for (;;) {
    if (pendingLiteral_ > 0) {
      // Example: a "{10}" line followed by only 4 bytes leaves missing_ at 6, and the caller is
      // asked for more.
      if (size - pos < pendingLiteral_) {
        missing_ = pendingLiteral_ - (size - pos);
        scanned_ = pos;
        return Result::needMore;
      }
      // Literal bytes are skipped without being inspected. Moving lineStart_ past them keeps them
      // out of textBytes_.
      pos += pendingLiteral_;
      pendingLiteral_ = 0;
      lineStart_ = pos;
    }
    missing_ = 0;
    const void* lf = pos < size ? std::memchr(base + pos, '\n', size - pos) : nullptr;
    if (!lf) {
      // No line end has arrived yet, but the partial line still counts, so an endless line fails
      // before its LF comes.
      if (textBytes_ + (size - lineStart_) > limits_.maxTextBytes) {
        return fail(static_cast<int>(errc::too_large), "response line too long");
      }
      scanned_ = size;
      return Result::needMore;
    }
    const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
    // Counts the line including its LF; literal bytes are excluded because lineStart_ has already
    // moved past them.
    textBytes_ += p + 1 - lineStart_;
    if (textBytes_ > limits_.maxTextBytes) {
      return fail(static_cast<int>(errc::too_large), "response line too long");
    }
    std::size_t e = p;
    if (e > lineStart_ && base[e - 1] == '\r') --e;
    if (firstLine_) {
      firstLine_ = false;
      // Decided once per response, from its first line; continuation lines after literals keep the
      // same verdict.
      noLiterals_ = isStatusLine(base + lineStart_, base + e);
    }
    // Looks for a trailing "{n}" or "{n+}" by walking back over an optional '+' and the digits. It
    // needs at least one digit and a '{'. For "* 1 FETCH (BODY[] {12}", the parser then waits for
    // 12 bytes.
    if (!noLiterals_ && e > lineStart_ && base[e - 1] == '}') {
      std::size_t q = e - 1;
      if (q > lineStart_ && base[q - 1] == '+') --q;
      const std::size_t digitsEnd = q;
      while (q > lineStart_ && isDigit(base[q - 1])) --q;
      if (q < digitsEnd && q > lineStart_ && base[q - 1] == '{') {
        auto n = protocolNumber<std::uint64_t>(std::string_view(base + q, digitsEnd - q));
        if (!n || *n > limits_.maxLiteralBytes) {
          return fail(static_cast<int>(errc::too_large), "literal too large");
        }
        // Checked before the literal arrives, so an oversized promise fails at once.
        if (p + 1 + *n > limits_.maxResponseBytes) {
          return fail(static_cast<int>(errc::too_large), "response too large");
        }
        pendingLiteral_ = static_cast<std::size_t>(*n);
        // Counted as soon as it is announced, even if the response fails later.
        announced_ += *n;
        pos = p + 1;
        lineStart_ = pos;
        continue;
      }
    }
    // total covers the final LF.
    total = p + 1;
    if (total > limits_.maxResponseBytes) {
      return fail(static_cast<int>(errc::too_large), "response too large");
    }
    return Result::done;
  }
}

// Tokenizes only a fully framed response. The reset before tokenize() makes the next call start
// framing afresh, and consumed is set only on done.
ResponseParser::Result ResponseParser::parse(std::span<char> data, Response& out,
                                             std::size_t& consumed) {
  std::size_t total = 0;
  Result r = frame(data, total);
  if (r != Result::done) return r;
  reset();
  r = tokenize(data.data(), data.data() + total, out);
  if (r == Result::done) consumed = total;
  return r;
}

// stop excludes the final CR LF. Quoted strings are unescaped in the caller's buffer.
ResponseParser::Result ResponseParser::tokenize(char* p, char* end, Response& out) {
  nodes_.clear();
  open_.clear();
  out = Response{};
  char* stop = end - 1;  // the final LF
  if (stop > p && stop[-1] == '\r') --stop;
  const auto protocol = static_cast<int>(errc::protocol);
  if (p == stop) return fail(protocol, "empty response line");

  // Node 0 is the root list; finish() sets its span once every token has been added.
  nodes_.push_back(Node{{}, 1, NodeType::list});
  auto finish = [&] {
    nodes_[0].span = static_cast<std::uint32_t>(nodes_.size());
    out.args = Value(nodes_.data());
    return Result::done;
  };
  // Splits "[CODE args] text". For "[UIDVALIDITY 3857529045] UIDs valid" this gives code
  // "UIDVALIDITY", codeArgs "3857529045" and text "UIDs valid". Without a ']', code stays empty
  // and text is the whole response text.
  auto respText = [&](char* q) {
    while (q < stop && *q == ' ') ++q;
    out.respText = std::string_view(q, static_cast<std::size_t>(stop - q));
    out.text = out.respText;
    if (q < stop && *q == '[') {
      char* n = q + 1;
      char* ne = n;
      while (ne < stop && *ne != ' ' && *ne != ']') ++ne;
      char* close = static_cast<char*>(std::memchr(ne, ']', static_cast<std::size_t>(stop - ne)));
      if (close) {
        out.code = std::string_view(n, static_cast<std::size_t>(ne - n));
        char* a = ne;
        while (a < close && *a == ' ') ++a;
        out.codeArgs = std::string_view(a, static_cast<std::size_t>(close - a));
        char* t = close + 1;
        while (t < stop && *t == ' ') ++t;
        out.text = std::string_view(t, static_cast<std::size_t>(stop - t));
      }
    }
  };

  // A continuation has only text; its args stay as the empty root list.
  if (*p == '+') {
    out.kind = ResponseKind::continuation;
    ++p;
    if (p < stop && *p == ' ') ++p;
    out.text = out.respText = std::string_view(p, static_cast<std::size_t>(stop - p));
    return finish();
  }

  char* t = p;
  while (p < stop && *p != ' ') ++p;
  if (p == t) return fail(protocol, "missing response tag");
  out.tag = std::string_view(t, static_cast<std::size_t>(p - t));
  if (p >= stop) return fail(protocol, "malformed response");
  while (p < stop && *p == ' ') ++p;
  const bool untagged = out.tag == "*";
  out.kind = untagged ? ResponseKind::untagged : ResponseKind::tagged;

  // "* 12 EXISTS" gives number 12 and name "EXISTS".
  if (untagged && p < stop && isDigit(*p)) {
    char* n = p;
    while (p < stop && isDigit(*p)) ++p;
    auto num = protocolNumber<std::uint32_t>(std::string_view(n, static_cast<std::size_t>(p - n)));
    if (!num) return fail(protocol, "number out of range");
    out.number = *num;
    if (p >= stop || *p != ' ') return fail(protocol, "malformed response");
    while (p < stop && *p == ' ') ++p;
  }
  char* n = p;
  while (p < stop && *p != ' ' && *p != '(' && *p != '\r' && *p != '\n') ++p;
  out.name = std::string_view(n, static_cast<std::size_t>(p - n));
  if (out.name.empty()) return fail(protocol, "malformed response");

  // A response that starts with a number never counts as a status response.
  if (!out.number) out.status = statusOf(out.name);
  // Tagged responses allow only OK, NO and BAD, so "A1 PREAUTH" fails.
  if (!untagged && out.status != Status::ok && out.status != Status::no && out.status != Status::bad) {
    return fail(protocol, "tagged response without OK, NO or BAD");
  }
  // Status responses carry text, not tokens, so args stays empty.
  if (out.status != Status::none) {
    respText(p);
    return finish();
  }
  if (!parseArgs(p, stop)) return Result::error;
  return finish();
}


// A literal ("{n}" or "~{n}", optionally "+", then the line end and n bytes)
// at p; p moves past its bytes.
bool ResponseParser::literal(char*& p, char* stop, std::string_view& out) {
  const auto protocol = static_cast<int>(errc::protocol);
  // Callers call this only at '{' or "~{", so stepping over one or two bytes lands on the digits.
  if (*p == '~') ++p;
  ++p;
  char* d = p;
  while (p < stop && isDigit(*p)) ++p;
  auto n = protocolNumber<std::uint64_t>(std::string_view(d, static_cast<std::size_t>(p - d)));
  if (p < stop && *p == '+') ++p;
  if (!n || p >= stop || *p != '}') {
    fail(protocol, "malformed literal");
    return false;
  }
  ++p;
  // The marker must be followed by the line end; otherwise frame() would not have counted the
  // marker as a literal.
  if (p >= stop) {
    fail(protocol, "malformed literal");
    return false;
  }
  if (*p == '\r') ++p;
  if (p >= stop || *p != '\n') {
    fail(protocol, "literal must end the line");
    return false;
  }
  ++p;
  // The literal's bytes must lie before the final line end.
  if (static_cast<std::uint64_t>(stop - p) < *n) {
    fail(protocol, "malformed literal");
    return false;
  }
  out = std::string_view(p, static_cast<std::size_t>(*n));
  p += *n;
  return true;
}

// Moves p from a "(" past its matching ")", over quoted strings and literals,
// keeping nothing. Only the balance is checked.
bool ResponseParser::skipList(char*& p, char* stop) {
  const auto protocol = static_cast<int>(errc::protocol);
  // depth counts from the opening '(' and the walk returns at its match. Quoted strings and
  // literals are skipped whole, so any parentheses inside them are not counted.
  std::size_t depth = 0;
  while (p < stop) {
    const char c = *p;
    if (c == '(') {
      ++depth;
      ++p;
    } else if (c == ')') {
      ++p;
      if (--depth == 0) return true;
    } else if (c == '"') {
      ++p;
      while (p < stop && *p != '"') {
        if (*p == '\\' && p + 1 < stop) ++p;
        ++p;
      }
      if (p >= stop) {
        fail(protocol, "unterminated quoted string");
        return false;
      }
      ++p;
    } else if (c == '{' || (c == '~' && p + 1 < stop && p[1] == '{')) {
      std::string_view ignored;
      if (!literal(p, stop, ignored)) return false;
    } else {
      ++p;
    }
  }
  fail(protocol, "unbalanced parenthesis");
  return false;
}

// Tokens up to the final line end `stop`. Lines that end in a literal marker
// continue after the literal's bytes.
bool ResponseParser::parseArgs(char*& p, char* stop) {
  const auto protocol = static_cast<int>(errc::protocol);
  // Every token goes through here, so maxNodes bounds the node vector.
  auto push = [&](NodeType type, std::string_view text) {
    if (nodes_.size() >= limits_.maxNodes) {
      fail(static_cast<int>(errc::too_large), "too many tokens in response");
      return false;
    }
    nodes_.push_back(Node{text, 1, type});
    return true;
  };
  while (p < stop) {
    const char c = *p;
    if (c == ' ') {
      ++p;
      continue;
    }
    if (c == '\r' || c == '\n') {
      fail(protocol, "unexpected line break");
      return false;
    }
    if (c == '\0') {
      fail(protocol, "NUL byte in response");
      return false;
    }
    if (c == '(') {
      // The root is not in open_, so with the default of 256, at most 255 nested lists are kept
      // below the root.
      if (open_.size() + 1 >= limits_.maxDepth) {
        // Too deep to keep: one empty list stands for it, the bytes are skipped.
        if (!push(NodeType::list, {})) return false;
        nodes_.back().tooDeep = true;
        if (!skipList(p, stop)) return false;
        continue;
      }
      // open_ holds the node index of each open list. At ')', span becomes the number of nodes
      // added since; for "(A (B) C)" the inner list gets 2 and the outer list gets 5.
      open_.push_back(static_cast<std::uint32_t>(nodes_.size()));
      if (!push(NodeType::list, {})) return false;
      ++p;
      continue;
    }
    if (c == ')') {
      if (open_.empty()) {
        fail(protocol, "unbalanced parenthesis");
        return false;
      }
      const std::uint32_t idx = open_.back();
      open_.pop_back();
      nodes_[idx].span = static_cast<std::uint32_t>(nodes_.size() - idx);
      ++p;
      continue;
    }
    // The write pointer w never passes the read pointer p, so unescaping in place never overwrites
    // bytes not yet read. A backslash makes the next byte literal.
    if (c == '"') {
      ++p;
      char* s = p;
      char* w = p;
      for (;;) {
        if (p >= stop) {
          fail(protocol, "unterminated quoted string");
          return false;
        }
        char ch = *p;
        if (ch == '"') break;
        if (ch == '\\') {
          ++p;
          if (p >= stop) {
            fail(protocol, "unterminated quoted string");
            return false;
          }
          ch = *p;
        }
        if (ch == '\r' || ch == '\n') {
          fail(protocol, "unterminated quoted string");
          return false;
        }
        if (ch == '\0') {
          fail(protocol, "NUL byte in response");
          return false;
        }
        *w++ = ch;
        ++p;
      }
      ++p;
      if (!push(NodeType::string, std::string_view(s, static_cast<std::size_t>(w - s)))) return false;
      continue;
    }
    if (c == '{' || (c == '~' && p + 1 < stop && p[1] == '{')) {
      std::string_view bytes;
      if (!literal(p, stop, bytes)) return false;
      if (!push(NodeType::literal, bytes)) return false;
      continue;
    }
    // Atom. A "[" opens a section that runs to its matching "]" and may hold
    // spaces and parentheses: BODY[HEADER.FIELDS (DATE FROM)]<0>.
    char* s = p;
    while (p < stop) {
      const char ch = *p;
      if (ch == ' ' || ch == '(' || ch == ')' || ch == '{' || ch == '"' || ch == '\r' || ch == '\n') break;
      if (ch == '\0') {
        fail(protocol, "NUL byte in response");
        return false;
      }
      // Scans to the matching ']' on the same line. An unmatched '[' is taken as a plain atom
      // byte.
      if (ch == '[') {
        int depth = 0;
        char* q = p;
        for (; q < stop && *q != '\r' && *q != '\n'; ++q) {
          if (*q == '[') ++depth;
          if (*q == ']' && --depth == 0) break;
        }
        if (q < stop && *q == ']') {
          p = q + 1;
          continue;
        }
      }
      ++p;
    }
    std::string_view a(s, static_cast<std::size_t>(p - s));
    // NIL matches in any case and has empty text.
    const bool nil = iequals(a, "NIL");
    if (!push(nil ? NodeType::nil : NodeType::atom, nil ? std::string_view{} : a)) return false;
  }
  // A list still open at the end of the response is an error.
  if (!open_.empty()) {
    fail(protocol, "unbalanced parenthesis");
    return false;
  }
  return true;
}

}  // namespace wm::imap
