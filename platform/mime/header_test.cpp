#include "platform/mime/header.hpp"

#include <gtest/gtest.h>

namespace wm::mime {
namespace {

TEST(ParseHeaderBlock, FoldingRepeatsAndStop) {
  auto h = parseHeaderBlock(
      "Subject: first\r\n"
      "  second\tline \r\n"
      "List-Id: <one.example>\r\n"
      "LIST-ID:   <two.example>  \r\n"
      "no colon here\r\n"
      ": empty name\r\n"
      "X-Empty:\r\n"
      "\r\n"
      "After: the blank line\r\n");
  EXPECT_EQ(h["subject"], "first second\tline");
  EXPECT_EQ(h["list-id"], "<two.example>");
  EXPECT_EQ(h.count("x-empty"), 1u);
  EXPECT_EQ(h["x-empty"], "");
  EXPECT_EQ(h.count(""), 0u);
  EXPECT_EQ(h.count("after"), 0u);
  EXPECT_EQ(h.size(), 3u);
}

TEST(ParseHeaderBlock, BareLineFeedsAndNoTrailingNewline) {
  auto h = parseHeaderBlock("A: 1\n\tmore\nB: 2");
  EXPECT_EQ(h["a"], "1 more");
  EXPECT_EQ(h["b"], "2");
  // A continuation before any header is dropped.
  EXPECT_TRUE(parseHeaderBlock(" orphan\n").empty());
  // A CR without its LF stays in the value, then trimming takes it.
  EXPECT_EQ(parseHeaderBlock("C: x\r")["c"], "x");
}

TEST(HeaderValues, UnfoldKeepOrderAndIgnoreCase) {
  std::string raw =
      "Received: one\r\nauthentication-results: mail.vexlo.test;\r\n  spf=pass\r\n\tdkim=pass\r\n"
      "X-Empty:   \r\nAUTHENTICATION-RESULTS: other; x\r\n\r\nAuthentication-Results: in body\r\n";
  auto v = headerValues(raw, "Authentication-Results");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "mail.vexlo.test; spf=pass dkim=pass");
  EXPECT_EQ(v[1], "other; x");
  EXPECT_TRUE(headerValues(raw, "X-Empty").empty());
  // Empty continuation lines add nothing; lines without a colon are skipped.
  EXPECT_EQ(headerValues("To: a\n \n\tb\njunk\nTo: c\n", "to"), (std::vector<std::string>{"a b", "c"}));
}

}  // namespace
}  // namespace wm::mime
