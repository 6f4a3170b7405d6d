/*
 * Table tests for decodeHeaderText and toUTF8, covering plain text, joined and malformed encoded
 * words, and conversion from single-byte charsets.
 */
#include "platform/mime/charset.hpp"
#include "platform/mime/rfc2047.hpp"

#include <gtest/gtest.h>

namespace wm::mime {
namespace {

// "=?UTF-8?X?abc?=" stays as written because X is not an encoding, and a word with no closing "?="
// is left alone too.
TEST(DecodeHeaderText, Table) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"plain subject", "plain subject"},
      {"", ""},
      {"=?UTF-8?B?SGFsbMO2?=", "Hall\xc3\xb6"},
      {"=?iso-8859-1?Q?Gr=FC=DFe?= aus Bern", "Gr\xc3\xbc\xc3\x9f" "e aus Bern"},
      // Adjacent encoded words are joined without the space between them.
      {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
      {"=?UTF-8?Q?caf=C3=A9?= ok", "caf\xc3\xa9 ok"},
      // Malformed words are left as written.
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?broken", "=?broken"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(decodeHeaderText(r.in), r.want);
  }
}

// toUTF8 returns bytes under an unknown charset unchanged; the U+FFFD replacement checked in
// message_test comes from message reading. Empty input stays empty, and declared UTF-8 passes even
// invalid bytes.
TEST(ToUTF8, Table) {
  struct Row {
    const char* cs;
    std::string in;
    std::string want;
  } rows[] = {
      {"", "abc", "abc"},
      {" UTF-8 ", "\xff", "\xff"},  // declared UTF-8 passes unchanged
      {"us-ascii", "x", "x"},
      {"ISO-8859-1", "Gr\xfc\xdf", "Gr\xc3\xbc\xc3\x9f"},
      {"windows-1252", "\x80", "\xe2\x82\xac"},
      {"koi8-r", "\xf0\xd2\xc9", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"x-no-such-charset", "abc\xff", "abc\xff"},
      {"iso-8859-1", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cs);
    EXPECT_EQ(toUTF8(r.cs, r.in), r.want);
  }
}

}  // namespace
}  // namespace wm::mime
