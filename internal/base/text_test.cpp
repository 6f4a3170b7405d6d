/*
 * Table tests for the ASCII text helpers and the UTF-8 checks: case folding and comparison,
 * trimming with the default and explicit sets, the signed and unsigned decimal parsers at the
 * edges of their ranges, validity of multi-byte sequences, and Unicode white-space trimming. Many
 * rows pair ASCII with bytes above 0x7F to show that only ASCII is folded, trimmed or read as
 * digits.
 */
#include "internal/base/text.hpp"
#include "internal/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm {
namespace {

TEST(Text, CaseFolding) {
  EXPECT_EQ(lowerASCII("Content-TYPE: \xc3\x89t\xc3\xa9"), "content-type: \xc3\x89t\xc3\xa9");
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {"\\Seen", "\\SEEN", true},
      {"HEADER.FIELDS", "header.fields", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by 0x20 but are no letters
      {"\xc3\x89", "\xc3\xa9", false},  // no folding outside ASCII
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + r.b);
    EXPECT_EQ(iequals(r.a, r.b), r.equal);
  }
  EXPECT_EQ(upperASCII("auth=Plain \xc3\xa9"), "AUTH=PLAIN \xc3\xa9");
  EXPECT_TRUE(istartsWith("Basic dXNlcg==", "basic "));
  // An empty prefix matches any text.
  EXPECT_TRUE(istartsWith("x", ""));
  EXPECT_FALSE(istartsWith("Bas", "basic"));
  EXPECT_FALSE(istartsWith("Bearer x", "basic"));
}

TEST(Text, Trim) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\v\fx\f\v"), "x");
  EXPECT_EQ(trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII space
  // kBlanks holds only space and tab, so the trailing CR LF stays.
  EXPECT_EQ(trim(" \tx\r\n", kBlanks), "x\r\n");
  // An explicit set trims exactly those characters and no white space.
  EXPECT_EQ(trim("<<a>>", "<>"), "a");
}

TEST(Text, ParseDecimal) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const std::vector<Row> rows = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseDecimal(row.text), row.want);
  }
}

TEST(Text, ParseDigits) {
  EXPECT_EQ(parseDigits<std::uint32_t>("0"), 0u);
  EXPECT_EQ(parseDigits<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parseDigits<std::uint32_t>("4294967296"), std::nullopt);
  // Leading zeros leave the value at 0, so thirteen digits still parse to the maximum; only the
  // value is bounded.
  EXPECT_EQ(parseDigits<std::uint32_t>("0004294967295"), 4294967295u);
  EXPECT_EQ(parseDigits<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseDigits<std::uint64_t>("18446744073709551616"), std::nullopt);
  // Signs, white space, letters and bytes above 0x7F are all refused.
  for (const char* bad : {"", "+1", "-1", " 1", "1 ", "1a", "\xd9\xa1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseDigits<std::uint32_t>(bad), std::nullopt);
  }
}

TEST(UTF8, Validity) {
  const struct {
    const char* s;
    bool valid;
  } rows[] = {
      {"plain", true},
      {"J\xc3\xbcrgen \xe6\x97\xa5 \xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // cut short
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.s);
    EXPECT_EQ(isValidUTF8(r.s), r.valid);
  }
}

TEST(UTF8, TrimUnicodeSpace) {
  // Space is stripped at both ends in 1-, 2- and 3-byte forms, while the space between x and y
  // stays.
  EXPECT_EQ(trimUnicodeSpace(" \xc2\xa0\xe3\x80\x80x y\xe2\x80\xaf\n"), "x y");
  EXPECT_EQ(trimUnicodeSpace("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero width space is no white space
  EXPECT_EQ(trimUnicodeSpace("\xc2"), "\xc2");                          // a lone lead byte stays
  EXPECT_EQ(trimUnicodeSpace("\xc2\xa0"), "");
}

}  // namespace
}  // namespace wm
