#pragma once
// Splitting the raw body of a multipart entity (RFC 2046 section 5.1) that
// may be cut short, as a section fetched with a byte limit is.

#include <optional>
#include <string_view>

namespace wm::mime {

// The body of child `index` (from 1) inside the raw body of a multipart with
// this boundary: the bytes after the child's header block up to the line
// break before the next delimiter. nullopt when the child's header does not
// end within the bytes. A child cut off by the end of the bytes ends with
// them. Delimiters count only at the start of a line.
std::optional<std::string_view> multipartChild(std::string_view body, std::string_view boundary, int index);

}  // namespace wm::mime
