/*
 * Checks the SVG renderer against the QR library itself. The test encodes the same provisioning
 * URI with the same parameters and compares every drawn rectangle with the library's dark modules.
 * It also checks that the data URI decodes to exactly the document, and that oversized text or
 * text holding a NUL is refused.
 */
#include "internal/twofa/qr_svg.hpp"

#include "internal/twofa/totp.hpp"
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <qrcodegen.hpp>

#include <regex>
#include <set>
#include <utility>

namespace wm::twofa {
namespace {

const std::string kUri = ProvisioningURI(issuerFor("mail.example.com"),
                                         "someone.with.a.long.name@example.com",
                                         "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");

TEST(QrSvg, DocumentStructure) {
  auto svg = qrSVGDocument(kUri);
  ASSERT_TRUE(svg);
  auto qr = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(kUri.c_str()),
                                              qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  int n = qr.getSize();
  std::string side = std::to_string(n);
  std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " +
                     side + "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">"
                     "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
  ASSERT_TRUE(svg->starts_with(head)) << svg->substr(0, 300);
  EXPECT_TRUE(svg->ends_with("</svg>"));

  // Every module rectangle, in document order.
  std::regex rect(R"re(<rect x="(\d+)" y="(\d+)" width="1" height="1" fill="#000"/>)re");
  // Stored as (row, column), the order the renderer walks, so comparing the vectors also checks
  // the order of emission.
  std::vector<std::pair<int, int>> drawn;  // (row, column)
  for (auto it = std::sregex_iterator(svg->begin(), svg->end(), rect); it != std::sregex_iterator();
       ++it)
    drawn.emplace_back(std::stoi((*it)[2]), std::stoi((*it)[1]));

  std::vector<std::pair<int, int>> dark;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (qr.getModule(x, y)) dark.emplace_back(y, x);
  EXPECT_EQ(drawn.size(), dark.size());
  EXPECT_EQ(drawn, dark);  // same modules, row by row, left to right

  // Nothing but the header, the module rectangles and the closing tag.
  size_t rectBytes = 0;
  for (auto [y, x] : drawn)
    rectBytes += std::string("<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
                             "\" width=\"1\" height=\"1\" fill=\"#000\"/>").size();
  // Any extra markup would make the document longer than this sum, so the size check rules it out.
  EXPECT_EQ(svg->size(), head.size() + rectBytes + std::string("</svg>").size());
}

TEST(QrSvg, DataUriCarriesTheDocument) {
  auto uri = QRSVG(kUri);
  auto svg = qrSVGDocument(kUri);
  ASSERT_TRUE(uri && svg);
  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(uri->starts_with(prefix));
  auto decoded = crypto::base64Decode(std::string_view(*uri).substr(prefix.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *svg);
}

TEST(QrSvg, RefusesWhatCannotBeEncoded) {
  // 4000 bytes exceed what the largest QR version can hold in byte mode at level M.
  std::string huge(4000, '\x01');
  auto r = QRSVG(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "text too long for a QR code");
  EXPECT_FALSE(QRSVG(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace wm::twofa
