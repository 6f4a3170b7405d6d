/*
 * Turns parsed server responses, Response records and Value trees, into typed data. This covers
 * capabilities, numbers carried in response codes, LIST/STATUS/SEARCH results, envelopes, body
 * structures with their IMAP part numbers, and FETCH items. A shape that does not fit gives an
 * errc::protocol error reading "malformed ..." for the whole item. Unknown FETCH items and STATUS
 * keys are skipped, and a body structure that cannot be read is kept as text on its message.
 * Mailbox names are decoded from modified UTF-7, and the wire form is kept when decoding fails.
 */
#include "platform/imap/decode.hpp"

#include "internal/base/text.hpp"
#include "platform/imap/command.hpp"
#include "platform/imap/errors.hpp"
#include "platform/imap/mutf7.hpp"
#include "platform/mime/rfc2047.hpp"

#include <array>
#include <cstring>

namespace wm::imap {
namespace {

// Children of a list, up to N; returns how many there are in all.
template <std::size_t N>
std::size_t children(Value list, std::array<Value, N>& out) {
  // Every child is counted but only the first N are stored, so callers compare the count with a
  // minimum and never read past out.
  std::size_t n = 0;
  for (Value v : list) {
    if (n < N) out[n] = v;
    ++n;
  }
  return n;
}

Error malformed(const char* what) { return makeError(errc::protocol, std::string("malformed ") + what); }

std::string decodeName(std::string_view wire) {
  auto d = decodeMailboxName(wire);
  // If decoding fails, the raw wire text is used, so a badly encoded name still yields an entry.
  return d ? std::move(*d) : std::string(wire);
}

// Each address is a list of at least four fields: name, an unused field, mailbox and host. NIL
// adds nothing to out. The name is RFC 2047-decoded.
Result<void> decodeAddresses(Value v, std::vector<Address>& out) {
  if (v.isNil()) return {};
  if (!v.isList()) return malformed("address list");
  for (Value a : v) {
    std::array<Value, 4> f;
    if (!a.isList() || children(a, f) < 4) return malformed("address");
    Address addr;
    addr.name = mime::decodeHeaderText(f[0].text());
    addr.mailbox = std::string(f[2].text());
    addr.host = std::string(f[3].text());
    // A NIL host marks group syntax: with a mailbox it opens a group named by the mailbox, with a
    // NIL mailbox too it ends the group.
    if (f[3].isNil()) addr.kind = f[2].isNil() ? AddressKind::groupEnd : AddressKind::groupStart;
    out.push_back(std::move(addr));
  }
  return {};
}

// The list is read as flat key/value pairs; NIL or any other non-list gives no pairs, and a key
// with no value at the end is dropped.
void decodeParams(Value v, std::vector<std::pair<std::string, std::string>>& out) {
  if (!v.isList()) return;
  auto it = v.begin();
  while (it != v.end()) {
    Value k = *it;
    ++it;
    if (it == v.end()) break;
    Value val = *it;
    ++it;
    out.emplace_back(std::string(k.text()), std::string(val.text()));
  }
}

// Returns the first key that matches case-insensitively; a missing key gives an empty view, which
// looks the same as an empty value.
std::string_view findParam(const std::vector<std::pair<std::string, std::string>>& ps, std::string_view name) {
  for (const auto& [k, v] : ps) {
    if (iequals(k, name)) return v;
  }
  return {};
}

// Extension data shared by single parts (after md5) and multiparts (after
// parameters): disposition, language, location.
void decodeExtension(const Value* f, std::size_t n, BodyPart& out) {
  // n is how many extension fields are present. Fields come in order: disposition as a (type
  // params) list, language as a single string or a list, and location.
  if (n > 0 && f[0].isList()) {
    std::array<Value, 2> d;
    children(f[0], d);
    out.disposition = std::string(d[0].text());
    decodeParams(d[1], out.dispositionParams);
  }
  if (n > 1) {
    if (f[1].isList()) {
      for (Value l : f[1]) out.language.emplace_back(l.text());
    } else if (!f[1].isNil()) {
      out.language.emplace_back(f[1].text());
    }
  }
  if (n > 2) out.location = std::string(f[2].text());
}

// The depth check comes first, so deeply nested input is refused with too_large before any
// recursion.
Result<void> decodePart(Value v, BodyPart& out) {
  if (v.tooDeep()) return makeError(errc::too_large, "BODYSTRUCTURE nested too deeply");
  if (!v.isList()) return malformed("BODYSTRUCTURE");
  std::array<Value, 16> f;
  // Capping n at 16 keeps later indexes inside f even when a part has more fields.
  const std::size_t n = std::min(children(v, f), f.size());
  if (n == 0) return malformed("BODYSTRUCTURE");
  // A list as the first field marks a multipart. Leading list children are its parts, decoded in
  // turn. The first non-list is the subtype; after it come up to four extension items: parameters,
  // then disposition, language and location.
  if (f[0].isList()) {
    out.type = "multipart";
    auto it = v.begin();
    for (; it != v.end() && (*it).isList(); ++it) {
      out.parts.emplace_back();
      WM_TRY_VOID(decodePart(*it, out.parts.back()));
    }
    // A multipart made only of parts, with no subtype, is refused.
    if (it == v.end()) return malformed("BODYSTRUCTURE");
    out.subtype = lowerASCII((*it).text());
    ++it;
    std::array<Value, 4> ext;
    std::size_t m = 0;
    for (; it != v.end() && m < ext.size(); ++it) ext[m++] = *it;
    if (m > 0) decodeParams(ext[0], out.params);
    if (m > 1) decodeExtension(ext.data() + 1, m - 1, out);
    return {};
  }
  // A single part needs seven basic fields: type, subtype, parameters, id, description, encoding
  // and size; a size that is not a number gives 0.
  if (n < 7) return malformed("BODYSTRUCTURE");
  out.type = lowerASCII(f[0].text());
  out.subtype = lowerASCII(f[1].text());
  decodeParams(f[2], out.params);
  out.id = std::string(f[3].text());
  out.description = std::string(f[4].text());
  out.encoding = std::string(f[5].text());
  out.size = f[6].number64().value_or(0);
  std::size_t i = 7;
  // For message/rfc822 or message/global, fields 7 to 9 are the envelope, the inner body and a
  // line count, so md5 is at index 10. A text part has lines at 7 and md5 at 8; other types have
  // md5 at 7.
  if (out.type == "message" && (out.subtype == "rfc822" || out.subtype == "global") && n >= 10 &&
      f[7].isList() && f[8].isList()) {
    WM_TRY(Envelope env, decodeEnvelope(f[7]));
    out.envelope = std::make_unique<Envelope>(std::move(env));
    out.message = std::make_unique<BodyPart>();
    WM_TRY_VOID(decodePart(f[8], *out.message));
    out.lines = f[9].number64().value_or(0);
    i = 10;
  } else if (out.type == "text" && n > 7) {
    out.lines = f[7].number64().value_or(0);
    i = 8;
  }
  if (n > i) out.md5 = std::string(f[i].text());
  if (n > i + 1) decodeExtension(f.data() + i + 1, n - i - 1, out);
  return {};
}

// With an empty prefix, 1 gives "1"; with prefix "2", 3 gives "2.3".
std::string join(const std::string& prefix, std::size_t i) {
  return prefix.empty() ? std::to_string(i) : prefix + "." + std::to_string(i);
}

void numberPart(BodyPart& p, const std::string& number);

void numberChildren(BodyPart& multi, const std::string& prefix) {
  std::size_t i = 1;
  for (auto& c : multi.parts) numberPart(c, join(prefix, i++));
}

// A multipart passes its number down as the prefix, so the children of "2" are "2.1", "2.2" and so
// on.
void numberPart(BodyPart& p, const std::string& number) {
  p.partNumber = number;
  if (p.isMultipart()) {
    numberChildren(p, number);
    return;
  }
  // An inner multipart message shares its wrapper's number, so its children also become "2.1",
  // "2.2"; an inner single part gets "2.1".
  if (p.message) {
    if (p.message->isMultipart()) {
      p.message->partNumber = number;
      numberChildren(*p.message, number);
    } else {
      numberPart(*p.message, number + ".1");
    }
  }
}

// The canonical spellings for mailbox attributes and system flags that canonicalAttribute returns.
const char* const kCanonical[] = {
    "\\Noinferiors", "\\Noselect", "\\Marked", "\\Unmarked", "\\NonExistent", "\\Subscribed",
    "\\Remote", "\\HasChildren", "\\HasNoChildren", "\\All", "\\Archive", "\\Drafts",
    "\\Flagged", "\\Junk", "\\Sent", "\\Trash", "\\Important", "\\Seen", "\\Answered",
    "\\Deleted", "\\Draft", "\\Recent", "\\*"};

// Gives 1 to 12 for a case-insensitive three-letter month name, and 0 for anything else.
int monthIndex(std::string_view m) {
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (iequals(m, months[i])) return i + 1;
  }
  return 0;
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. The year starts in March, so
// the leap day falls at the end. Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306,
// doe=135080, and 4*146097+135080-719468 = 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// ---- capabilities and codes ----

bool Capabilities::has(std::string_view name) const {
  // A linear, case-insensitive scan over the stored names.
  for (const auto& c : items) {
    if (iequals(c, name)) return true;
  }
  return false;
}

// Only atom children are kept, in upper case, so has() matches any spelling.
Capabilities decodeCapabilities(Value args) {
  Capabilities caps;
  for (Value v : args) {
    if (v.isAtom()) caps.items.push_back(upperASCII(v.text()));
  }
  return caps;
}

// Splits on single spaces; the empty words left by doubled or trailing spaces are skipped.
Capabilities decodeCapabilities(std::string_view text) {
  Capabilities caps;
  while (!text.empty()) {
    const std::size_t sp = text.find(' ');
    std::string_view w = text.substr(0, sp);
    if (!w.empty()) caps.items.push_back(upperASCII(w));
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  return caps;
}

// The code name must match case-insensitively. The first argument word must be 1 to 10 digits and
// fit in uint32: "4294967296" has 10 digits but fails the range check.
std::optional<std::uint32_t> codeNumber(const Response& r, std::string_view code) {
  if (!iequals(r.code, code)) return std::nullopt;
  std::string_view a = r.codeArgs.substr(0, r.codeArgs.find(' '));
  if (a.empty() || a.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : a) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The arguments are "uidvalidity uid-set"; only the first UID in the set is returned, and the set
// is capped at 100000 items.
std::optional<AppendUid> decodeAppendUid(const Response& r) {
  auto v = codeNumber(r, "APPENDUID");
  if (!v) return std::nullopt;
  const std::size_t sp = r.codeArgs.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto uids = parseSequenceSet(r.codeArgs.substr(sp + 1), 100000);
  if (!uids || uids->empty()) return std::nullopt;
  return AppendUid{*v, uids->front()};
}

std::optional<CopyUid> decodeCopyUid(const Response& r) {
  auto v = codeNumber(r, "COPYUID");
  if (!v) return std::nullopt;
  // When there is no space, npos + 1 wraps to 0, so rest is the whole argument, and the search for
  // a second space below then fails.
  std::string_view rest = r.codeArgs.substr(r.codeArgs.find(' ') + 1);
  const std::size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto src = parseSequenceSet(rest.substr(0, sp));
  auto dst = parseSequenceSet(rest.substr(sp + 1));
  if (!src || !dst) return std::nullopt;
  return CopyUid{*v, std::move(*src), std::move(*dst)};
}

// ---- LIST / STATUS ----

std::string canonicalAttribute(std::string_view a) {
  // Known names come back in canonical spelling ("\noselect" gives "\Noselect"); others come back
  // unchanged.
  for (const char* c : kCanonical) {
    if (iequals(a, c)) return c;
  }
  return std::string(a);
}

bool ListEntry::hasAttribute(std::string_view a) const {
  for (const auto& x : attributes) {
    // The comparison is exact, so callers should pass the canonical spelling.
    if (x == a) return true;
  }
  return false;
}

Result<ListEntry> decodeList(const Response& r) {
  std::array<Value, 3> f;
  // The fields are an attribute list, a delimiter that is NIL or one character, and a name that
  // must be a string, not a list or NIL.
  if (children(r.args, f) < 3 || !f[0].isList()) return malformed("LIST response");
  ListEntry e;
  for (Value a : f[0]) e.attributes.push_back(canonicalAttribute(a.text()));
  if (!f[1].isNil()) {
    if (f[1].text().size() != 1) return malformed("LIST response");
    e.delimiter = f[1].text()[0];
  }
  if (f[2].isList() || f[2].isNil()) return malformed("LIST response");
  // The wire form is kept next to the decoded name.
  e.wireName = std::string(f[2].text());
  e.name = decodeName(e.wireName);
  return e;
}

Result<StatusData> decodeStatus(const Response& r) {
  std::array<Value, 2> f;
  if (children(r.args, f) < 2 || f[0].isList() || !f[1].isList()) return malformed("STATUS response");
  StatusData s;
  s.mailbox = decodeName(f[0].text());
  // The items are key/value pairs; a key with no value is malformed, and unknown keys are ignored.
  for (auto it = f[1].begin(); it != f[1].end(); ++it) {
    std::string_view k = (*it).text();
    ++it;
    if (it == f[1].end()) return malformed("STATUS response");
    Value v = *it;
    if (iequals(k, "MESSAGES")) s.messages = v.number();
    else if (iequals(k, "UNSEEN")) s.unseen = v.number();
    else if (iequals(k, "RECENT")) s.recent = v.number();
    else if (iequals(k, "UIDNEXT")) s.uidNext = v.number();
    else if (iequals(k, "UIDVALIDITY")) s.uidValidity = v.number();
    else if (iequals(k, "HIGHESTMODSEQ")) s.highestModSeq = v.number64();
  }
  return s;
}

// Numbers are appended to out, so after a failure out still holds the numbers read before the bad
// item.
Result<void> decodeSearch(const Response& r, std::vector<std::uint32_t>& out) {
  for (Value v : r.args) {
    if (v.isList()) continue;  // (MODSEQ n)
    auto n = v.number();
    if (!n) return malformed("SEARCH response");
    out.push_back(*n);
  }
  return {};
}

// ---- ENVELOPE / BODYSTRUCTURE ----

std::string Address::address() const {
  // With no host, as in a group entry, only the mailbox is returned.
  if (host.empty()) return mailbox;
  return mailbox + "@" + host;
}

std::string_view BodyPart::param(std::string_view name) const { return findParam(params, name); }
std::string_view BodyPart::dispositionParam(std::string_view name) const {
  return findParam(dispositionParams, name);
}

Result<Envelope> decodeEnvelope(Value v) {
  std::array<Value, 10> f;
  // The ten fields are date, subject, the six address lists (from, sender, reply-to, to, cc, bcc),
  // in-reply-to and message-id; the first bad address list fails the whole envelope.
  if (!v.isList() || children(v, f) < 10) return malformed("ENVELOPE");
  Envelope e;
  e.date = std::string(f[0].text());
  e.subject = mime::decodeHeaderText(f[1].text());
  WM_TRY_VOID(decodeAddresses(f[2], e.from));
  WM_TRY_VOID(decodeAddresses(f[3], e.sender));
  WM_TRY_VOID(decodeAddresses(f[4], e.replyTo));
  WM_TRY_VOID(decodeAddresses(f[5], e.to));
  WM_TRY_VOID(decodeAddresses(f[6], e.cc));
  WM_TRY_VOID(decodeAddresses(f[7], e.bcc));
  e.inReplyTo = std::string(f[8].text());
  e.messageId = std::string(f[9].text());
  return e;
}

Result<BodyPart> decodeBodyStructure(Value v) {
  BodyPart root;
  WM_TRY_VOID(decodePart(v, root));
  // A multipart root has no number of its own and its children are "1", "2" and so on; a
  // single-part root is "1".
  if (root.isMultipart()) {
    numberChildren(root, "");
  } else {
    numberPart(root, "1");
  }
  return root;
}

// ---- FETCH ----

const FetchedSection* FetchedMessage::section(std::string_view name) const {
  // Returns the first section whose name matches case-insensitively, or null.
  for (const auto& s : sections) {
    if (iequals(s.name, name)) return &s;
  }
  return nullptr;
}

// Returns seconds since the epoch in UTC. For "17-Jul-1996 02:44:25 -0700" the zone gives an
// offset of 7*3600 = 25200, and the '-' sign adds it to the local time.
std::optional<std::int64_t> parseInternalDate(std::string_view s) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly space-padded
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  auto digits = [](std::string_view t, int& out) {
    if (t.empty()) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  const std::size_t d1 = s.find('-');
  // After the day and its '-', exactly 23 characters must follow; the size check here makes the
  // fixed indexes below safe.
  if (d1 == std::string_view::npos || s.size() < d1 + 22) return std::nullopt;
  int day, year, hh, mm, ss, tz;
  if (!digits(s.substr(0, d1), day)) return std::nullopt;
  std::string_view rest = s.substr(d1 + 1);
  const int month = monthIndex(rest.substr(0, 3));
  if (month == 0 || rest[3] != '-') return std::nullopt;
  if (!digits(rest.substr(4, 4), year) || rest[8] != ' ') return std::nullopt;
  if (!digits(rest.substr(9, 2), hh) || rest[11] != ':' || !digits(rest.substr(12, 2), mm) ||
      rest[14] != ':' || !digits(rest.substr(15, 2), ss) || rest[17] != ' ') {
    return std::nullopt;
  }
  const char sign = rest[18];
  if ((sign != '+' && sign != '-') || !digits(rest.substr(19, 4), tz) || rest.size() != 23) return std::nullopt;
  // The day is only checked against 1 to 31, not against the month's length, and a seconds value
  // of 60 is accepted.
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  const int offset = (tz / 100) * 3600 + (tz % 100) * 60;
  std::int64_t t = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hh * 3600 + mm * 60 + ss;
  return sign == '+' ? t - offset : t + offset;
}

Result<FetchedMessage> decodeFetch(const Response& r) {
  FetchedMessage m;
  m.seq = r.number.value_or(0);
  // The first argument must be the parenthesised list of item name and value pairs; the sequence
  // number is 0 when the response has none.
  Value items = r.args[0];
  if (!items.isList()) return malformed("FETCH response");
  for (auto it = items.begin(); it != items.end(); ++it) {
    Value key = *it;
    ++it;
    if (!key.isAtom() || it == items.end()) return malformed("FETCH response");
    Value v = *it;
    std::string_view k = key.text();
    if (iequals(k, "UID")) {
      m.uid = v.number();
      if (!m.uid) return malformed("FETCH response");
    } else if (iequals(k, "FLAGS")) {
      if (!v.isList()) return malformed("FETCH response");
      std::vector<std::string> flags;
      for (Value f : v) {
        // Keywords are kept as they come; flags that start with a backslash take their canonical
        // spelling.
        if (f.text().empty() || f.text().front() != '\\') {
          flags.emplace_back(f.text());
        } else {
          flags.push_back(canonicalAttribute(f.text()));
        }
      }
      m.flags = std::move(flags);
    } else if (iequals(k, "ENVELOPE")) {
      WM_TRY(Envelope e, decodeEnvelope(v));
      m.envelope = std::move(e);
    } else if (iequals(k, "INTERNALDATE")) {
      m.internalDate = parseInternalDate(v.text());
    } else if (iequals(k, "BODYSTRUCTURE") || iequals(k, "BODY")) {
      // A structure that cannot be read is this message's problem alone:
      // the other items (and the other messages) still count.
      auto b = decodeBodyStructure(v);
      if (b) {
        m.body = std::move(*b);
      } else {
        m.bodyError = b.error().text;
      }
    } else if (iequals(k, "RFC822.SIZE")) {
      m.size = v.number64();
    } else if (iequals(k, "MODSEQ")) {
      // MODSEQ is written as a parenthesised list; its first element is used.
      if (v.isList()) m.modSeq = v[0].number64();
    } else if (istartsWith(k, "BODY[") || istartsWith(k, "BINARY[") || iequals(k, "RFC822") ||
               iequals(k, "RFC822.HEADER") || iequals(k, "RFC822.TEXT")) {
      FetchedSection s;
      // The name is the text between the first '[' and the last ']', and an optional "<n>" after
      // it is the origin: "BODY[1.2]<1024>" gives "1.2" and 1024. A bare RFC822 keeps an empty
      // name.
      const std::size_t open = k.find('[');
      if (open != std::string_view::npos) {
        const std::size_t close = k.rfind(']');
        if (close == std::string_view::npos || close < open) return malformed("FETCH response");
        s.name = std::string(k.substr(open + 1, close - open - 1));
        std::string_view tail = k.substr(close + 1);
        if (!tail.empty()) {
          if (tail.front() != '<' || tail.back() != '>') return malformed("FETCH response");
          std::uint32_t o = 0;
          for (char c : tail.substr(1, tail.size() - 2)) {
            // The bound is checked before each multiply, so the origin can never overflow a
            // uint32.
            if (c < '0' || c > '9' || o > (UINT32_MAX - 9) / 10) return malformed("FETCH response");
            o = o * 10 + static_cast<std::uint32_t>(c - '0');
          }
          s.origin = o;
        }
      } else if (iequals(k, "RFC822.HEADER")) {
        s.name = "HEADER";
      } else if (iequals(k, "RFC822.TEXT")) {
        s.name = "TEXT";
      }
      // A section value must be a string or NIL; NIL is recorded in the nil field.
      if (v.isList()) return malformed("FETCH response");
      s.nil = v.isNil();
      s.data = std::string(v.text());
      m.sections.push_back(std::move(s));
    }
    // Items this library does not know are skipped.
  }
  return m;
}

}  // namespace wm::imap
