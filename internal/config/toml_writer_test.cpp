/*
 * Checks writeTOML against exact expected text. The cases cover: a parsed file coming back byte
 * for byte, keys added in code following file keys in preferred order, field order putting plain
 * keys before tables, each scalar format round-tripping, and a parse error naming its position.
 */
#include "internal/config/toml_writer.hpp"

#include <gtest/gtest.h>

namespace wm::config {
namespace {

// On a parse failure this records the test failure with the error text, then returns an empty
// table so the test can go on.
toml::table parseOk(std::string_view text) {
  auto r = parseTOML(text, "test.toml");
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? std::move(*r) : toml::table{};
}

TEST(TomlWriter, KeepsFileOrderAndIndentsNestedTablesByTwo) {
  const char* in =
      "zeta = 1\n"
      "alpha = \"a\"\n"
      "\n"
      "[web]\n"
      "  port = 80\n"
      "  bind = \"0.0.0.0\"\n"
      "\n"
      "  [web.limits]\n"
      "    rate = 5\n"
      "\n"
      "[auth]\n"
      "  mode = \"pam\"\n"
      "\n"
      "[[firewall]]\n"
      "  rule = \"a\"\n"
      "\n"
      "[[firewall]]\n"
      "  rule = \"b\"\n";
  // Exact equality holds only because the input already uses the writer's layout: two-space
  // indents per level and a blank line before each header.
  EXPECT_EQ(writeTOML(parseOk(in)), in);
}

TEST(TomlWriter, NewKeysFollowFileKeysInPreferredOrder) {
  toml::table doc = parseOk("[mail]\n  stack = \"x\"\n");
  toml::table& mail = *doc["mail"].as_table();
  // Keys inserted in code have no source position, so only the hints and then the key name place
  // them.
  mail.insert("zz", 1);
  mail.insert("policy", true);
  mail.insert("hostname", "h");
  // aaa has neither a source line nor a hint, so it sorts last. As an empty header table it is
  // written as a bare "[aaa]".
  doc.insert("aaa", toml::table{});
  KeyOrder order;
  order.keys["mail"] = {"hostname", "policy"};
  // stack keeps its file position; hostname and policy follow in hint order; zz comes last by
  // name.
  EXPECT_EQ(writeTOML(doc, order),
            "[mail]\n  stack = \"x\"\n  hostname = \"h\"\n  policy = true\n  zz = 1\n\n[aaa]\n");
}

TEST(TomlWriter, FieldOrderPutsPlainKeysBeforeTables) {
  toml::table rec;
  rec.insert("rules", toml::array{toml::table{{"match", "any"}, {"conds", toml::array{}}}});
  rec.insert("vacation", toml::table{{"enabled", true}});
  rec.insert("blocked", toml::array{"x@y"});
  rec.insert("address", "a@b");
  KeyOrder order;
  order.fileOrderFirst = false;
  order.keys[""] = {"address", "vacation", "rules", "blocked"};
  order.keys["rules"] = {"match", "conds"};
  // blocked holds strings, not tables, so it prints as a plain key before [vacation], even though
  // its hint comes after vacation and rules.
  EXPECT_EQ(writeTOML(rec, order),
            "address = \"a@b\"\n"
            "blocked = [\"x@y\"]\n"
            "\n"
            "[vacation]\n"
            "  enabled = true\n"
            "\n"
            "[[rules]]\n"
            "  match = \"any\"\n"
            "  conds = []\n");
}

TEST(TomlWriter, ValuesRoundTrip) {
  const char* in =
      "s = \"q\\\"b\\\\s\\n\\t\\u0001\\u007F é\"\n"
      "\"odd key\" = 1\n"
      "neg = -42\n"
      "f = 1.5\n"
      "whole = 3.0\n"
      "big = 1e+300\n"
      "inf = inf\n"
      "t = true\n"
      "d = 2026-03-01\n"
      "tm = 09:05:07.25\n"
      "dt = 2026-03-01T09:05:07.123456Z\n"
      "dto = 2026-03-01T09:05:07-05:30\n"
      "local = 2026-03-01T09:05:07\n"
      "arr = [1, [2, 3], { a = 1, b = \"x\" }]\n"
      "inl = { k = \"v\" }\n";
  std::string out = writeTOML(parseOk(in));
  EXPECT_EQ(out, in);
  // And what it writes parses to the same document.
  EXPECT_EQ(parseOk(out), parseOk(in));
}

TEST(TomlWriter, ParseErrorCarriesPosition) {
  auto r = parseTOML("a = 1\nb = = 2\n", "x.toml");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("(line 2, column"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace wm::config
