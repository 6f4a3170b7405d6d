#pragma once
// The provisioning URI as a QR code image for the setup screen.

#include "internal/base/error.hpp"

#include <string>
#include <string_view>

namespace wm::twofa {

// The SVG document of text encoded as a QR code at error-correction level M:
// one unit per module, no quiet zone, a white background and one black 1x1
// rectangle per dark module at x = column, y = row.
// Fails when the text does not fit in a QR code or contains a NUL byte.
Result<std::string> qrSVGDocument(std::string_view text);

// The same document as "data:image/svg+xml;base64,..." for an <img> source.
Result<std::string> QRSVG(std::string_view text);

}  // namespace wm::twofa
