/*
 * Builds the MIME output side: a header kept as an ordered list of fields, a header block folded
 * through foldField, multipart bodies appended straight into a caller's string, and the
 * Content-Disposition file name and local-time date strings. MultipartWriter holds a reference to
 * the caller's buffer, so parts and their bodies interleave in one string. createPart writes a
 * delimiter and header, the caller appends the body through body(), and close writes the final
 * delimiter. Header and part writing build into a local string first, so a failed field leaves the
 * target unchanged.
 */
#include "platform/mime/writer.hpp"

#include "internal/base/random.hpp"
#include "platform/mime/encode.hpp"

#include <cstdio>
#include <ctime>

namespace wm::mime {

// ---- header ------------------------------------------------------------------

void MimeHeader::set(std::string_view name, std::string value) {
  // Names are compared exactly and case-sensitively; set keeps names unique, so stopping at the
  // first match removes the only copy.
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->first == name) {
      fields_.erase(it);
      break;
    }
  }
  // Inserting at the front gives newest-first order: set A, set B, set A again leaves [A:3, B:2].
  fields_.emplace(fields_.begin(), std::string(name), std::move(value));
}

// The returned pointer points into the vector, and the next set inserts at its front, so it must
// not be kept across a set.
const std::string* MimeHeader::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (k == name) return &v;
  }
  return nullptr;
}

Result<void> writeHeader(std::string& out, const MimeHeader& h) {
  // Fields are folded into a local block and appended only after all succeed, so an error leaves
  // out untouched.
  std::string block;
  for (const auto& [name, value] : h.fields()) {
    WM_TRY(auto line, foldField(name, value));
    block += line;
  }
  out += block;
  return {};
}

// ---- multipart writer -----------------------------------------------------------

MultipartWriter::MultipartWriter(std::string& out) : out_(out), boundary_("=_" + random::hex(16)) {}

std::string MultipartWriter::contentType(std::string_view mediaType) const {
  return std::string(mediaType) + "; boundary=\"" + boundary_ + "\"";
}

Result<void> MultipartWriter::createPart(const MimeHeader& h) {
  // The CRLF before a later delimiter belongs to the delimiter, not to the previous body, so the
  // first one has none.
  std::string head = first_ ? "--" : "\r\n--";
  head += boundary_;
  head += "\r\n";
  // Writing into head keeps out_ unchanged on error, and first_ stays as it was, so a retried
  // first part still has no leading CRLF.
  WM_TRY_VOID(writeHeader(head, h));
  head += "\r\n";
  out_ += head;
  first_ = false;
  return {};
}

void MultipartWriter::close() {
  // The flag makes a second call append nothing.
  if (closed_) return;
  closed_ = true;
  out_ += "\r\n--";
  out_ += boundary_;
  out_ += "--\r\n";
}

// ---- file names and dates ------------------------------------------------------------

std::string formatDate(std::int64_t unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC. For example, 19800 becomes 330 minutes, written as "+0530",
  // and -18000 becomes "-0500".
  long off = tm.tm_gmtoff / 60;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  // The modulo keeps both table indexes in range.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                sign, off / 60, off % 60);
  return buf;
}

std::string mimeFilename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"' || c == '\r' || c == '\n') continue;
    // Each backslash is doubled: "a\b" becomes "a\\b".
    if (c == '\\') out += '\\';
    out += c;
  }
  // An empty result, whether from empty input or input of only quotes and line breaks, falls back
  // to "attachment".
  if (out.empty()) return "attachment";
  return out;
}

}  // namespace wm::mime
