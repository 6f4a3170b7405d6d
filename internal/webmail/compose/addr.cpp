#include "internal/webmail/compose/addr.hpp"

#include "internal/base/random.hpp"
#include "internal/webmail/compose/mime_encode.hpp"
#include "platform/mime/rfc2047.hpp"

#include <optional>
#include <unordered_set>

namespace wm::compose {
namespace {

bool isWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// RFC 5322 atext, with UTF-8 sequences allowed as in RFC 6532.
bool isAtext(char ch) {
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

  std::optional<NamedAddr> mailbox() {
    // addr-spec alone first, then name-addr.
    const size_t start = p_;
    if (skipCFWS()) {
      if (auto spec = addrSpec(); spec && skipCFWS() && done()) return NamedAddr{"", std::move(*spec)};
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
    if (name.find("=?") != std::string::npos) name = mime::decodeHeaderText(name);
    return NamedAddr{std::move(name), std::move(*spec)};
  }

 private:
  bool done() const { return p_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[p_]; }
  bool eat(char c) {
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
    if (words == 0) return std::nullopt;
    return out;
  }

  std::string_view s_;
  size_t p_ = 0;
};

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

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string domainOf(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return "localhost";
  return std::string(address.substr(at + 1));
}

std::string genMessageID(std::string_view address) {
  return "<" + random::hex(16) + "@" + domainOf(address) + ">";
}

std::optional<NamedAddr> parseMailbox(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty() || !validUTF8(t)) return std::nullopt;
  return Reader(t).mailbox();
}

NamedAddr parseAddr(std::string_view text) {
  if (auto a = parseMailbox(text)) return std::move(*a);
  return NamedAddr{"", std::string(trimSpace(text))};
}

std::vector<std::string> nonEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    const auto t = trimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<NamedAddr> toAddrs(const std::vector<std::string>& list) {
  std::vector<NamedAddr> out;
  for (const auto& s : nonEmpty(list)) out.push_back(parseAddr(s));
  return out;
}

std::vector<std::string> envelopeAddrs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : nonEmpty(list)) {
    auto a = parseAddr(s);
    if (a.address.empty()) continue;
    if (!seen.insert(asciiLower(a.address)).second) continue;
    out.push_back(std::move(a.address));
  }
  return out;
}

std::string formatAddr(const NamedAddr& a) {
  std::string spec;
  const std::string_view addr = a.address;
  // A domain literal may itself hold '@' but never '['.
  const size_t at = (!addr.empty() && addr.back() == ']' && addr.rfind("@[") != std::string_view::npos)
                        ? addr.rfind("@[")
                        : addr.rfind('@');
  if (at != std::string_view::npos && at > 0) {
    const auto local = addr.substr(0, at);
    const auto domain = addr.substr(at + 1);
    if (isDotAtom(domain) || isDomainLiteral(domain)) {
      spec = isDotAtom(local) ? std::string(local) : quoteString(local);
      spec += '@';
      spec += domain;
    }
  }
  if (spec.empty() && !addr.empty()) spec = isDotAtom(addr) ? std::string(addr) : quoteString(addr);

  if (a.name.empty()) return "<" + spec + ">";
  std::string name;
  if (isPrintableASCII(a.name)) {
    name = isPhraseOfAtoms(a.name) ? a.name : quoteString(a.name);
    if (name.size() > kMaxQuotedName) name = encodeWords(a.name);
  } else {
    name = encodeWords(a.name);
  }
  return name + " <" + spec + ">";
}

std::string formatAddrList(const std::vector<NamedAddr>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += formatAddr(a);
  }
  return out;
}

}  // namespace wm::compose
