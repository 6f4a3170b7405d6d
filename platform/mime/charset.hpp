#pragma once
// Conversion of text in a named charset (IANA and common web names) to UTF-8.

#include <string>
#include <string_view>

namespace wm::mime {

// Converts bytes in the given charset to UTF-8. The charset name is trimmed
// and compared without regard to case. An empty name and "utf-8", "utf8",
// "us-ascii", "ascii" return the bytes unchanged, as do an unknown charset, a
// failed conversion and a conversion with an empty result. Invalid sequences
// in otherwise convertible input are skipped.
std::string toUTF8(std::string_view charset, std::string_view bytes);

}  // namespace wm::mime
