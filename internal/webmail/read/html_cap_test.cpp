#include "internal/webmail/read/html_cap.hpp"

#include "platform/html/bound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace wm::webmail {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeBoundedHTML, HostileNestingStaysCheap) {
  // 250 KB of nested elements: seconds of CPU without the bound.
  std::string hostile = repeat("<div>", 25000) + "x" + repeat("</div>", 25000);
  auto start = std::chrono::steady_clock::now();
  SafeHTML out = sanitizeBoundedHTML(hostile, false);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(out.html.find('x'), std::string::npos);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(SanitizeBoundedHTML, RemoteImagesAreSeenBeyondTheCut) {
  std::string html = "<p>" + std::string(wm::html::kMaxSanitizeBytes, 'a') + "<img src=\"https://x.test/i.png\">";
  SafeHTML out = sanitizeBoundedHTML(html, false);
  EXPECT_TRUE(out.hadRemoteImages);
  EXPECT_EQ(out.html.find("x.test"), std::string::npos);
}

// The data URIs of a message's own images are not markup: the bound grows by
// their size, so the text after a large inlined photo stays.
TEST(SanitizeBoundedHTML, InlinedImagesDoNotCutTheTextAfterThem) {
  const std::string uri = "data:image/jpeg;base64," + std::string(2'700'000, 'A');
  const std::string html = "<p>before</p><img src=\"" + uri + "\"><p>after the photo</p>";
  SafeHTML cut = sanitizeBoundedHTML(html, false);
  EXPECT_EQ(cut.html.find("after the photo"), std::string::npos);
  SafeHTML kept = sanitizeBoundedHTML(html, false, uri.size());
  EXPECT_NE(kept.html.find(uri), std::string::npos);
  EXPECT_NE(kept.html.find("<p>after the photo</p>"), std::string::npos);
}

}  // namespace
}  // namespace wm::webmail
