/*
 * Table test of parseMailDate: each accepted spelling of the same moment must give the same Unix
 * seconds, and malformed or impossible dates must give nullopt.
 */
#include "internal/webmail/read/mail_date.hpp"

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

TEST(ParseMailDate, Forms) {
  const struct {
    const char* in;
    // nullopt marks an input that must be rejected.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Tue, 01 Jul 2003 10:52:37 +0200", 1057049557},
      {"1 Jul 2003 10:52:37 +0200", 1057049557},
      {"Tue, 1 Jul 2003 08:52 GMT", 1057049520},
      {"Tue, 01 Jul 2003 01:52:37 -0700 (PDT)", 1057049557},
      {"Tue, 01 Jul 03 08:52:37 UT", 1057049557},
      {"01 Jul 2003 04:52:37 EDT", 1057049557},
      {"01-Jul-2003 08:52:37 +0000", 1057049557},
      {"Tue, 01 Jul 2003 08:52:37", 1057049557},  // no zone: UTC
      {"Thu, 29 Feb 2024 00:00:00 +0000", 1709164800},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Tue, 31 Feb 2003 10:52:37 +0200", std::nullopt},
      {"Tue, 29 Feb 2023 10:52:37 +0200", std::nullopt},
      {"Tue, 01 Jul 2003 25:52:37 +0200", std::nullopt},
      {"Tue, 01 Jul 2003 10:52:37 +02", std::nullopt},
      {"Tue, 01 Jul 2003 10:52:37 XYZ", std::nullopt},
  };
  // SCOPED_TRACE tags any failure with its input string, since every case goes through the same
  // single assertion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseMailDate(c.in), c.want);
  }
}

}  // namespace
}  // namespace wm::webmail
