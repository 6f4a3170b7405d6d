/*
 * Table-driven tests fix how the query language treats a search line: splitting it into plain and
 * quoted tokens, deciding which name:value tokens are operators, turning dates and durations into
 * Unix seconds, and building the index query tree that describe renders as text. Every built tree
 * is checked against a mailbox term followed by the members a case expects. The last test covers
 * the looser any-word query and the plain-text fallback.
 */
#include "internal/webmail/index/query.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wm::webmail::index {
namespace {

// Quotes switch phrase mode on and off even with no spaces around them. An unclosed quote runs to
// the end of the line, and an empty pair still yields an empty phrase token. Words split on spaces
// only, so a tab stays inside its token.
TEST(QueryTokenize, Table) {
  struct Case {
    std::string in;
    std::vector<tok> want;
  };
  const std::vector<Case> cases = {
      {"ab\"cd ef\"gh", {{"ab", false}, {"cd ef", true}, {"gh", false}}},
      {"", {}},
      {"   ", {}},
      {"a  b", {{"a", false}, {"b", false}}},
      {"\"\"", {{"", true}}},
      {"\"open end", {{"open end", true}}},
      {"x \"", {{"x", false}, {"", true}}},
      {"tab\there", {{"tab\there", false}}},
      {"from:\"Ann Lee\"", {{"from:", false}, {"Ann Lee", true}}},
      {"東京 都", {{"東京", false}, {"都", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.in), c.want) << c.in;
}

// Operator names are lowercased, but values keep their case. Only the first colon splits, so a
// value may hold more colons. An empty name, an empty value or an unknown name leaves the token a
// plain word.
TEST(QuerySplitOp, Table) {
  struct Case {
    std::string in;
    bool isOp;
    std::string name, value;
  };
  const std::vector<Case> cases = {
      {"from:ann", true, "from", "ann"},
      {"FROM:Ann", true, "from", "Ann"},
      {"subject:re:hello", true, "subject", "re:hello"},
      {"newer_than:7d", true, "newer_than", "7d"},
      {"from:", false, "", ""},
      {":abc", false, "", ""},
      {"nope:x", false, "", ""},
      {"plain", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = splitOp(c.in);
    ASSERT_EQ(r.has_value(), c.isOp) << c.in;
    if (r) {
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->value, c.value);
    }
  }
}

// Dates need zero-padded year-month-day with one separator, either '-' or '/' but not both, and a
// real calendar day: 2024 has a 29 February, 2023 does not. Durations are an unsigned count and
// one lower-case unit, with m taken as 60 days and y as 365. Counts too large for int64 saturate
// at its maximum instead of failing.
TEST(QueryDates, DatesAndDurations) {
  EXPECT_EQ(parseDate("2024-03-01"), 1709251200);
  EXPECT_EQ(parseDate("2024/03/01"), 1709251200);
  EXPECT_EQ(parseDate("1970-01-01"), 0);
  for (const char* bad : {"2024-3-1", "2023-02-29", "2024-13-01", "24-03-01", "2024-03/01",
                          "2024-03-01x", "abcd-ef-gh", ""})
    EXPECT_FALSE(parseDate(bad)) << bad;
  EXPECT_TRUE(parseDate("2024-02-29"));

  EXPECT_EQ(parseDuration("1h"), 3600);
  EXPECT_EQ(parseDuration("2d"), 2 * 86400);
  EXPECT_EQ(parseDuration("1w"), 7 * 86400);
  EXPECT_EQ(parseDuration("2m"), 60 * 86400);
  EXPECT_EQ(parseDuration("1y"), 365 * 86400);
  EXPECT_EQ(parseDuration("0d"), 0);
  EXPECT_EQ(parseDuration("999999999999y"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parseDuration("99999999999999999999999d"), std::numeric_limits<std::int64_t>::max());
  for (const char* bad : {"5", "d", "xd", "1D", "1s", "-1d", "+1d", "1.5d", " 1d"})
    EXPECT_FALSE(parseDuration(bad)) << bad;

  // 100 calendar years on: leap days are counted, 29 February lands on 1 March.
  EXPECT_EQ(upperEnd(1709251200 + 3600), *parseDate("2124-03-01") + 3600);
  // A leap day keeps its date a century on when that year is a leap year, as 2124 and 2120 are.
  // 2100 is not, so 2000-02-29 becomes 2100-03-01.
  EXPECT_EQ(upperEnd(*parseDate("2024-02-29")), *parseDate("2124-02-29"));
  EXPECT_EQ(upperEnd(*parseDate("2020-02-29")), *parseDate("2120-02-29"));
  EXPECT_EQ(upperEnd(*parseDate("2000-02-29")), *parseDate("2100-03-01"));
}

// Ranges are built as follows: before gives [0, date), after gives [date, up), newer_than gives
// [now - span, up) and older_than gives [0, now - span). A saturated span clamps the lower side to
// 0, so a huge older_than gives date(0,0). Malformed values and unknown is:/has: words stay plain
// words.
TEST(QueryBuild, WholeLinesAsOneTable) {
  const std::int64_t now = 1718000000;  // 2024-06-10T06:13:20Z
  const std::int64_t up = upperEnd(now);
  // The first label's id differs from its name, so cases can tell name lookup from id lookup. The
  // second folder's name differs from its path for the same reason.
  const std::vector<labelRef> labels = {{"Lbl00000000aa", "Work"}, {"LblX", "Home"}};
  const std::vector<folderRef> folders = {{"INBOX", "INBOX"}, {"Archive/2023", "2023"}};
  const std::string mb = "term(mailbox,u@x.test)";
  auto d = [](std::int64_t a, std::int64_t b) {
    return "date(" + std::to_string(a) + "," + std::to_string(b) + ")";
  };
  struct Case {
    std::string q;
    std::string want;  // members after the mailbox term
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"hello", "match(,hello)"},
      {"hello world", "match(,hello),match(,world)"},
      {"\"quarterly report\"", "phrase(quarterly report)"},
      {"\"\"", ""},
      {"from:ann is:unread has:attachment",
       "match(from,ann),flag(seen,0),flag(hasAttachment,1)"},
      {"FROM:Ann", "match(from,Ann)"},
      {"to:bob cc:carol subject:re:hi", "match(to,bob),match(cc,carol),match(subject,re:hi)"},
      {"is:read is:Unread is:flagged is:starred is:unflagged is:unstarred",
       "flag(seen,1),flag(seen,0),flag(flagged,1),flag(flagged,1),flag(flagged,0),flag(flagged,0)"},
      {"is:answered is:unanswered", "flag(answered,1),flag(answered,0)"},
      {"is:bogus", "match(,is:bogus)"},
      {"has:attachments has:ATTACHMENT has:pdf",
       "flag(hasAttachment,1),flag(hasAttachment,1),match(,has:pdf)"},
      {"before:2024-03-01", d(0, 1709251200)},
      {"after:2024/03/01", d(1709251200, up)},
      {"after:2024-3-1", "match(,after:2024-3-1)"},
      {"newer_than:2m", d(now - 60 * 86400, up)},
      {"older_than:1y", d(0, now - 365 * 86400)},
      {"newer_than:5 newer_than:xd", "match(,newer_than:5),match(,newer_than:xd)"},
      {"newer_than:999999999999y", d(0, up)},
      {"older_than:999999999999y", d(0, 0)},
      {"label:work", "term(labels,Lbl00000000aa)"},
      {"label:LblX", "term(labels,LblX)"},
      // Ids match exactly, names in any case: lblx is neither.
      {"label:lblx", std::string("term(labels,") + std::string(kNoLabel) + ")"},
      {"label:nothing", std::string("term(labels,") + std::string(kNoLabel) + ")"},
      {"in:inbox", "term(folder,INBOX)"},
      {"in:2023", "term(folder,Archive/2023)"},
      {"in:archive/2023", "term(folder,Archive/2023)"},
      {"in:Elsewhere", "term(folder,Elsewhere)"},
      {"from:\"Ann Lee\"", "match(,from:),phrase(Ann Lee)"},
      {":abc", "match(,:abc)"},
      {"report - draft", "match(,report),match(,-),match(,draft)"},
  };
  for (const auto& c : cases) {
    std::string want = "and(" + mb + (c.want.empty() ? "" : "," + c.want) + ")";
    EXPECT_EQ(describe(buildIndexQuery(c.q, "u@x.test", labels, folders, now)), want) << c.q;
  }
}

// The ask query gathers every free word and phrase into one any() node. freeText joins the same
// words with single spaces. A bare "from:" stays a word, and an empty phrase vanishes.
TEST(QueryBuild, AskQueryAndFreeText) {
  struct Case {
    std::string q, ask, free;
  };
  const std::vector<Case> cases = {
      {"", "and(term(mailbox,m))", ""},
      {"from:ann invoice \"due date\" is:unread", "and(term(mailbox,m),any(,invoice due date))",
       "invoice due date"},
      {"is:bogus x", "and(term(mailbox,m),any(,x))", "x"},
      {"from: \"\" y", "and(term(mailbox,m),any(,from: y))", "from: y"},
  };
  // An operator name with a value it rejects is still an operator for the
  // looser query and the fallback: both drop it.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(buildAskQuery(c.q, "m")), c.ask) << c.q;
    EXPECT_EQ(freeText(c.q), c.free) << c.q;
  }
}

}  // namespace
}  // namespace wm::webmail::index
