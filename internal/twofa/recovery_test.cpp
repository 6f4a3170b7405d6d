/*
 * Checks the shape and uniqueness of generated codes, the normalisation rules and single use. The
 * hash list in SingleUse holds one code twice, so the test can show that redeeming it removes
 * every copy while the remaining hashes keep their order.
 */
#include "internal/twofa/recovery.hpp"

#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace wm::twofa {
namespace {

TEST(RecoveryCodes, GeneratedShape) {
  auto codes = GenerateRecoveryCodes(kRecoveryCodeCount);
  ASSERT_TRUE(codes);
  ASSERT_EQ(codes->size(), 10u);
  std::regex shape("[abcdefghjkmnpqrstuvwxyz23456789]{5}-[abcdefghjkmnpqrstuvwxyz23456789]{5}");
  std::set<std::string> distinct;
  for (const auto& c : *codes) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(std::regex_match(c, shape));
    distinct.insert(c);
  }
  // Ten codes drawn from 31^10 possibilities are expected to differ; a repeat would point at the
  // random source.
  EXPECT_EQ(distinct.size(), codes->size());
}

TEST(RecoveryCodes, NormalisationTable) {
  struct Row {
    std::string in, out;
  };
  // Trimming removes surrounding whitespace such as tabs and newlines. Inside the code only "-"
  // and space are dropped, so an inner tab survives.
  const std::vector<Row> rows = {
      {"abcde-fghjk", "abcdefghjk"},
      {"ABCDE-FGHJK", "abcdefghjk"},
      {"abcdefghjk", "abcdefghjk"},
      {"  abcde fghjk\t\n", "abcdefghjk"},
      {"ab-cd e-fg hjk", "abcdefghjk"},
      {"--", ""},
      {"", ""},
      {"abc\tde", "abc\tde"},  // only "-" and space are removed inside
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(NormalizeRecoveryCode(row.in), row.out);
  }
  EXPECT_EQ(HashRecoveryCode("ABCDE FGHJK"), crypto::sha256Hex("abcdefghjk"));
}

TEST(RecoveryCodes, SingleUse) {
  std::vector<std::string> hashes = {HashRecoveryCode("aaaaa-bbbbb"),
                                     HashRecoveryCode("ccccc-ddddd"),
                                     HashRecoveryCode("aaaaa-bbbbb"),
                                     HashRecoveryCode("eeeee-fffff")};
  auto m = MatchRecoveryCode("CCCCC DDDDD", hashes);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, hashes[1]);
  EXPECT_FALSE(MatchRecoveryCode("ccccc-dddde", hashes));

  EXPECT_TRUE(consumeRecoveryCode(" AAAAABBBBB ", hashes));
  // Both copies of the used code are gone; the rest keep their order.
  EXPECT_EQ(hashes, (std::vector<std::string>{HashRecoveryCode("ccccc-ddddd"),
                                              HashRecoveryCode("eeeee-fffff")}));
  // The code was consumed above, so it no longer matches any entry and the list stays at two.
  EXPECT_FALSE(consumeRecoveryCode("aaaaa-bbbbb", hashes));
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_FALSE(consumeRecoveryCode("", hashes));
}

}  // namespace
}  // namespace wm::twofa
