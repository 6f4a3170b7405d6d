/*
 * Implements conditional and range requests over plain values. Dates are formatted and parsed in
 * UTC with the C time functions, and entity-tag lists are split into views over the header text.
 * checkPreconditions and rangeApplies build on those to decide a request's outcome. parseRange
 * turns a Range value into clipped start/length pairs, which contentRange and byteRangesBody then
 * render, so all three need the same representation size.
 */
#include "platform/http/conditional.hpp"

#include "internal/base/text.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace wm::http {
namespace {

// A tag is weak when it carries the "W/" prefix; opaque drops that prefix so "W/\"v1\"" and
// "\"v1\"" compare equal in the weak comparison.
bool isWeak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view opaque(std::string_view tag) { return isWeak(tag) ? tag.substr(2) : tag; }

}  // namespace

// ---- dates ---------------------------------------------------------------------

std::string formatHttpDate(std::int64_t unixSeconds) {
  // gmtime_r breaks the seconds down in UTC, so the text does not depend on the local zone;
  // tm_wday and tm_mon index the name tables directly, and 0 gives "Thu, 01 Jan 1970 00:00:00
  // GMT".
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view value) {
  std::string s(trim(value, kBlanks));
  // Tried in turn: IMF-fixdate, the RFC 850 form with its two-digit year resolved by strptime's %y
  // rule, and asctime. The first two need a literal "GMT", so "... UTC" is refused.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), fmt, &tm);
    // The whole input must be consumed, so trailing text such as " junk" rejects a form; timegm
    // reads the fields as UTC.
    if (end && *end == '\0') return static_cast<std::int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

// ---- entity tags ----------------------------------------------------------------

std::vector<std::string_view> etagList(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    v = trim(v, kBlanks);
    while (!v.empty() && v.front() == ',') v = trim(v.substr(1), kBlanks);
    if (v.empty()) break;
    if (v.front() == '*') {
      out.push_back(v.substr(0, 1));
      v.remove_prefix(1);
      continue;
    }
    size_t start = 0;
    if (v.starts_with("W/")) start = 2;
    // Anything other than a quote after the optional "W/" ends the list and keeps the tags read so
    // far: "\"a\", junk, \"b\"" yields only "\"a\"". The views point into the caller's text.
    if (v.size() <= start || v[start] != '"') break;  // malformed: stop reading
    size_t close = v.find('"', start + 1);
    if (close == std::string_view::npos) break;
    out.push_back(v.substr(0, close + 1));
    v.remove_prefix(close + 1);
  }
  return out;
}

bool etagMatchesStrong(std::string_view value, std::string_view etag) {
  for (auto t : etagList(value))
    if (t == "*" || (!isWeak(t) && t == etag)) return true;
  return false;
}

bool etagMatchesWeak(std::string_view value, std::string_view etag) {
  for (auto t : etagList(value))
    if (t == "*" || opaque(t) == opaque(etag)) return true;
  return false;
}

// ---- preconditions --------------------------------------------------------------

Precondition checkPreconditions(const Request& r, std::string_view etag, std::int64_t modTime) {
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  // If-Match decides when present; only without it is If-Unmodified-Since read, and only for a
  // known modification time. A failure here answers failed before the cache checks run.
  if (auto im = r.header("If-Match"); !im.empty()) {
    if (!etagMatchesStrong(im, etag)) return Precondition::failed;
  } else if (auto ius = r.header("If-Unmodified-Since"); !ius.empty() && modTime > 0) {
    // Dates have one-second resolution: a modification time one second after the header date
    // fails, an equal one passes, and an unreadable date is ignored.
    if (auto t = parseHttpDate(ius); t && modTime > *t) return Precondition::failed;
  }
  // If-None-Match likewise shadows If-Modified-Since; a match means the client holds this version,
  // so reads get notModified and other methods get failed.
  if (auto inm = r.header("If-None-Match"); !inm.empty()) {
    if (etagMatchesWeak(inm, etag)) return getOrHead ? Precondition::notModified : Precondition::failed;
  } else if (auto ims = r.header("If-Modified-Since"); !ims.empty() && getOrHead && modTime > 0) {
    if (auto t = parseHttpDate(ims); t && modTime <= *t) return Precondition::notModified;
  }
  return Precondition::proceed;
}

bool rangeApplies(const Request& r, std::string_view etag, std::int64_t modTime) {
  auto ir = trim(r.header("If-Range"), kBlanks);
  if (ir.empty()) return true;
  // A value starting with a quote or "W/" is a tag; weak tags never qualify, so only an exact
  // strong match keeps the range. A date qualifies only when it equals the known modification time
  // to the second, so even a later date refuses the range.
  if (ir.front() == '"' || ir.starts_with("W/")) return !isWeak(ir) && ir == etag;
  auto t = parseHttpDate(ir);
  return t && modTime > 0 && *t == modTime;
}

// ---- byte ranges -----------------------------------------------------------------

std::optional<std::vector<ByteRange>> parseRange(std::string_view v, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  // At most 18 digits: no overflow, and no file is that large.
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.size() > 18) return std::nullopt;
    return parseDigits<std::uint64_t>(s);
  };
  std::vector<ByteRange> out;
  bool any = false;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view part = trim(v.substr(0, comma), kBlanks);
    v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    if (part.empty()) continue;
    // any records that a non-empty part was seen, so "bytes=" is malformed while "bytes=-0" gives
    // an empty list.
    any = true;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(part.substr(0, dash), kBlanks), b = trim(part.substr(dash + 1), kBlanks);
    if (a.empty()) {  // suffix: the last n bytes
      auto n = number(b);
      if (!n) return std::nullopt;
      if (*n == 0) continue;
      // With size 20, "-3" gives length 3 from start 17, and "-99" is clipped to all 20 bytes from
      // 0; an empty representation gives length 0 and the part is dropped.
      std::uint64_t len = std::min(*n, size);
      if (len == 0) continue;
      out.push_back({size - len, len});
      continue;
    }
    auto first = number(a);
    if (!first) return std::nullopt;
    // The end defaults to the last byte; an explicit end before the start is malformed, one past
    // the size is clipped: "18-99" on 20 bytes becomes start 18, length 2.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = number(b);
      if (!l || *l < *first) return std::nullopt;
      last = std::min(*l, last);
    }
    if (*first >= size) continue;  // does not overlap
    out.push_back({*first, last - *first + 1});
  }
  if (!any) return std::nullopt;
  return out;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  // The end is inclusive, start plus length minus one: {17, 3} of 20 bytes renders "bytes
  // 17-19/20".
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string byteRangesBody(std::string_view data, const std::vector<ByteRange>& ranges,
                           std::string_view contentType, std::string_view boundary) {
  std::string body;
  for (const auto& br : ranges) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Range: " + contentRange(br, data.size()) + "\r\nContent-Type: ";
    body += contentType;
    body += "\r\n\r\n";
    body.append(data.substr(br.start, br.length));
    body += "\r\n";
  }
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

}  // namespace wm::http
