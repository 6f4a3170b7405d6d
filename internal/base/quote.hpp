#pragma once
// Double-quoted, backslash-escaped text for messages and header values: "\"",
// "\\", the C escapes \a \b \f \n \r \t \v, other bytes as \xNN, characters
// the caller does not count as printable as \uNNNN or \UNNNNNNNN; bytes that
// are not well-formed UTF-8 as \xNN.

#include <string>
#include <string_view>

namespace wm {

std::string quoteEscaped(std::string_view s, bool (*printable)(char32_t));

}  // namespace wm
