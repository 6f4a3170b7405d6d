#pragma once
// Content-Transfer-Encoding for bodies that may be cut short: a section of a
// part fetched with a byte limit ends wherever the limit fell.

#include <string>
#include <string_view>

namespace wm::mime {

// Tolerant transfer decoding (the encoding name trimmed, compared without
// regard to case): "base64" (white space skipped, a group cut short left out,
// the bytes before an error kept), "quoted-printable" (an "=" in the last two
// bytes cut off, decoding stops at a malformed escape; the input itself when
// nothing decodes); anything else unchanged.
std::string decodeCTE(std::string_view bytes, std::string_view encoding);

}  // namespace wm::mime
