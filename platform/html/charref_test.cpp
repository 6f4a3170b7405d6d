#include "platform/html/charref.hpp"

#include <gtest/gtest.h>

namespace wm::html {
namespace {

TEST(DecodeEntities, References) {
  EXPECT_EQ(decodeEntities("&lt;a&gt; &amp;amp; &#60; &#x3c; &copy2024 &unknown; & &#;"),
            "<a> &amp; < < \xc2\xa9" "2024 &unknown; & &#;");
  EXPECT_EQ(decodeEntities("&#150;"), "\xe2\x80\x93");  // C1 range as windows-1252
}

TEST(DecodeCharRef, OneReferenceAtATime) {
  const struct {
    const char* in;
    const char* out;
    size_t next;
  } rows[] = {
      {"&amp;x", "&", 5},
      {"&notit;", "\xc2\xac", 4},         // legacy name without ';' as a prefix
      {"&#x1F600;", "\xf0\x9f\x98\x80", 9},
      {"&#0;", "\xef\xbf\xbd", 4},        // NUL becomes U+FFFD
      {"&#xD800;", "\xef\xbf\xbd", 8},    // so does a surrogate
      {"&#99999999;", "\xef\xbf\xbd", 11},
      {"&;", "&", 1},
      {"&", "&", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    std::string out;
    EXPECT_EQ(decodeCharRef(r.in, 0, out), r.next);
    EXPECT_EQ(out, r.out);
  }
}

}  // namespace
}  // namespace wm::html
