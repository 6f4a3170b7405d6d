/*
 * Tests for path cleaning and the route table. A fixture registers exact and subtree patterns with
 * differing body limits, and tables check which pattern, redirect or limit route() picks. serve()
 * is run end to end against a ResponseRecorder through runHandler, and a death test checks that a
 * duplicate registration ends the process.
 */
#include "platform/http/mux.hpp"

#include "platform/http/recorder.hpp"

#include <gtest/gtest.h>

namespace wm::http {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../../../c", "/c"},
      {"/a/", "/a/"},          // trailing slash kept
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/.hidden/..x/...", "/.hidden/..x/..."},
      {"a/b", "/a/b"},
      {"/api/messages", "/api/messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

Handler named(std::string name) {
  return [name](Request&, ResponseWriter& w) -> awaitable<void> { co_await w.send(200, name); };
}

struct MuxFixture : ::testing::Test {
  MuxFixture() {
    mux.handle("/healthz", named("health"));
    mux.handle("/api/login", named("login"));
    mux.handle("/api/login/2fa", named("login2fa"));
    // 25u << 20 is 26214400 bytes, 25 times the 1 MiB default.
    mux.handle("/dav/", named("dav"), 25u << 20);
    // A longer subtree inside "/dav/" with the default limit, so the tests can tell which of the
    // two matched.
    mux.handle("/dav/addressbooks/", named("books"));
    mux.handle("/api/send", named("send"), 25u << 20);
  }
  Mux mux;
};

TEST_F(MuxFixture, MatchesExactSubtreeAndNothingElse) {
  struct Case {
    const char* path;
    const char* pattern;  // "" = not found
  };
  const Case cases[] = {
      {"/healthz", "/healthz"},
      {"/healthz/", ""},          // exact patterns do not match below themselves
      {"/healthzz", ""},
      {"/api/login", "/api/login"},
      {"/api/login/2fa", "/api/login/2fa"},
      {"/api/login/other", ""},
      {"/dav/", "/dav/"},
      {"/dav/x/y.vcf", "/dav/"},
      {"/dav/addressbooks/", "/dav/addressbooks/"},   // longest subtree wins
      {"/dav/addressbooks/default/a.vcf", "/dav/addressbooks/"},
      {"/dav/addressbooksX", "/dav/"},
      {"/api/nonexistent", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty raw query; none of these paths is unclean or a bare subtree root, so none of them
    // may redirect.
    auto r = mux.route(c.path, "");
    EXPECT_EQ(r.redirect, "");
    EXPECT_EQ(r.pattern, c.pattern);
    // Even not-found routes carry a handler: the Mux's own 404 handler.
    EXPECT_NE(r.handler, nullptr);
  }
}

TEST_F(MuxFixture, Redirects) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  const Case cases[] = {
      {"//healthz", "", "/healthz"},
      {"/api/./login", "", "/api/login"},
      {"/api/x/../login", "a=1&b=%20", "/api/login?a=1&b=%20"},   // query kept as sent
      {"/..", "", "/"},
      {"/dav", "", "/dav/"},                 // subtree root without its slash
      {"/dav", "x=1", "/dav/?x=1"},
      {"//dav", "", "/dav/"},
      {"/dav/addressbooks", "", "/dav/addressbooks/"},
      {"/dav//a/", "", "/dav/a/"},
      {"/a b/../c d", "", "/c%20d"},         // Location is escaped again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = mux.route(c.path, c.query);
    EXPECT_EQ(r.redirect, c.location);
    // Redirect routes leave handler null; run() does not call it then.
    EXPECT_EQ(r.handler, nullptr);
  }
  // No redirect to a subtree that does not exist, none for a clean path.
  EXPECT_EQ(mux.route("/api", "").redirect, "");
  EXPECT_EQ(mux.route("/healthz", "x=1").redirect, "");
}

TEST_F(MuxFixture, BodyLimitPerRoute) {
  EXPECT_EQ(mux.route("/api/send", "").bodyLimit, 25u << 20);
  EXPECT_EQ(mux.route("/dav/x", "").bodyLimit, 25u << 20);
  // "/dav/addressbooks/x" matches the longer subtree, which was registered with the default limit,
  // not the 25 MiB of "/dav/".
  EXPECT_EQ(mux.route("/dav/addressbooks/x", "").bodyLimit, kDefaultBodyLimit);
  EXPECT_EQ(mux.route("/api/login", "").bodyLimit, kDefaultBodyLimit);
  // An unknown path gets the not-found route, whose limit is kDefaultBodyLimit.
  EXPECT_EQ(mux.route("/unknown", "").bodyLimit, kDefaultBodyLimit);
  EXPECT_EQ(kDefaultBodyLimit, 1u << 20);
}

Request makeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  // serve() routes on path and rawQuery alone; target is built from them in request-target form.
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

TEST_F(MuxFixture, ServeRunsHandlerOrAnswers404) {
  {
    // POST reaches the login handler because patterns carry no method.
    auto r = makeRequest("POST", "/api/login");
    ResponseRecorder w;
    runHandler([&](Request& q, ResponseWriter& rw) { return mux.serve(q, rw); }, r, w);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body, "login");
  }
  {
    auto r = makeRequest("GET", "/api/nonexistent");
    ResponseRecorder w;
    runHandler([&](Request& q, ResponseWriter& rw) { return mux.serve(q, rw); }, r, w);
    EXPECT_EQ(w.code(), 404);
    // The error helper appends a newline to the text.
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.sentHeader().get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(MuxFixture, ServeRedirectAnswer) {
  auto r = makeRequest("GET", "/dav", "a=1");
  ResponseRecorder w;
  runHandler([&](Request& q, ResponseWriter& rw) { return mux.serve(q, rw); }, r, w);
  EXPECT_EQ(w.code(), 301);
  EXPECT_EQ(w.sentHeader().get("Location"), "/dav/?a=1");
  EXPECT_EQ(w.body, "<a href=\"/dav/?a=1\">Moved Permanently</a>.\n\n");

  // The redirect helper writes the short HTML body only for GET and HEAD, so a PROPFIND redirect
  // has an empty body.
  auto p = makeRequest("PROPFIND", "/dav");
  ResponseRecorder w2;
  runHandler([&](Request& q, ResponseWriter& rw) { return mux.serve(q, rw); }, p, w2);
  EXPECT_EQ(w2.code(), 301);
  EXPECT_EQ(w2.sentHeader().get("Location"), "/dav/");
  EXPECT_EQ(w2.body, "");
}

TEST(Mux, RootPatternIsTheFallback) {
  Mux mux;
  mux.handle("/api/me", named("me"));
  mux.handle("/", named("ui"));
  EXPECT_EQ(mux.route("/api/me", "").pattern, "/api/me");
  EXPECT_EQ(mux.route("/api/nonexistent", "").pattern, "/");
  EXPECT_EQ(mux.route("/inbox/42", "").pattern, "/");
  EXPECT_EQ(mux.route("/", "").pattern, "/");
  // "/api/me/" ends in a slash, so it is neither redirected nor an exact match for "/api/me"; the
  // "/" subtree takes it.
  EXPECT_EQ(mux.route("/api/me/", "").pattern, "/");
}

TEST(MuxDeathTest, DuplicatePatternEndsProcess) {
  // log::fatalf ends the process with exit code 1, and the second handle() for the same pattern
  // must reach it.
  EXPECT_EXIT(
      {
        Mux mux;
        mux.handle("/a", named("1"));
        mux.handle("/a", named("2"));
      },
      ::testing::ExitedWithCode(1), "multiple registrations for /a");
}

}  // namespace
}  // namespace wm::http
