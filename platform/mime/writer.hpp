#pragma once
// Writing MIME messages: a header under construction, the folded header
// block, multipart bodies written straight into a buffer, the quoted file
// name of Content-Disposition and the RFC 5322 date.

#include "internal/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::mime {

// A header under construction. set() puts the field on top (replacing a field
// of the same name), so fields are written newest first.
class MimeHeader {
 public:
  void set(std::string_view name, std::string value);
  const std::string* get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Appends the folded fields (no blank line). All fields are checked first:
// on error (CR or LF in a value, an unbreakable line over 998 characters)
// nothing is appended.
Result<void> writeHeader(std::string& out, const MimeHeader& h);

// A multipart body written straight into a buffer. The boundary is fresh and
// random; it contains "=_", which neither quoted-printable nor base64 output
// can hold, so no part body can end a part early.
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string& out);

  const std::string& boundary() const { return boundary_; }
  // The Content-Type value of this multipart: mediaType (with its own
  // parameters) plus the boundary parameter.
  std::string contentType(std::string_view mediaType) const;
  // Starts a part with the given header. On error nothing is written.
  Result<void> createPart(const MimeHeader& h);
  // The buffer that receives the current part's body.
  std::string& body() { return out_; }
  // Writes the closing delimiter (once).
  void close();

 private:
  std::string& out_;
  std::string boundary_;
  bool first_ = true;
  bool closed_ = false;
};

// The file name as written inside the quotes of Content-Disposition:
// double quotes, CR and LF removed ("attachment" when nothing is left),
// backslashes escaped so that readers get the name back unchanged.
std::string mimeFilename(std::string_view name);

// RFC 5322 date of the given time in the local zone ("Mon, 02 Jan 2006
// 15:04:05 -0700"), C-locale names.
std::string formatDate(std::int64_t unixSeconds);

}  // namespace wm::mime
