/*
 * Tests the record's JSON form, the lenient decode2FA against the strict parse2FA, sealing of the
 * secret, and checkCode's outcomes with sealed and plain secrets, recovery codes and inactive
 * records.
 */
#include "internal/twofa/data.hpp"

#include "internal/twofa/recovery.hpp"
#include "internal/twofa/totp.hpp"
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace wm::twofa {
namespace {

// kSecret is the base32 form a record stores, while totpCode takes the raw secret.
const std::string kKey(32, 'K');
const std::string kRawSecret = "12345678901234567890";
const std::string kSecret = crypto::base32Encode(kRawSecret);
constexpr std::int64_t kNow = 1700000000;

TEST(TwoFAData, JsonForm) {
  twoFAData d{true, "S", std::nullopt};
  EXPECT_EQ(encode2FA(d), R"({"enabled":true,"secret":"S","recovery":null})");
  d.recovery = std::vector<std::string>{"aa", "bb"};
  EXPECT_EQ(encode2FA(d), R"({"enabled":true,"secret":"S","recovery":["aa","bb"]})");

  // Member names match regardless of case, and unknown members are ignored.
  twoFAData back = decode2FA(R"({"Enabled":true,"SECRET":"x","recovery":["h"],"other":1})");
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.secret, "x");
  ASSERT_TRUE(back.recovery);
  EXPECT_EQ(*back.recovery, std::vector<std::string>{"h"});

  // Each bad input, including a wrongly typed member, decodes to the default record.
  for (std::string bad : {"", "{", "[]", R"({"enabled":"yes","secret":"x"})", "null"}) {
    SCOPED_TRACE(bad);
    twoFAData e = decode2FA(bad);
    EXPECT_FALSE(e.enabled);
    EXPECT_TRUE(e.secret.empty());
    EXPECT_FALSE(e.recovery);
  }
}

TEST(TwoFAData, ParseRefusesWhatDoesNotDecode) {
  auto good = parse2FA(R"({"enabled":true,"secret":"x","recovery":null})");
  ASSERT_TRUE(good);
  EXPECT_TRUE(active(*good));
  auto empty = parse2FA("{}");
  ASSERT_TRUE(empty) << "an empty record is a record: the feature off";
  EXPECT_FALSE(active(*empty));
  // An empty file (a crash in the middle of a write) or damaged text is not
  // "off": the caller cannot know and must refuse.
  for (std::string bad : {"", " ", "{", "[]", R"({"enabled":"yes","secret":"x"})", "null", "\0"}) {
    // Whitespace-only text and every other damaged input here must be an error.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse2FA(bad));
  }
}

TEST(TwoFAData, Active) {
  EXPECT_TRUE(active({true, "S", std::nullopt}));
  EXPECT_FALSE(active({true, "", std::nullopt}));
  EXPECT_FALSE(active({false, "S", std::nullopt}));
}

TEST(TwoFAData, SecretSealedAtRest) {
  auto sealed = sealStoredSecret(kKey, kSecret);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(crypto::isSealed(*sealed));
  std::string file = encode2FA({true, *sealed, std::nullopt});
  // The encoded file must not contain the base32 secret in plain form.
  EXPECT_EQ(file.find(kSecret), std::string::npos);
  auto opened = openStoredSecret(kKey, decode2FA(file).secret);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, kSecret);

  auto none = sealStoredSecret(kKey, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

twoFAData activeRecord(std::string secret) {
  // Two recovery codes stored as their hashes, the form the record keeps.
  return {true, std::move(secret),
          std::vector<std::string>{HashRecoveryCode("aaaaa-bbbbb"), HashRecoveryCode("ccccc-ddddd")}};
}

TEST(CheckCode, TotpWithSealedAndLegacySecrets) {
  std::string code = totpCode(kRawSecret, timeStep(kNow));
  auto sealed = sealStoredSecret(kKey, kSecret);
  ASSERT_TRUE(sealed);
  // The same checks run against a sealed secret and a legacy plain one, which openStoredSecret
  // also accepts.
  for (const std::string& stored : {*sealed, kSecret}) {
    SCOPED_TRACE(stored);
    twoFAData d = activeRecord(stored);
    EXPECT_EQ(checkCode(d, kKey, code, kNow), CodeCheck::totp);
    // Surrounding spaces are trimmed before matching.
    EXPECT_EQ(checkCode(d, kKey, " " + code + " ", kNow), CodeCheck::totp);
    // The wrong code is chosen so that it never equals the current one.
    EXPECT_EQ(checkCode(d, kKey, "000000" == code ? "111111" : "000000", kNow),
              CodeCheck::rejected);
    // TOTP matches and rejections leave both recovery codes in place.
    EXPECT_EQ(d.recovery->size(), 2u);
  }
}

TEST(CheckCode, RecoveryCodeOnceThenRejected) {
  auto sealed = sealStoredSecret(kKey, kSecret);
  ASSERT_TRUE(sealed);
  twoFAData d = activeRecord(*sealed);
  // Case and the separator do not matter: this matches ccccc-ddddd and removes only that hash.
  EXPECT_EQ(checkCode(d, kKey, "CCCCC DDDDD", kNow), CodeCheck::recovery);
  EXPECT_EQ(*d.recovery, std::vector<std::string>{HashRecoveryCode("aaaaa-bbbbb")});
  // A used recovery code is rejected the second time.
  EXPECT_EQ(checkCode(d, kKey, "ccccc-ddddd", kNow), CodeCheck::rejected);
  // A secret that cannot be opened still leaves the recovery codes usable.
  EXPECT_EQ(checkCode(d, std::string(32, 'x'), totpCode(kRawSecret, timeStep(kNow)), kNow),
            CodeCheck::rejected);
  // Written without the dash, the remaining code still matches, leaving the list empty.
  EXPECT_EQ(checkCode(d, std::string(32, 'x'), "aaaaabbbbb", kNow), CodeCheck::recovery);
  EXPECT_TRUE(d.recovery->empty());
}

TEST(CheckCode, RejectsEmptyCodesAndInactiveRecords) {
  std::string code = totpCode(kRawSecret, timeStep(kNow));
  twoFAData d = activeRecord(kSecret);
  EXPECT_EQ(checkCode(d, kKey, "   ", kNow), CodeCheck::rejected);
  twoFAData off = activeRecord(kSecret);
  off.enabled = false;
  // A disabled record rejects even a valid TOTP code and leaves its recovery list untouched.
  EXPECT_EQ(checkCode(off, kKey, code, kNow), CodeCheck::rejected);
  EXPECT_EQ(checkCode(off, kKey, "aaaaa-bbbbb", kNow), CodeCheck::rejected);
  EXPECT_EQ(off.recovery->size(), 2u);
  twoFAData noList{true, kSecret, std::nullopt};
  // Without a recovery list, only TOTP can succeed.
  EXPECT_EQ(checkCode(noList, kKey, "aaaaa-bbbbb", kNow), CodeCheck::rejected);
}

}  // namespace
}  // namespace wm::twofa
