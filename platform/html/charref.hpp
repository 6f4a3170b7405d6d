#pragma once
// HTML character references in plain text (no HTML parser involved).

#include <cstddef>
#include <string>
#include <string_view>

namespace wm::html {

// Decodes the reference that starts at s[i] == '&' into out and returns the
// index after it; when there is none, appends '&' and returns i + 1.
size_t decodeCharRef(std::string_view s, size_t i, std::string& out);

// The text with every character reference decoded (named, decimal,
// hexadecimal; a '&' that starts none stays as it is).
std::string decodeEntities(std::string_view s);

}  // namespace wm::html
