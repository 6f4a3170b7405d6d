/*
 * Checks that cleanLabels repairs ids, trims or drops names, and cuts names and colours as
 * specified. Also checks that stored lists round-trip through the user file, and that missing or
 * corrupt files load as absent.
 */
#include "internal/webmail/labels/labels.hpp"

#include "internal/config/config.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "internal/mail/temp_root.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnn = "ann@example.test";

struct Fixture : mail::testing::TempRoot {
  Fixture() : TempRoot("labels") { addMailbox(kAnn); }
};

// Matches the shape newLabelID produces: "Lbl" followed by ten lower-case hexadecimal digits, 13
// characters in all.
bool freshID(const std::string& id) {
  if (id.size() != 13 || !id.starts_with("Lbl")) return false;
  return id.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

TEST(Labels, CleanTable) {
  const std::string seventy(70, 'n');
  std::string accented;  // 59 bytes of 'a', then a 2-byte character across the cut
  accented.assign(59, 'a');
  accented += "é";
  // Six entries go in and five come out, because the blank-named fourth is dropped. So out[3] is
  // the "Lb" entry, whose 70-byte name becomes 60 bytes and whose 21-byte colour becomes 16.
  auto out = cleanLabels({{"x1", "Work", "#f00"},
                          {"Lblfoo", "  Home  ", "#00ff00"},
                          {"Lbl", "Bare prefix", ""},
                          {"", "   ", "#000"},
                          {"Lb", seventy, "#0123456789abcdef0123"},
                          {"LblA", accented, ""}});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(freshID(out[0].id)) << out[0].id;
  EXPECT_EQ(out[0].name, "Work");
  EXPECT_EQ(out[1], (label{"Lblfoo", "Home", "#00ff00"}));
  EXPECT_EQ(out[2].id, "Lbl");
  EXPECT_TRUE(freshID(out[3].id));
  EXPECT_EQ(out[3].name, std::string(60, 'n'));
  EXPECT_EQ(out[3].color, "#0123456789abcde");
  // The 61-byte accented name loses both bytes of é rather than keeping half of it.
  EXPECT_EQ(out[4].name, std::string(59, 'a'));
  EXPECT_NE(newLabelID(), newLabelID());
}

TEST(Labels, StoredListRoundTrip) {
  Fixture f;
  EXPECT_FALSE(loadLabels(*f.mail, kAnn));
  std::vector<label> l = {{"Lbl1", "One", "#111"}, {"Lbl2", "Two", ""}};
  ASSERT_TRUE(saveLabels(*f.mail, kAnn, l));
  EXPECT_EQ(loadLabels(*f.mail, kAnn), l);
  auto text = readUserFile(*f.mail, kAnn, kLabelsFile);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n  {"), std::string::npos);  // indented by two spaces
  // Overwriting the file with invalid JSON makes the next load absent, the same as when nothing
  // was saved.
  ASSERT_TRUE(writeUserFile(*f.mail, kAnn, kLabelsFile, "{bad"));
  EXPECT_FALSE(loadLabels(*f.mail, kAnn));
}

}  // namespace
}  // namespace wm::webmail
