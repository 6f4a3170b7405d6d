#pragma once
// Conditional and range requests for static representations (RFC 9110
// sections 5.6.7, 8.8, 13 and 14): HTTP dates, entity tags, the
// precondition checks and byte ranges.

#include "platform/http/http.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::http {

// ---- dates ---------------------------------------------------------------------

// IMF-fixdate of Unix seconds: "Tue, 14 Nov 2023 22:13:20 GMT".
std::string formatHttpDate(std::int64_t unixSeconds);

// The three date forms recipients accept: IMF-fixdate, the obsolete RFC 850
// form and asctime(); white space around the value ignored.
std::optional<std::int64_t> parseHttpDate(std::string_view value);

// ---- entity tags ----------------------------------------------------------------

// The tags of an If-Match / If-None-Match value, as written (weak ones keep
// their "W/"; "*" stays "*"). Reading stops at the first malformed entry.
std::vector<std::string_view> etagList(std::string_view value);

// Strong comparison (If-Match): "*", or a strong tag equal to etag.
bool etagMatchesStrong(std::string_view value, std::string_view etag);
// Weak comparison (If-None-Match): "*", or a tag with the same opaque part.
bool etagMatchesWeak(std::string_view value, std::string_view etag);

// ---- preconditions --------------------------------------------------------------

enum class Precondition { proceed, notModified, failed };

// The request's preconditions against a representation with this entity tag
// (empty for none) and modification time (0 for unknown), in the order of
// RFC 9110 section 13.2.2: If-Match, else If-Unmodified-Since; then
// If-None-Match, else If-Modified-Since (GET and HEAD only). A match of
// If-None-Match answers notModified for GET and HEAD, failed otherwise.
Precondition checkPreconditions(const Request& r, std::string_view etag, std::int64_t modTime);

// Whether the Range header is honoured: yes without If-Range, else only when
// If-Range names this version (a strong tag equal to etag, or exactly the
// modification time).
bool rangeApplies(const Request& r, std::string_view etag, std::int64_t modTime);

// ---- byte ranges -----------------------------------------------------------------

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

// Parses "bytes=a-b, c-, -n" against a representation of the given size.
// nullopt when the value is malformed; an empty list when no range overlaps.
// Ranges are clipped to the size and kept in the order written.
std::optional<std::vector<ByteRange>> parseRange(std::string_view value, std::uint64_t size);

// The Content-Range value of one range: "bytes 0-3/20".
std::string contentRange(const ByteRange& r, std::uint64_t size);

// The body of a multipart/byteranges answer: each range of data as a part
// with its Content-Range and Content-Type, then the closing delimiter. The
// answer's Content-Type is "multipart/byteranges; boundary=" + boundary.
std::string byteRangesBody(std::string_view data, const std::vector<ByteRange>& ranges,
                           std::string_view contentType, std::string_view boundary);

}  // namespace wm::http
