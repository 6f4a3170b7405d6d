/*
 * Reads and writes vCard text. readCards strips a UTF-8 byte order mark and calls readCard
 * repeatedly; readCard pulls logical lines (folded continuations and quoted-printable soft breaks
 * joined), parses each into a Property with group, upper-cased name, parameters and raw value, and
 * then decodes quoted-printable and Latin-1 values into UTF-8. appendCard and writeCard serialize
 * a Card with CRLF line ends, ^-escaped parameter values and line breaks in values turned into \n.
 * The text helpers escape, unescape, split and join values, but parsing does not call them;
 * callers apply them to the raw values.
 */
#include "platform/vcard/vcard.hpp"

#include "internal/base/text.hpp"
#include "internal/base/utf8.hpp"

#include <algorithm>

namespace wm::vcard {
namespace {

Error refused(std::string text) { return makeError(errc::invalid_argument, "vCard: " + text); }

// The next physical line of in from pos (without its CR LF or LF); false at
// the end of the data.
bool physical(std::string_view in, size_t& pos, std::string_view& line) {
  if (pos >= in.size()) return false;
  size_t nl = in.find('\n', pos);
  size_t end = nl == std::string_view::npos ? in.size() : nl;
  line = in.substr(pos, end - pos);
  // Only one trailing CR is removed, so both CRLF and bare LF endings work; a CR elsewhere in the
  // line stays.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Without a final newline, pos lands on the end, so the next call returns false.
  pos = nl == std::string_view::npos ? in.size() : nl + 1;
  return true;
}

bool isBlank(std::string_view s) { return trim(s).empty(); }

Result<Property> parseLine(std::string_view line);

// Whether a content line's value is quoted-printable: such values continue
// on the next line after a trailing '='.
bool isQP(const Property& p) {
  for (const auto& q : p.params)
    if (q.name == "ENCODING")
      for (const auto& v : q.values)
        if (iequals(v, "QUOTED-PRINTABLE")) return true;
  return false;
}
bool saysQP(std::string_view line) {
  // The joined line so far is reparsed at each trailing '='; a line that does not parse counts as
  // not quoted-printable.
  auto p = parseLine(line);
  return p && isQP(*p);
}

// One logical line: folded continuations (a leading space or tab) and
// quoted-printable soft breaks joined. False at the end of the data.
Result<bool> logical(std::string_view in, size_t& pos, std::string& out) {
  std::string_view line;
  if (!physical(in, pos, line)) return false;
  out.assign(line);
  for (;;) {
    // Saved so that a line that does not continue this one is left for the next call.
    size_t save = pos;
    std::string_view next;
    if (!physical(in, pos, next)) break;
    if (!next.empty() && (next[0] == ' ' || next[0] == '\t')) {
      out.append(next.substr(1));
    } else if (!out.empty() && out.back() == '=' && saysQP(out)) {
      out.pop_back();
      out.append(next);
    } else {
      pos = save;
      break;
    }
    // Checked inside the loop so that an endless run of continuations stops early; the check after
    // the loop covers a single long physical line.
    if (out.size() > kMaxLine) return refused("line too long");
  }
  if (out.size() > kMaxLine) return refused("line too long");
  return true;
}

// Plain ASCII ranges, so the result does not depend on locale.
bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isEncodingWord(std::string_view w) {
  for (const char* e : {"QUOTED-PRINTABLE", "BASE64", "8BIT", "7BIT", "B"})
    if (iequals(w, e)) return true;
  return false;
}

// Values are merged into an existing parameter with exactly the same name; callers pass
// upper-cased names, so "type" and "TYPE" merge.
void addParam(Property& p, std::string name, std::vector<std::string> values) {
  for (auto& q : p.params)
    if (q.name == name) {
      for (auto& v : values) q.values.push_back(std::move(v));
      return;
    }
  p.params.push_back(Param{std::move(name), std::move(values)});
}

// The name ends at the first ';' or ':', and the group is everything before its last '.'. For
// example, "a.b.TEL;TYPE=HOME:1" gives group "a.b", name "TEL" and value "1". The value is
// everything after the ':' that ends the parameters, left unparsed.
Result<Property> parseLine(std::string_view line) {
  Property p;
  size_t i = 0;
  while (i < line.size() && line[i] != ';' && line[i] != ':') ++i;
  std::string_view full = line.substr(0, i);
  if (auto dot = full.rfind('.'); dot != std::string_view::npos) {
    p.group = std::string(full.substr(0, dot));
    full = full.substr(dot + 1);
    for (char c : p.group)
      if (!nameChar(c) && c != '.') return refused("bad group name");
    if (p.group.empty()) return refused("bad group name");
  }
  if (full.empty()) return refused("content line without a name");
  for (char c : full)
    if (!nameChar(c)) return refused("bad property name");
  p.name = upperASCII(full);
  while (i < line.size() && line[i] == ';') {
    ++i;
    size_t s = i;
    while (i < line.size() && line[i] != '=' && line[i] != ';' && line[i] != ':') ++i;
    std::string_view pname = trim(line.substr(s, i - s));
    if (i < line.size() && line[i] == '=') {
      ++i;
      std::vector<std::string> values;
      for (;;) {
        std::string v;
        // A quoted value may hold ';', ':' and ','. Anything after the closing quote other than
        // ',' ends the value list, so stray text there leads to the "without ':'" refusal.
        if (i < line.size() && line[i] == '"') {
          size_t close = line.find('"', i + 1);
          if (close == std::string_view::npos) return refused("unterminated quoted parameter");
          v = decodeParamValue(line.substr(i + 1, close - i - 1));
          i = close + 1;
        } else {
          size_t vs = i;
          while (i < line.size() && line[i] != ',' && line[i] != ';' && line[i] != ':') ++i;
          v = decodeParamValue(line.substr(vs, i - vs));
        }
        values.push_back(std::move(v));
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
      // The name is checked only after its values are read, so a bad name still consumes them.
      if (pname.empty()) return refused("parameter without a name");
      for (char c : pname)
        if (!nameChar(c)) return refused("bad parameter name");
      addParam(p, upperASCII(pname), std::move(values));
    } else {
      // 2.1: a bare parameter is a type or an encoding.
      if (pname.empty()) continue;
      for (char c : pname)
        if (!nameChar(c)) return refused("bad parameter name");
      // A bare "quoted-printable" becomes ENCODING=QUOTED-PRINTABLE, while a bare "home" becomes
      // TYPE=home with its case kept.
      if (isEncodingWord(pname))
        addParam(p, "ENCODING", {upperASCII(pname)});
      else
        addParam(p, "TYPE", {std::string(pname)});
    }
  }
  // The parameters must end at a ':'.
  if (i >= line.size() || line[i] != ':') return refused("content line without ':'");
  p.value = std::string(line.substr(i + 1));
  return p;
}

// "=C3=A9" becomes the two bytes C3 A9. An '=' not followed by two hex digits, such as "=4" at the
// end or "=ZZ", is copied literally.
std::string decodeQP(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '=' && i + 2 < v.size()) {
      int hi = hexDigitValue(v[i + 1]), lo = hexDigitValue(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

std::string latin1ToUTF8(std::string_view v) {
  std::string out;
  // Each byte is passed to appendUTF8 as its own code point, so bytes 0x80 to 0xFF become two-byte
  // sequences.
  for (unsigned char c : v) appendUTF8(out, c);
  return out;
}

std::string repairUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    // Each byte that starts no valid sequence is replaced by one fixed replacement sequence, and
    // the scan moves on by a single byte.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Decodes a quoted-printable value and a legacy character set into UTF-8 and
// drops the parameters that described them.
void decodeValue(Property& p) {
  // ENCODING is dropped only for quoted-printable, so BASE64 and 8BIT stay. CHARSET is always
  // dropped, and only its first value is used.
  const bool qp = isQP(p);
  std::string charset;
  std::vector<Param> kept;
  for (auto& q : p.params) {
    if (q.name == "ENCODING" && qp) continue;
    if (q.name == "CHARSET") {
      if (!q.values.empty()) charset = upperASCII(q.values[0]);
      continue;
    }
    kept.push_back(std::move(q));
  }
  p.params = std::move(kept);
  // Quoted-printable is undone before the charset conversion, because the escapes hide the Latin-1
  // bytes.
  if (qp) p.value = decodeQP(p.value);
  if (charset == "ISO-8859-1" || charset == "LATIN1" || charset == "ISO8859-1" ||
      charset == "US-ASCII")
    p.value = latin1ToUTF8(p.value);
  // Any other charset is left as is; invalid UTF-8 from it is repaired here.
  if (!isValidUTF8(p.value)) p.value = repairUTF8(p.value);
  for (auto& q : p.params)
    for (auto& v : q.values)
      if (!isValidUTF8(v)) v = repairUTF8(v);
}

bool needsQuotes(std::string_view v) { return v.find_first_of(":;,") != std::string_view::npos; }

}  // namespace

// Values of every parameter whose name matches without regard to case are concatenated in order.
std::vector<std::string> Property::param(std::string_view n) const {
  std::vector<std::string> out;
  for (const auto& q : params)
    if (iequals(q.name, n)) out.insert(out.end(), q.values.begin(), q.values.end());
  return out;
}

// The returned pointer points into props and is invalidated if props is changed.
const Property* Card::first(std::string_view n) const {
  for (const auto& p : props)
    if (iequals(p.name, n)) return &p;
  return nullptr;
}

std::vector<const Property*> Card::all(std::string_view n) const {
  std::vector<const Property*> out;
  for (const auto& p : props)
    if (iequals(p.name, n)) out.push_back(&p);
  return out;
}

// The caller's view advances only on success; on any refusal it is left where it was.
Result<Card> readCard(std::string_view& in) {
  size_t pos = 0;
  std::string line;
  // The BEGIN line, after blank lines.
  for (;;) {
    WM_TRY(bool more, logical(in, pos, line));
    if (!more) return refused("no card");
    if (!isBlank(line)) break;
  }
  {
    WM_TRY(auto begin, parseLine(trim(line)));
    // The name is compared exactly because parseLine upper-cases it; the value is compared without
    // regard to case.
    if (begin.name != "BEGIN" || !iequals(trim(begin.value), "VCARD"))
      return refused("a card must start with BEGIN:VCARD");
  }
  Card card;
  for (;;) {
    WM_TRY(bool more, logical(in, pos, line));
    if (!more) return refused("no END:VCARD");
    if (isBlank(line)) continue;
    WM_TRY(auto p, parseLine(line));
    if (p.name == "END") {
      if (!iequals(trim(p.value), "VCARD")) return refused("END of something else than a card");
      break;
    }
    if (p.name == "BEGIN") return refused("nested card");
    decodeValue(p);
    // VERSION is kept out of props; if it appears twice, the last one wins.
    if (p.name == "VERSION") {
      card.version = std::string(trim(p.value));
      continue;
    }
    // The limit counts only stored properties, not BEGIN, END or VERSION.
    if (card.props.size() >= kMaxProps) return refused("too many properties");
    card.props.push_back(std::move(p));
  }
  in.remove_prefix(pos);
  return card;
}

std::vector<Card> readCards(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::vector<Card> out;
  while (!isBlank(data)) {
    auto c = readCard(data);
    // readCard leaves data unchanged on failure, so the loop must stop here; the error and any
    // later cards are discarded.
    if (!c) break;
    out.push_back(std::move(*c));
  }
  return out;
}

void appendCard(std::string& out, const Card& card) {
  out.append("BEGIN:VCARD\r\nVERSION:");
  // A card read without VERSION is written as 4.0.
  out.append(card.version.empty() ? std::string_view("4.0") : std::string_view(card.version));
  out.append("\r\n");
  for (const auto& p : card.props) {
    if (!p.group.empty()) {
      out.append(p.group);
      out.push_back('.');
    }
    out.append(p.name);
    // Each parameter is written as ";NAME=" even when it has no values.
    for (const auto& q : p.params) {
      out.push_back(';');
      out.append(q.name);
      out.push_back('=');
      for (size_t i = 0; i < q.values.size(); ++i) {
        if (i) out.push_back(',');
        std::string v = encodeParamValue(q.values[i]);
        // Quotes are added after ^-encoding, so a value containing '"' can never close the quotes
        // early.
        if (needsQuotes(v)) {
          out.push_back('"');
          out.append(v);
          out.push_back('"');
        } else {
          out.append(v);
        }
      }
    }
    out.push_back(':');
    // The value is written raw except that CRLF, a lone CR and LF each become one "\n". Lines are
    // not folded.
    for (size_t i = 0; i < p.value.size(); ++i) {
      char c = p.value[i];
      if (c == '\r') {
        if (i + 1 < p.value.size() && p.value[i + 1] == '\n') ++i;
        out.append("\\n");
      } else if (c == '\n') {
        out.append("\\n");
      } else {
        out.push_back(c);
      }
    }
    out.append("\r\n");
  }
  out.append("END:VCARD\r\n");
}

std::string writeCard(const Card& card) {
  std::string out;
  appendCard(out, card);
  return out;
}

// A backslash before any character yields that character, and \n or \N yields a newline. "a\,b"
// gives "a,b", and a trailing lone backslash is kept.
std::string unescapeText(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out.push_back(n == 'n' || n == 'N' ? '\n' : n);
    } else if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') {
      // a raw line break of a decoded quoted-printable value
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// This reverses unescapeText, except that CRLF collapses into a single "\n".
std::string escapeText(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case ',': out.append("\\,"); break;
      case ';': out.append("\\;"); break;
      case '\n': out.append("\\n"); break;
      case '\r':
        if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
        out.append("\\n");
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> splitStructured(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits on ';' not preceded by a backslash, because the backslash makes the loop skip the next
  // character. "Doe;John\;Jr;" gives "Doe", "John;Jr" and "". An empty input gives one empty
  // component.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == ';') {
      out.push_back(unescapeText(v.substr(start, i - start)));
      start = i + 1;
    } else if (v[i] == '\\') {
      ++i;
    }
  }
  return out;
}

// Components are escaped before joining, so a ';' inside a component survives splitStructured.
std::string joinStructured(const std::vector<std::string>& components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) out.push_back(';');
    out.append(escapeText(components[i]));
  }
  return out;
}

// '^' becomes "^^", '"' becomes "^'", and CRLF, CR or LF each become "^n".
std::string encodeParamValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '^') out.append("^^");
    else if (c == '"') out.append("^'");
    else if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') {
      out.append("^n");
      ++i;
    } else if (c == '\n' || c == '\r') out.append("^n");
    else out.push_back(c);
  }
  return out;
}

// An unknown "^x" pair, or a final '^', is copied unchanged.
std::string decodeParamValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '^' && i + 1 < v.size()) {
      char n = v[i + 1];
      if (n == '^') { out.push_back('^'); ++i; continue; }
      if (n == 'n') { out.push_back('\n'); ++i; continue; }
      if (n == '\'') { out.push_back('"'); ++i; continue; }
    }
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace wm::vcard
