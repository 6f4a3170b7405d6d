/*
 * Exercises the mailbox helpers through table-driven cases: domain extraction, Message-ID shape
 * and uniqueness, parsing with its fallback to the trimmed text, formatting with quoting and
 * Q-encoding, and a format-then-parse round trip on display names. Each failing expectation prints
 * the input of its row, so a failure names its own case.
 */
#include "platform/mime/address.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace wm::mime {
namespace {

TEST(DomainOf, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a@example.org", "example.org"},
      {"a@b@example.org", "example.org"},
      {"nobody", "localhost"},
      {"trailing@", "localhost"},
      {"", "localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(domainOf(c.in), c.want) << c.in;
}

TEST(GenMessageID, FormAndFreshness) {
  // Exactly 32 lowercase hex digits and the sender's domain, with nothing before or after.
  const RE2 form("<[0-9a-f]{32}@example\\.org>");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto id = genMessageID("me@example.org");
    EXPECT_TRUE(RE2::FullMatch(id, form)) << id;
    seen.insert(id);
  }
  // Any repeated id among the 50 would leave the set smaller than 50.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(RE2::FullMatch(genMessageID("me"), "<[0-9a-f]{32}@localhost>"));
}

// Rows before the inner comment must parse; rows after it must fail, which shows as an empty name
// and the trimmed input as the address. A comment after the address and one inside the phrase are
// both dropped from the result. A quoted name holding CR LF does not parse, so it never becomes a
// display name.
TEST(ParseAddr, Table) {
  struct Case {
    const char* in;
    const char* name;
    const char* address;
  } cases[] = {
      {"bob@example.org", "", "bob@example.org"},
      {"  bob@example.org \r\n", "", "bob@example.org"},
      {"Bob Smith <bob@example.org>", "Bob Smith", "bob@example.org"},
      {"\"Smith, Bob\" <bob@example.org>", "Smith, Bob", "bob@example.org"},
      {"\"B \\\"Q\\\" S\" <b@x.org>", "B \"Q\" S", "b@x.org"},
      {"<bob@example.org>", "", "bob@example.org"},
      {"John Q. Public <jqp@example.org>", "John Q. Public", "jqp@example.org"},
      {"bob@example.org (Bob)", "", "bob@example.org"},
      {"Bob (the builder) <bob@example.org>", "Bob", "bob@example.org"},
      {"=?utf-8?q?J=C3=BCrgen?= <j@example.de>", "Jürgen", "j@example.de"},
      {"=?utf-8?b?w4TDlg==?= =?utf-8?q?=C3=9C?= <x@y.z>", "ÄÖÜ", "x@y.z"},
      {"Jürgen Müller <jm@example.de>", "Jürgen Müller", "jm@example.de"},
      {"\"a b\"@example.org", "", "a b@example.org"},
      {"user@[192.0.2.1]", "", "user@[192.0.2.1]"},
      {"用户@例子.广告", "", "用户@例子.广告"},
      // Not one address: the trimmed text comes back as the address.
      {"bob", "", "bob"},
      {" not an address ", "", "not an address"},
      {"a@b, c@d", "", "a@b, c@d"},
      {"Bob <bob@example.org", "", "Bob <bob@example.org"},
      {"bob@", "", "bob@"},
      {"\"\"@example.org", "", "\"\"@example.org"},
      {"a..b@example.org", "", "a..b@example.org"},
      {"\"Bob\r\nBcc: x@y\" <b@x.org>", "", "\"Bob\r\nBcc: x@y\" <b@x.org>"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = parseAddr(c.in);
    EXPECT_EQ(got.name, c.name) << c.in;
    EXPECT_EQ(got.address, c.address) << c.in;
  }
  // Invalid UTF-8 never parses.
  EXPECT_EQ(parseAddr("B\xff <b@x.org>").name, "");
}

// Names with '.', a comma or a leading space are quoted, with quotes and backslashes inside
// escaped. A tab is not printable ASCII, so that name is Q-encoded with =09. An empty address
// still yields the brackets "<>".
TEST(FormatAddr, Table) {
  struct Case {
    Address in;
    const char* want;
  } cases[] = {
      {{"", "a@x.org"}, "<a@x.org>"},
      {{"Bob Smith", "b@x.org"}, "Bob Smith <b@x.org>"},
      {{"Smith, Bob", "b@x.org"}, "\"Smith, Bob\" <b@x.org>"},
      {{"B \"Q\" \\S", "b@x.org"}, "\"B \\\"Q\\\" \\\\S\" <b@x.org>"},
      {{"John Q. Public", "j@x.org"}, "\"John Q. Public\" <j@x.org>"},
      {{" padded", "j@x.org"}, "\" padded\" <j@x.org>"},
      {{"Jürgen", "j@x.de"}, "=?utf-8?q?J=C3=BCrgen?= <j@x.de>"},
      {{"Tab\there", "j@x.de"}, "=?utf-8?q?Tab=09here?= <j@x.de>"},
      {{"", "a b@x.org"}, "<\"a b\"@x.org>"},
      {{"", "bob"}, "<bob>"},
      // Text that is no addr-spec stays one quoted unit.
      {{"", "a@b>, evil@x"}, "<\"a@b>, evil\"@x>"},
      {{"", "x@a>, b<c"}, "<\"x@a>, b<c\">"},
      {{"", ""}, "<>"},
      {{"", "a b@[1.2.@]"}, "<\"a b\"@[1.2.@]>"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatAddr(c.in), c.want) << c.in.name << " / " << c.in.address;
  EXPECT_EQ(formatAddrList({{"A", "a@x.org"}, {"", "b@x.org"}}), "A <a@x.org>, <b@x.org>");
}

// Only the name is compared. After formatAddr and then parseAddr it must come back unchanged,
// including names with quotes, parentheses, non-ASCII text or sequences resembling encoded-word
// delimiters.
TEST(FormatAddr, ParseRoundTrip) {
  const Address cases[] = {
      {"Smith, Bob", "b@x.org"},   {"Jürgen \"J\" Müller", "j@x.de"}, {"a=?b?=c", "q@x.org"},
      {"x_y =?", "q@x.org"},       {"", "\"odd\"@x.org"},            {"Ünïcödé (test)", "u@x.org"},
  };
  for (const auto& c : cases) {
    const auto back = parseAddr(formatAddr(c));
    EXPECT_EQ(back.name, c.name) << formatAddr(c);
  }
}

}  // namespace
}  // namespace wm::mime
