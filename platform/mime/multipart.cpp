/*
 * Finds the body of one child of a multipart body: it steps past index delimiters that start a
 * line, skips the rest of that delimiter line and the child's header block, and returns the bytes
 * up to the next line-start delimiter or to the end of the data.
 */
#include "platform/mime/multipart.hpp"

#include <string>

namespace wm::mime {

std::optional<std::string_view> multipartChild(std::string_view data, std::string_view boundary, int index) {
  const std::string delim = "--" + std::string(boundary);
  size_t pos = 0;
  // With index 0 or below, the loop does not run and the first line of data is treated as the
  // delimiter line.
  for (int k = 0; k < index; ++k) {
    for (;;) {
      pos = data.find(delim, pos);
      if (pos == std::string_view::npos) return std::nullopt;
      // A delimiter found inside a line does not count, and the search goes on after it.
      const bool lineStart = pos == 0 || data[pos - 1] == '\n';
      pos += delim.size();
      if (lineStart) break;
    }
  }
  // The rest of the delimiter line, then the child's header lines up to the
  // first empty one.
  size_t eol = data.find('\n', pos);
  if (eol == std::string_view::npos) return std::nullopt;
  size_t start = eol + 1;
  for (;;) {
    size_t e = data.find('\n', start);
    if (e == std::string_view::npos) return std::nullopt;
    std::string_view line = data.substr(start, e - start);
    start = e + 1;
    if (line.empty() || line == "\r") break;
  }
  // Searching for "\n" plus the delimiter keeps the match at a line start; the CR of a CRLF before
  // it is dropped next.
  size_t end = data.find("\n" + delim, start);
  if (end == std::string_view::npos) return data.substr(start);
  if (end > start && data[end - 1] == '\r') --end;
  return data.substr(start, end - start);
}

}  // namespace wm::mime
