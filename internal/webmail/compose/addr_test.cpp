/*
 * Checks trimming and dropping of blank entries, parsing that keeps duplicates, and envelope
 * de-duplication that ignores case and keeps the first spelling.
 */
#include "internal/webmail/compose/addr.hpp"

#include <gtest/gtest.h>

namespace wm::compose {
namespace {

TEST(NonEmpty, TrimsAndDrops) {
  EXPECT_EQ(nonEmpty({" a ", "", "  ", "\tb\n", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(nonEmpty({}).empty());
}

TEST(ToAddrs, ParsesEachKeepsDuplicates) {
  const auto got = toAddrs({"A <a@x.org>", " ", "a@x.org", "junk"});
  // "junk" has no angle brackets and parses as an address with an empty name.
  const std::vector<mime::Address> want = {{"A", "a@x.org"}, {"", "a@x.org"}, {"", "junk"}};
  EXPECT_EQ(got, want);
}

TEST(EnvelopeAddrs, DedupeCaseInsensitiveKeepsFirstSpelling) {
  const auto got = envelopeAddrs({"Bob <Bob@Example.org>", "alice@x.org", "", "bob@example.org",
                                  "BOB@EXAMPLE.ORG", "Carol <carol@x.org>", " ALICE@x.org "});
  EXPECT_EQ(got, (std::vector<std::string>{"Bob@Example.org", "alice@x.org", "carol@x.org"}));
  EXPECT_TRUE(envelopeAddrs({"", "  "}).empty());
}

}  // namespace
}  // namespace wm::compose
