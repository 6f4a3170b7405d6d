/*
 * Unit tests for the plain HTTP helpers: case-insensitive header lists, query parsing, cookie and
 * Basic credential extraction, path escaping and peer-address splitting. Each test builds a
 * Request or Headers value directly and checks the parsed result, mostly from case tables run
 * under SCOPED_TRACE so that a failure names its input.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

namespace wm::http {
namespace {

TEST(Headers, CaseInsensitiveSetAddDel) {
  Headers h;
  // Names that differ only in case are one field: both adds land under the same name, and get()
  // returns the first, "a=1".
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.set("Content-Type", "text/plain");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.getAll("Set-Cookie").size(), 2u);
  h.set("content-type", "application/json");
  EXPECT_EQ(h.getAll("Content-Type").size(), 1u);
  EXPECT_EQ(h.get("CONTENT-TYPE"), "application/json");
  h.set("Set-Cookie", "c=3");  // replaces both
  ASSERT_EQ(h.getAll("set-cookie").size(), 1u);
  EXPECT_EQ(h.get("set-cookie"), "c=3");
  h.del("SET-cookie");
  EXPECT_FALSE(h.has("Set-Cookie"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(Query, ParseDecodesAndKeepsOrder) {
  struct Case {
    const char* raw;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"", {}},
      {"folder=INBOX&page=2", {{"folder", "INBOX"}, {"page", "2"}}},
      {"q=a+b%20c&q=second", {{"q", "a b c"}, {"q", "second"}}},
      {"flag", {{"flag", ""}}},
      {"a=%zz&b=1", {{"b", "1"}}},     // bad escape drops only that pair
      {"a=1;b=2&c=3", {{"c", "3"}}},   // semicolons are not separators
      {"&&x=%26%3D", {{"x", "&="}}},
      {"name=%E2%82%AC", {{"name", "\xE2\x82\xAC"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parseQuery(c.raw), c.want);
  }
  Request r;
  r.queryParams = parseQuery("folder=Sent&folder=x");
  // With two folder parameters, query() returns the first one in order, "Sent", not the last.
  EXPECT_EQ(r.query("folder"), "Sent");
  EXPECT_TRUE(r.hasQuery("folder"));
  EXPECT_EQ(r.query("uid"), "");
  EXPECT_FALSE(r.hasQuery("uid"));
}

TEST(Request, Cookie) {
  Request r;
  // Spaces around a pair are trimmed and surrounding double quotes are removed, as the
  // expectations for webmail_session and other show.
  r.headers.add("Cookie", "theme=dark; webmail_session=abc.def ; other=\"quoted\"");
  // A second Cookie header is searched as well, as the lookup of "late" below shows.
  r.headers.add("Cookie", "late=1;bad=a\\b");
  EXPECT_EQ(r.cookie("webmail_session"), "abc.def");
  EXPECT_EQ(r.cookie("theme"), "dark");
  EXPECT_EQ(r.cookie("other"), "quoted");
  EXPECT_EQ(r.cookie("late"), "1");
  EXPECT_EQ(r.cookie("bad"), std::nullopt);   // backslash is not a cookie byte
  // Names must match whole: a prefix of an existing cookie name yields nullopt.
  EXPECT_EQ(r.cookie("webmail"), std::nullopt);
  EXPECT_EQ(r.cookie("missing"), std::nullopt);
  Request empty;
  EXPECT_EQ(empty.cookie("x"), std::nullopt);
}

TEST(Request, BasicAuth) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"Basic dXNlckBleGFtcGxlLmNvbTpwYTpzcw==", {{"user@example.com", "pa:ss"}}},
      {"basic dTpw", {{"u", "p"}}},
      {"Basic Og==", {{"", ""}}},
      {"Basic dXNlcg==", std::nullopt},   // no colon
      {"Basic !!!!", std::nullopt},
      {"Basic dTpw=", std::nullopt},      // wrong length
      {"Bearer dTpw", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Request r;
    // An empty table entry means no Authorization header at all, not an empty one.
    if (*c.header) r.headers.add("Authorization", c.header);
    auto got = r.basicAuth();
    // Presence is asserted first, so want is dereferenced below only when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

TEST(PathEscaping, RoundTrip) {
  EXPECT_EQ(unescapePath("/a%20b/c+d"), "/a b/c+d");
  // unescapePath only decodes; "%2e%2E" turning into ".." is left for cleanPath to resolve.
  EXPECT_EQ(unescapePath("/%2e%2E/x"), "/../x");
  EXPECT_EQ(unescapePath("/bad%2"), std::nullopt);
  EXPECT_EQ(unescapePath("/bad%g1"), std::nullopt);
  EXPECT_EQ(escapePath("/a b/c+d/é?#"), "/a%20b/c+d/%C3%A9%3F%23");
  EXPECT_EQ(escapePath("/dav/"), "/dav/");
}

TEST(Request, RemoteIP) {
  Request r;
  r.remoteAddr = "127.0.0.1:5123";
  EXPECT_EQ(r.remoteIP(), "127.0.0.1");
  r.remoteAddr = "[::1]:80";
  EXPECT_EQ(r.remoteIP(), "::1");
}

}  // namespace
}  // namespace wm::http
