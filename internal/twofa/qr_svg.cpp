/*
 * Encodes text as a QR code and renders it as a minimal SVG, either as the document itself or as a
 * base64 data URI built from that same document. Between encoding and output there is only a
 * row-major walk over the modules, which emits one rectangle for each dark module.
 */
#include "internal/twofa/qr_svg.hpp"

#include "platform/crypto/crypto.hpp"

#include <qrcodegen.hpp>

#include <exception>

namespace wm::twofa {

Result<std::string> qrSVGDocument(std::string_view text) {
  // Refused up front because the text is handed to the encoder as a C string, which would end at
  // the first NUL.
  if (text.find('\0') != std::string_view::npos) return makeError("QR text contains a NUL byte");
  std::string s(text);
  try {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    // Exactly level M: no boosting of the error-correction level.
    QrCode qr = QrCode::encodeSegments(QrSegment::makeSegments(s.c_str()), QrCode::Ecc::MEDIUM,
                                       QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
    int n = qr.getSize();
    std::string side = std::to_string(n);
    std::string svg;
    svg.reserve(static_cast<size_t>(n) * static_cast<size_t>(n) * 22 + 256);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
           "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        if (!qr.getModule(x, y)) continue;
        svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
               "\" width=\"1\" height=\"1\" fill=\"#000\"/>";
      }
    }
    svg += "</svg>";
    return svg;
  } catch (const qrcodegen::data_too_long&) {
    return makeError("text too long for a QR code");
  } catch (const std::exception& e) {
    return makeError(std::string("QR encoding failed: ") + e.what());
  }
}

Result<std::string> QRSVG(std::string_view text) {
  WM_TRY(std::string svg, qrSVGDocument(text));
  return "data:image/svg+xml;base64," + crypto::base64Encode(svg);
}

}  // namespace wm::twofa
