/*
 * Tests sender normalisation, split sanitising, the split id format and the save/load round trip
 * of both files in a temporary mail root. The isSplitID helper checks the
 * "Spl"-plus-ten-lower-case-hex form. The sanitise table covers trimming, each byte limit, id
 * replacement, match folding, and a cut that would fall inside a two-byte character.
 */
#include "internal/webmail/screener/screener.hpp"

#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "internal/mail/temp_root.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnn = "ann@example.test";

struct Fixture : mail::testing::TempRoot {
  Fixture() : TempRoot("screener") { addMailbox(kAnn); }
};

bool isSplitID(const std::string& id) {
  // 13 bytes is the 3-byte prefix plus 10 hex digits.
  if (id.size() != 13 || id.compare(0, 3, "Spl") != 0) return false;
  for (std::size_t i = 3; i < id.size(); ++i)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  return true;
}

TEST(Screener, NormSendersMergesCaseAndSpaces) {
  // Case and surrounding spaces merge duplicates, and blank entries vanish, leaving two of six.
  EXPECT_EQ(normSenders({"  Ann@Example.TEST ", "ann@example.test", "", "   ", "@Spam.test", "@spam.test\t"}),
            (std::vector<std::string>{"ann@example.test", "@spam.test"}));
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back("s" + std::to_string(i) + "@x.test");
  EXPECT_EQ(normSenders(many).size(), 2000u) << "no limit on the number of entries";
}

TEST(Screener, NothingStoredThenSaved) {
  Fixture f;
  // With nothing stored, the screener loads as disabled with empty lists, while splits report
  // nullopt. That distinguishes "never saved" from the saved empty list checked below.
  EXPECT_EQ(json::encodeJSON(json::toJSON(loadScreener(*f.mail, kAnn))),
            R"({"enabled":false,"approved":[],"screened":[]})");
  EXPECT_FALSE(loadSplits(*f.mail, kAnn).has_value());

  ScreenerConfig c;
  c.enabled = true;
  c.approved = {" Bob@X.test", "bob@x.test "};
  c.screened = {"@Ads.test"};
  ASSERT_TRUE(saveScreener(*f.mail, kAnn, c));
  EXPECT_EQ(json::encodeJSON(json::toJSON(loadScreener(*f.mail, kAnn))),
            R"({"enabled":true,"approved":["bob@x.test"],"screened":["@ads.test"]})");
  auto file = readUserFile(*f.mail, kAnn, kScreenerFile);
  ASSERT_TRUE(file);
  // The screener file is indented by two spaces and, unlike the spool files, has no trailing
  // newline.
  EXPECT_EQ(*file, "{\n  \"enabled\": true,\n  \"approved\": [\n    \"bob@x.test\"\n  ],\n"
                   "  \"screened\": [\n    \"@ads.test\"\n  ]\n}");

  ASSERT_TRUE(saveSplits(*f.mail, kAnn, {}));
  auto empty = loadSplits(*f.mail, kAnn);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // An unreadable file reads as nothing stored.
  ASSERT_TRUE(writeUserFile(*f.mail, kAnn, kScreenerFile, "{broken"));
  EXPECT_FALSE(loadScreener(*f.mail, kAnn).enabled);
}

TEST(Splits, Sanitize) {
  const std::string fifty(50, 'n');
  const std::string accents = std::string(39, 'a') + "\xC3\xA9";  // 41 bytes, é across byte 40
  // The first entry exceeds every limit. For example, its 19-byte color is cut to 16 and its
  // 250-byte value to 200.
  std::vector<Split> in = {
      {"SplKeep", "  Work  ", "#123456789abcdefXYZ", "briefcase-icon-name-that-is-long", "any",
       {{"subject-field-too-long", "notcontains-too-long", std::string(250, 'v')}}},
      {"xyz", fifty, "", "", "ANY", {}},
      {"Sp", "   ", "", "", "all", {}},
      {"", accents, "", "", "", {{"", "", ""}}},
  };
  auto out = sanitizeSplits(in);
  // The split named "   " is dropped, so three of four remain.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "SplKeep");
  EXPECT_EQ(out[0].name, "Work");
  EXPECT_EQ(out[0].color, "#123456789abcdef");
  EXPECT_EQ(out[0].icon, "briefcase-icon-name-that");
  EXPECT_EQ(out[0].match, "any");
  EXPECT_EQ(out[0].conds[0].field, "subject-field-to");
  EXPECT_EQ(out[0].conds[0].op, "notcontains-too-");
  EXPECT_EQ(out[0].conds[0].value, std::string(200, 'v'));
  EXPECT_TRUE(isSplitID(out[1].id)) << out[1].id;
  EXPECT_EQ(out[1].name, std::string(40, 'n'));
  EXPECT_EQ(out[1].match, "all");
  EXPECT_TRUE(isSplitID(out[2].id)) << out[2].id;
  // The two-byte é straddles byte 40, so the name stops at 39 bytes.
  EXPECT_EQ(out[2].name, std::string(39, 'a'));
  EXPECT_EQ(out[2].conds.size(), 1u) << "conditions are kept unchecked";
}

TEST(Splits, NewIDsAreRandomHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = newSplitID();
    EXPECT_TRUE(isSplitID(id)) << id;
    ids.insert(id);
  }
  // All 50 generated ids are distinct.
  EXPECT_EQ(ids.size(), 50u);
}

}  // namespace
}  // namespace wm::webmail
