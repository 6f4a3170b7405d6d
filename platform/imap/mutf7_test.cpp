#include "platform/imap/mutf7.hpp"

#include <gtest/gtest.h>

namespace wm::imap {
namespace {

TEST(ModifiedUtf7, RoundTripTable) {
  struct Row {
    std::string utf8;
    std::string wire;
  } rows[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"a&b", "a&-b"},
      {"&", "&-"},
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Entw\xc3\xbc" "rfe", "Entw&APw-rfe"},
      {"\xc3\xa4\xc3\xb6\xc3\xbc", "&AOQA9gD8-"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},      // U+1F600 as a surrogate pair
      {"\xc3\xa9&", "&AOk-&-"},              // shifted run followed by an ampersand
      {std::string("a\tb"), "a&AAk-b"},      // controls are shifted too
      {"\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0", "&BB8EMAQ,BDoEMA-"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.wire);
    auto enc = encodeMailboxName(r.utf8);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, r.wire);
    auto dec = decodeMailboxName(r.wire);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, r.utf8);
  }
}

TEST(ModifiedUtf7, RejectsNonCanonicalOrBrokenInput) {
  const char* bad[] = {
      "&",            // unterminated shift
      "&AGE-",        // printable ASCII inside a shifted run
      "&AOk",         // no closing "-"
      "&AOl-",        // non-zero padding bits
      "&AOQ-&APY-",   // adjacent shifted runs must be one
      "&2D0-",        // lone high surrogate
      "&3gA-",        // lone low surrogate
      "&A-",          // too few bits for a unit
      "&AOQA-",       // a whole spare sextet
      "&A*k-",        // not in the alphabet
      "caf\xc3\xa9",  // raw 8-bit
      "a\tb",         // raw control
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(decodeMailboxName(b));
  }
}

TEST(ModifiedUtf7, RejectsInvalidUtf8) {
  const char* bad[] = {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto r = encodeMailboxName(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "invalid UTF-8 in mailbox name");
  }
}

}  // namespace
}  // namespace wm::imap
