/*
 * Table-driven tests of the conditional-request helpers: date formatting and the three parse
 * forms, tag lists and both comparisons, the order in which checkPreconditions reads its four
 * headers, If-Range, range parsing against a 20-byte representation, and the multipart body. Every
 * precondition row uses one tag and one fixed modification time.
 */
#include "platform/http/conditional.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace wm::http {
namespace {

// The dates in the precondition and If-Range rows are chosen relative to this value: one second
// before, equal, or later.
constexpr std::int64_t kMod = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

TEST(HttpDate, FormatAndTheThreeForms) {
  EXPECT_EQ(formatHttpDate(kMod), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } rows[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", kMod},
      {"  Tue, 14 Nov 2023 22:13:20 GMT\t", kMod},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", kMod},  // RFC 850
      {"Tue Nov 14 22:13:20 2023", kMod},         // asctime
      {"Tue, 14 Nov 2023 22:13:20 UTC", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 GMT junk", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The text is parsed whole: a zone other than the literal GMT or anything after the date makes
    // every form fail, and blanks around the value are trimmed first.
    EXPECT_EQ(parseHttpDate(r.text), r.want);
  }
}

TEST(ETag, ListsAndComparisons) {
  EXPECT_EQ(etagList(" \"a\", W/\"b\" ,*,\"c\""),
            (std::vector<std::string_view>{"\"a\"", "W/\"b\"", "*", "\"c\""}));
  // Reading stops at "junk", so the tag after it is lost rather than skipped.
  EXPECT_EQ(etagList("\"a\", junk, \"b\""), (std::vector<std::string_view>{"\"a\""}));
  // An unclosed quote yields no tag at all, not a partial one.
  EXPECT_EQ(etagList("\"open"), (std::vector<std::string_view>{}));

  EXPECT_TRUE(etagMatchesStrong("\"old\", \"v1\"", "\"v1\""));
  EXPECT_TRUE(etagMatchesStrong("*", "\"v1\""));
  EXPECT_FALSE(etagMatchesStrong("W/\"v1\"", "\"v1\""));  // weak tags never match strongly
  EXPECT_FALSE(etagMatchesStrong("\"old\"", "\"v1\""));
  // Weak comparison ignores "W/" on either side, as this line and the next show together.
  EXPECT_TRUE(etagMatchesWeak("W/\"v1\"", "\"v1\""));
  EXPECT_TRUE(etagMatchesWeak("\"v1\"", "W/\"v1\""));
  EXPECT_FALSE(etagMatchesWeak("\"old\"", "\"v1\""));
}

// Headers are appended with add, so a row could repeat a name; no URL, query or body is set.
Request request(std::string method, std::initializer_list<std::pair<const char*, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// The rows trace the precedence: "if-none-match miss beats the date" proceeds although the date is
// later than the modification time, because a present If-None-Match shadows If-Modified-Since, and
// the last row shows that a passing If-Match still lets If-None-Match answer.
TEST(Preconditions, OrderOfTheChecks) {
  const std::string tag = "\"v1\"";
  const struct {
    const char* name;
    Request r;
    Precondition want;
  } rows[] = {
      {"none", request("GET", {}), Precondition::proceed},
      {"if-none-match hit", request("GET", {{"If-None-Match", "\"v1\""}}), Precondition::notModified},
      {"if-none-match hit on a write", request("POST", {{"If-None-Match", "*"}}), Precondition::failed},
      {"if-none-match miss beats the date",
       request("GET", {{"If-None-Match", "\"old\""}, {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}),
       Precondition::proceed},
      {"not modified since", request("HEAD", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}),
       Precondition::notModified},
      {"modified since", request("GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}),
       Precondition::proceed},
      {"if-modified-since only for reads", request("PUT", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}),
       Precondition::proceed},
      {"unreadable date", request("GET", {{"If-Modified-Since", "soon"}}), Precondition::proceed},
      {"if-match miss", request("GET", {{"If-Match", "\"old\""}}), Precondition::failed},
      {"if-match beats unmodified-since",
       request("GET", {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}),
       Precondition::proceed},
      {"unmodified since earlier", request("GET", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}),
       Precondition::failed},
      {"if-match holds, then if-none-match", request("GET", {{"If-Match", "*"}, {"If-None-Match", "*"}}),
       Precondition::notModified},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs against the tag "\"v1\"" and kMod, so only If-None-Match values naming
    // "\"v1\"" or "*" count as matches.
    EXPECT_EQ(checkPreconditions(row.r, tag, kMod), row.want);
  }
  // Without a modification time the dates decide nothing.
  EXPECT_EQ(checkPreconditions(request("GET", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}), tag, 0),
            Precondition::proceed);
  EXPECT_EQ(checkPreconditions(request("GET", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}), tag, 0),
            Precondition::proceed);
}

// The weak form of the same tag refuses the range, a later date refuses it because only exact
// equality counts, and with modification time 0 no date qualifies.
TEST(Preconditions, IfRange) {
  const std::string tag = "\"v1\"";
  EXPECT_TRUE(rangeApplies(request("GET", {}), tag, kMod));
  EXPECT_TRUE(rangeApplies(request("GET", {{"If-Range", "\"v1\""}}), tag, kMod));
  EXPECT_FALSE(rangeApplies(request("GET", {{"If-Range", "W/\"v1\""}}), tag, kMod));
  EXPECT_FALSE(rangeApplies(request("GET", {{"If-Range", "\"old\""}}), tag, kMod));
  EXPECT_TRUE(rangeApplies(request("GET", {{"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}), tag, kMod));
  EXPECT_FALSE(rangeApplies(request("GET", {{"If-Range", "Wed, 15 Nov 2023 00:00:00 GMT"}}), tag, kMod));
  EXPECT_FALSE(rangeApplies(request("GET", {{"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}), tag, 0));
}

// With 20 bytes the last index is 19: "bytes=15-" becomes start 15, length 5, while "bytes=20-"
// starts past the end and gives an empty list rather than an error.
TEST(Ranges, ParseAgainstASize) {
  using R = std::vector<ByteRange>;
  const struct {
    const char* value;
    std::optional<R> want;
  } rows[] = {
      {"bytes=0-3", R{{0, 4}}},
      {"bytes=15-", R{{15, 5}}},
      {"bytes=-3", R{{17, 3}}},
      {"bytes=18-99", R{{18, 2}}},
      {"bytes=-99", R{{0, 20}}},
      {"bytes= 0-1 , ,10-12", R{{0, 2}, {10, 3}}},
      {"bytes=20-", R{}},  // no overlap
      {"bytes=-0", R{}},
      {"bytes=a-b", std::nullopt},
      {"bytes=5-2", std::nullopt},
      {"bytes=5", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=1234567890123456789-", std::nullopt},  // 19 digits
      {"items=0-1", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    auto got = parseRange(r.value, 20);
    // Presence is compared first so that an empty list and nullopt count as different outcomes;
    // then each pair is compared in order.
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->size(), r.want->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].start, (*r.want)[i].start);
      EXPECT_EQ((*got)[i].length, (*r.want)[i].length);
    }
  }
  // The inclusive end 19 is start 17 plus length 3 minus one.
  EXPECT_EQ(contentRange(ByteRange{17, 3}, 20), "bytes 17-19/20");
}

TEST(Ranges, MultipartBody) {
  // Two two-byte ranges of a ten-byte string: each part carries its own Content-Range against the
  // total 10, and the body ends with the boundary followed by "--".
  EXPECT_EQ(byteRangesBody("0123456789", {{0, 2}, {8, 2}}, "text/plain", "B"),
            "--B\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain\r\n\r\n01\r\n"
            "--B\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain\r\n\r\n89\r\n"
            "--B--\r\n");
}

}  // namespace
}  // namespace wm::http
