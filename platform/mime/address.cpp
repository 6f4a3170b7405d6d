/*
 * Parses and writes RFC 5322 mailboxes. Reader walks the input with a position index, first trying
 * a bare addr-spec and, if that doesn't consume everything, a display name followed by an angle
 * address. Comments and folding white space are skipped between parts, quoted strings are
 * unescaped, and encoded words in names are decoded. parseAddr never fails and falls back to the
 * trimmed raw text. formatAddr quotes a local part that isn't a dot-atom, and writes names as bare
 * atoms, quoted, or as encoded words for non-ASCII or very long names.
 */
#include "platform/mime/address.hpp"

#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "internal/base/utf8.hpp"
#include "platform/mime/encode.hpp"
#include "platform/mime/rfc2047.hpp"

namespace wm::mime {
namespace {

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// RFC 5322 atext, with UTF-8 sequences allowed as in RFC 6532.
bool isAtext(char ch) {
  // Bytes at or above 0x80 pass one by one; parseMailbox has already rejected invalid UTF-8.
  const auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(ch) != std::string_view::npos;
}

// qtext and the characters a quoted-pair may carry (VCHAR or WSP).
bool isQtext(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x80 || (c >= 0x21 && c <= 0x7E && c != '"' && c != '\\');
}
bool isQuotable(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x80 || (c >= 0x21 && c <= 0x7E) || isWSP(ch);
}

// "a.b" passes while ".a", "a." and "a..b" fail. The leading-dot check keeps s[i - 1] in range.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!isAtext(s[i])) {
      return false;
    }
  }
  return true;
}

bool isDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    const auto u = static_cast<unsigned char>(c);
    if (!(isWSP(c) || (u >= 0x21 && u <= 0x7E && c != '[' && c != ']' && c != '\\'))) return false;
  }
  return true;
}

// Escapes only quote and backslash: a"b becomes "a\"b".
std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A recursive-descent reader of one RFC 5322 mailbox.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<Address> mailbox() {
    // addr-spec alone first, then name-addr.
    const size_t start = p_;
    if (skipCFWS()) {
      // done() is required here, so trailing text sends the input to the name-addr attempt instead
      // of being dropped.
      if (auto spec = addrSpec(); spec && skipCFWS() && done()) return Address{"", std::move(*spec)};
    }
    p_ = start;
    if (!skipCFWS()) return std::nullopt;
    std::string name;
    if (peek() != '<') {
      auto phrase = readPhrase();
      if (!phrase) return std::nullopt;
      name = std::move(*phrase);
    }
    if (!eat('<')) return std::nullopt;
    auto spec = addrSpec();
    if (!spec || !eat('>')) return std::nullopt;
    if (!skipCFWS() || !done()) return std::nullopt;
    // Names are decoded only when they contain "=?", the start of an encoded word.
    if (name.find("=?") != std::string::npos) name = decodeHeaderText(name);
    return Address{std::move(name), std::move(*spec)};
  }

 private:
  bool done() const { return p_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[p_]; }
  bool eat(char c) {
    // The done() check matters when c is '\0': peek returns '\0' at the end, so without it
    // eat('\0') would step past the end.
    if (peek() != c || done()) return false;
    ++p_;
    return true;
  }

  // White space and comments; false on an unterminated or malformed comment.
  bool skipCFWS() {
    for (;;) {
      while (!done() && isWSP(s_[p_])) ++p_;
      if (peek() != '(' || done()) return true;
      int depth = 0;
      do {
        const char c = s_[p_++];
        if (c == '\\') {
          if (done() || !isQuotable(s_[p_])) return false;
          ++p_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        } else if (!isQuotable(c)) {
          return false;
        }
      } while (depth > 0 && !done());
      // The input ended inside a comment.
      if (depth > 0) return false;
    }
  }

  // Quoted string at p_ (opening quote included); returns its content.
  std::optional<std::string> quotedString() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (!done()) {
      const char c = s_[p_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (done() || !isQuotable(s_[p_])) return std::nullopt;
        out += s_[p_++];
      } else if (isQtext(c) || isWSP(c)) {
        out += c;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Run of atext (and dots when allowed).
  std::string_view atom(bool dots) {
    const size_t b = p_;
    while (!done() && (isAtext(s_[p_]) || (dots && s_[p_] == '.'))) ++p_;
    return s_.substr(b, p_ - b);
  }

  // Returns local@domain with quotes and escapes removed from the local part; the domain is kept
  // as written.
  std::optional<std::string> addrSpec() {
    std::string local;
    if (peek() == '"') {
      auto q = quotedString();
      if (!q || q->empty()) return std::nullopt;  // no empty local part
      local = std::move(*q);
    } else {
      const auto a = atom(true);
      if (!isDotAtom(a)) return std::nullopt;
      local = a;
    }
    if (!eat('@')) return std::nullopt;
    std::string_view domain;
    if (peek() == '[') {
      // The literal ends at the first ']' after '['; isDomainLiteral then rejects any '[' or '\'
      // inside it.
      const size_t b = p_;
      const size_t e = s_.find(']', b);
      if (e == std::string_view::npos) return std::nullopt;
      domain = s_.substr(b, e - b + 1);
      if (!isDomainLiteral(domain)) return std::nullopt;
      p_ = e + 1;
    } else {
      domain = atom(true);
      if (!isDotAtom(domain)) return std::nullopt;
    }
    return local + "@" + std::string(domain);
  }

  // display-name: words (atoms, obsolete dots allowed, or quoted strings)
  // separated by CFWS, joined by single spaces.
  std::optional<std::string> readPhrase() {
    std::string out;
    int words = 0;
    for (;;) {
      if (!skipCFWS()) return std::nullopt;
      std::string word;
      if (peek() == '"') {
        auto q = quotedString();
        if (!q) return std::nullopt;
        word = std::move(*q);
      } else {
        const auto a = atom(true);
        if (a.empty()) break;
        word = a;
      }
      if (words++ > 0) out += ' ';
      out += word;
    }
    // A name-addr needs at least one word before '<'.
    if (words == 0) return std::nullopt;
    return out;
  }

  std::string_view s_;
  size_t p_ = 0;
};

// True only for atext runs separated by single spaces. '.' is not atext, so a name like "J. Doe"
// gets quoted when written.
bool isPhraseOfAtoms(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (s[i - 1] == ' ') return false;
    } else if (!isAtext(s[i])) {
      return false;
    }
  }
  return true;
}

// Longest quoted name written as it is; longer ones become encoded words so
// that the field can still be folded within 998 columns.
constexpr size_t kMaxQuotedName = 900;

}  // namespace

// Uses the last '@', so "a@b@c" gives "c"; no '@' or a trailing '@' gives "localhost".
std::string domainOf(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return "localhost";
  return std::string(address.substr(at + 1));
}

std::string genMessageID(std::string_view address) {
  return "<" + random::hex(16) + "@" + domainOf(address) + ">";
}

// Whitespace is trimmed first; empty text or invalid UTF-8 is rejected before Reader runs.
std::optional<Address> parseMailbox(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || !isValidUTF8(t)) return std::nullopt;
  return Reader(t).mailbox();
}

// Unparseable input is kept as a bare address with no name.
Address parseAddr(std::string_view text) {
  if (auto a = parseMailbox(text)) return std::move(*a);
  return Address{"", std::string(trim(text))};
}

std::string formatAddr(const Address& a) {
  std::string spec;
  const std::string_view addr = a.address;
  // A domain literal may itself hold '@' but never '['.
  const size_t at = (!addr.empty() && addr.back() == ']' && addr.rfind("@[") != std::string_view::npos)
                        ? addr.rfind("@[")
                        : addr.rfind('@');
  // at > 0 rules out an empty local part; such an address, or one whose domain is invalid, is
  // written whole by the fallback below.
  if (at != std::string_view::npos && at > 0) {
    const auto local = addr.substr(0, at);
    const auto domain = addr.substr(at + 1);
    if (isDotAtom(domain) || isDomainLiteral(domain)) {
      spec = isDotAtom(local) ? std::string(local) : quoteString(local);
      spec += '@';
      spec += domain;
    }
  }
  // With no usable local@domain split, the whole address is written as one dot-atom or one quoted
  // string.
  if (spec.empty() && !addr.empty()) spec = isDotAtom(addr) ? std::string(addr) : quoteString(addr);

  if (a.name.empty()) return "<" + spec + ">";
  std::string name;
  // The 900-byte limit is checked against the written form, quotes and escapes included.
  if (isPrintableASCII(a.name)) {
    name = isPhraseOfAtoms(a.name) ? a.name : quoteString(a.name);
    if (name.size() > kMaxQuotedName) name = encodeWords(a.name);
  } else {
    name = encodeWords(a.name);
  }
  return name + " <" + spec + ">";
}

std::string formatAddrList(const std::vector<Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += formatAddr(a);
  }
  return out;
}

}  // namespace wm::mime
