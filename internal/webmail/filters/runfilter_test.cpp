/*
 * Table tests of rule matching against one fixed envelope, plus a check of how envOf filters
 * addresses.
 */
#include "internal/webmail/filters/runfilter.hpp"

#include <gtest/gtest.h>

namespace wm::webmail::filters {
namespace {

using model::MailCond;
using model::MailRule;

// The mixed-case From address checks that candidates are lower-cased before comparing.
MsgEnv sample() {
  MsgEnv m;
  m.uid = 7;
  m.from = {"Alice@Example.TEST"};
  m.to = {"me@home.test", "team@home.test"};
  m.cc = {"boss@work.test"};
  m.subject = "Quarterly Report";
  return m;
}

TEST(RuleMatches, Conditions) {
  struct Row {
    MailCond c;
    bool match;
  } rows[] = {
      {{"from", "contains", " ALICE@ "}, true},
      {{"from", "is", "alice@example.test"}, true},
      {{"from", "is", "alice"}, false},
      {{"from", "isnot", "alice"}, true},
      {{"from", "notcontains", "example"}, false},
      {{"to", "is", "team@home.test"}, true},
      {{"to", "contains", "boss"}, false},
      {{"cc", "contains", "boss"}, true},
      {{"subject", "contains", "report"}, true},
      {{"subject", "is", "quarterly report"}, true},
      {{"subject", "contains", "alice"}, false},
      {{"any", "contains", "work.test"}, true},
      {{"any", "is", "quarterly report"}, true},
      {{"any", "notcontains", "zzz"}, true},
      {{"body", "contains", "a"}, false},
      {{"from", "matches", "alice"}, false},
      {{"from", "contains", "   "}, false},
      {{"from", "notcontains", ""}, false},
  };
  // Each row is wrapped in a one-condition "all" rule, so the result is that condition's own
  // result.
  for (const auto& r : rows) {
    // The action and the remaining members do not affect matching.
    MailRule rule{"all", {r.c}, "seen", "", false};
    EXPECT_EQ(ruleMatches(rule, sample()), r.match) << r.c.field << " " << r.c.op << " '" << r.c.value << "'";
  }
}

// With an empty condition list, both "any" and "all" give false, whatever the match mode.
TEST(RuleMatches, AnyAllAndNone) {
  const MailCond yes{"from", "contains", "alice"}, no{"subject", "contains", "invoice"};
  struct Row {
    const char* match;
    std::vector<MailCond> conds;
    bool result;
  } rows[] = {
      {"any", {no, yes}, true}, {"any", {no, no}, false}, {"all", {yes, no}, false},
      {"all", {yes, yes}, true}, {"any", {}, false},      {"all", {}, false},
  };
  for (const auto& r : rows) {
    MailRule rule{r.match, r.conds, "seen", "", false};
    EXPECT_EQ(ruleMatches(rule, sample()), r.result) << r.match << " " << r.conds.size();
  }
}

// Group start and end markers and the host-less entry must disappear, while the non-ASCII subject
// is kept exactly as given.
TEST(RuleMatches, EnvelopeKeepsBareAddressesOnly) {
  imap::FetchedMessage f;
  f.uid = 9;
  imap::Envelope e;
  e.subject = "Grüße";
  e.from = {{"Alice", "alice", "example.test"}};
  e.to = {{"", "undisclosed-recipients", "", imap::AddressKind::groupStart},
          {"", "", "", imap::AddressKind::groupEnd},
          {"Bob", "bob", "home.test"},
          {"", "nohost", ""}};
  f.envelope = e;
  const MsgEnv m = envOf(f);
  EXPECT_EQ(m.uid, 9u);
  EXPECT_EQ(m.from, std::vector<std::string>{"alice@example.test"});
  EXPECT_EQ(m.to, std::vector<std::string>{"bob@home.test"});
  EXPECT_TRUE(m.cc.empty());
  EXPECT_EQ(m.subject, "Grüße");
}

}  // namespace
}  // namespace wm::webmail::filters
