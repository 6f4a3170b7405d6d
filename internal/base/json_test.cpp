/*
 * Tests the JSON layer: how encodeJSON escapes text, replaces malformed UTF-8, orders fields and
 * keys and prints numbers; how prettyJSON indents; and how decodeBody maps a body onto described
 * structs. Inner and Outer are registered with BOOST_DESCRIBE_STRUCT, which lists their members in
 * declaration order. Outer nests a vector of Inner and a string-keyed map, so one value covers
 * records, arrays and objects. The decoding tests check what is accepted (names in any case,
 * unknown keys ignored, defaults for absent keys) and what is refused.
 */
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

namespace wm::json {
namespace {

struct Inner {
  std::string Name;
  std::int64_t Count = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, Count))

struct Outer {
  std::string Zeta;
  bool Flag = false;
  std::uint32_t UID = 0;
  std::vector<Inner> Items;
  std::map<std::string, int> ByName;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (Zeta, Flag, UID, Items, ByName))

TEST(EncodeJSON, EscapesHtmlSignificantCharactersAndLineSeparators) {
  bj::object o;
  o["s"] = "<a href=\"x\">&amp;</a>\xE2\x80\xA8\n";
  EXPECT_EQ(encodeJSON(o),
            "{\"s\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\\u2028\\n\"}");
}

TEST(EncodeJSON, ReplacesInvalidUtf8AndStaysParseable) {
  // Apart from ok, ( and z, the input is malformed. The result must still parse back, and the
  // expected text shows replacement characters in place of the bad input.
  std::string bad = "ok\xC3(\xFF\xED\xA0\x80z";
  std::string enc = encodeJSON(bj::value(bad));
  auto back = parse(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->get_string()), "ok\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(EncodeJSON, RecordsInFieldOrderMapsInNameOrder) {
  Outer o;
  o.Zeta = "z";
  o.Flag = true;
  // 4000000000 is above INT32_MAX but within uint32, so it must come out as the plain unsigned
  // number.
  o.UID = 4000000000u;
  o.Items = {{"a", 1}};
  // b is inserted before a, but std::map keeps its keys sorted, so a comes first in the output.
  o.ByName = {{"b", 2}, {"a", 1}};
  // Zeta is last by name but first in Outer, and it comes first in the output: records keep
  // declaration order.
  EXPECT_EQ(encodeJSON(toJSON(o)),
            R"({"Zeta":"z","Flag":true,"UID":4000000000,"Items":[{"Name":"a","Count":1}],"ByName":{"a":1,"b":2}})");
}

TEST(EncodeJSON, DoublesInPlainShortestForm) {
  bj::array a{1.5, 0.1, 3.0, -2.25e-7};
  // 3.0 prints without a fraction, and the small value is written with an exponent.
  EXPECT_EQ(encodeJSON(a), "[1.5,0.1,3,-2.25e-07]");
}

TEST(PrettyJSON, TwoSpaceIndent) {
  bj::object o;
  o["a"] = bj::array{1, 2};
  o["b"] = bj::object{};
  // An empty object stays {} on one line instead of opening an indented block.
  EXPECT_EQ(prettyJSON(o), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(DecodeBody, CaseInsensitiveNamesUnknownIgnoredAbsentEmpty) {
  // "other" is unknown and is skipped even though its value is an array. The item has no count, so
  // Count keeps its default 0. byname is absent, so the map stays empty.
  auto r = decodeBody<Outer>(R"({"zeta":"x","FLAG":true,"uid":7,"other":[1,2],"items":[{"name":"n"}]})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Zeta, "x");
  EXPECT_TRUE(r->Flag);
  EXPECT_EQ(r->UID, 7u);
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].Name, "n");
  EXPECT_EQ(r->Items[0].Count, 0);
  EXPECT_TRUE(r->ByName.empty());
}

TEST(DecodeBody, RefusesUndecodableAndWrongTypes) {
  const char* bad[] = {
      "",                        // empty
      "{",                       // incomplete
      "[1]",                     // not an object
      R"({"zeta":1})",           // number for string
      R"({"flag":"yes"})",       // string for bool
      R"({"uid":-1})",           // negative for unsigned
      R"({"uid":5000000000})",   // out of range for uint32
      R"({"uid":1.5})",          // fraction for integer
      R"({"uid":1e300})",        // far out of range (no conversion may be tried)
      R"({"uid":-1e300})",
      R"({"uid":4294967296.0})", // 2^32 as a double
      R"({"uid":-0.5})",
      R"({"items":[{"count":9.3e18}]})",  // past 2^63 for int64
      R"({"byname":{"a":1e10}})",         // past int
      R"({"items":{}})",         // object for array
      "{\"zeta\":\"\xFF\"}",     // invalid UTF-8
      R"({"a":1} x)",            // trailing data
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(decodeBody<Outer>(b));
  }
}

TEST(DecodeBody, IntegralDoublesAtTheEdgesOfTheRange) {
  // Each double is exactly the largest uint32, the smallest int64 or the smallest int, so it is
  // accepted. 4294967296.0 in the refused list is one past the uint32 limit.
  auto r = decodeBody<Outer>(R"({"uid":4294967295.0,"items":[{"count":-9223372036854775808.0}],"byname":{"a":-2147483648.0}})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->UID, 4294967295u);
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].Count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->ByName.at("a"), std::numeric_limits<int>::min());
}

}  // namespace
}  // namespace wm::json
