#pragma once
// Decoding of header text that may hold RFC 2047 encoded words.

#include <string>
#include <string_view>

namespace wm::mime {

// Decodes RFC 2047 encoded words in unstructured header text (subjects,
// display names) into UTF-8. Tolerant: malformed words stay as written,
// adjacent encoded words are joined without the space between them, unknown
// charsets fall back, and raw 8-bit text is converted from the usual fallback
// charsets. Plain ASCII text without "=?" is returned unchanged without
// touching GMime. Text after an embedded NUL byte is dropped.
std::string decodeHeaderText(std::string_view raw);

}  // namespace wm::mime
