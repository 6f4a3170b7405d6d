/*
 * Tests the web client handler against a fixed ten-file tree, using a response recorder. call
 * builds a fresh handler for each request, splits the target into path and query, runs the handler
 * and returns the status, the sent headers and the body. The cases cover the start-page fallback,
 * content types and caching, the choice of gzip copy, Accept-Encoding weights, redirects,
 * conditional and range requests, multipart ranges, refusal of a tree without index.html, the tree
 * compiled into the program, type detection, inline script hashes and the page policy.
 */
#include "internal/webmail/webui/ui_handler.hpp"

#include "platform/http/recorder.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace wm::webmail {
namespace {

using namespace std::literals;

// This page holds no script element, so its policy allows scripts only from 'self', and its size
// is the Content-Length the start-page test expects.
constexpr std::string_view kIndex = "<!doctype html><title>t</title><div id=\"app\"></div>\n";
// All range cases are computed against this size: "bytes=-3" becomes 17-19 and "bytes=20-"
// overlaps nothing.
constexpr std::string_view kBundle = "0123456789abcdefghij";  // 20 bytes
// Only the leading bytes are a gzip signature. The handler never decompresses anything, so the
// rest only needs to differ from kBundle.
constexpr std::string_view kBundleGz = "\x1f\x8b\x08 the bundle, compressed";
constexpr std::int64_t kMod = 1700000000;                   // Tue, 14 Nov 2023 22:13:20 GMT
// Must be exactly how kMod is formatted, since Last-Modified is compared to it as a string.
constexpr std::string_view kModDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// Each entry holds a path, data, modTime and etag. The .js bundle has a .gz copy and the .css does
// not. "LICENSE" and "blob" have no extension, so their types are sniffed.
const EmbeddedFile kFiles[] = {
    {"index.html", kIndex, kMod, "\"idx\""},
    {"assets/index-Ab12.js", kBundle, kMod, "\"js1\""},
    {"assets/index-Ab12.css", "body{}", kMod, "\"css1\""},
    {"assets/index-Ab12.js.gz", kBundleGz, kMod, "\"js1gz\""},
    {"sw.js", "self.x=1", kMod, "\"sw\""},
    {"manifest.webmanifest", "{}", kMod, "\"man\""},
    {"kestrune.svg", "<svg/>", kMod, "\"svg\""},
    {"fonts/space-grotesk-400.woff2", std::string_view("wOF2\0\1", 6), kMod, "\"f4\""},
    {"LICENSE", "plain words\n", kMod, "\"lic\""},
    {"blob", std::string_view("\x01\x02\x03", 3), kMod, "\"blob\""},
};

struct Answer {
  int status;
  http::Headers headers;
  std::string body;
};

// A new handler is built for every call, so no state carries over between cases. target stays
// whole, while path takes only the part before '?'.
Answer call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> hdrs = {}) {
  auto h = uiHandler(kFiles);
  EXPECT_TRUE(h);
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  for (auto& [k, v] : hdrs) r.headers.add(k, v);
  http::ResponseRecorder w;
  http::runHandler(*h, r, w);
  return {w.code(), w.sentHeader(), w.body};
}

TEST(UiHandler, StartPageAtRootAndEveryPathNamingNoFile) {
  // The trailing-slash forms "/api/", "/assets/" and "/fonts/" are neither files nor directory
  // keys, "/index.htm" is not a file, and the query in "/inbox?x=1" is stripped before lookup.
  for (const char* path : {"/", "/some/client/route", "/api/unknown", "/api/", "/assets/", "/fonts/",
                           "/assets/missing.js", "/sw.js/", "/index.htm", "/inbox?x=1"}) {
    // The start page ignores the method, so POST and DELETE get it too.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto a = call(method, path);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, kIndex);
      // Exactly these headers: nothing else is added to the start page.
      std::vector<http::Headers::Field> want = {{"Content-Type", "text/html; charset=utf-8"},
                                                {"Cache-Control", "no-cache"},
                                                {"Content-Security-Policy", pagePolicy(kIndex)},
                                                {"X-Frame-Options", "DENY"},
                                                {"Content-Length", std::to_string(kIndex.size())}};
      // The comparison covers order as well: the three fields set by serveStartPage come first,
      // followed by Content-Length.
      EXPECT_EQ(a.headers.fields(), want);
    }
  }
}

TEST(UiHandler, FilesWithContentTypesAndCacheRules) {
  struct Case {
    const char* path;
    const char* type;
    bool immutable;
  };
  // The last two rows have no known extension and rely on sniffing: printable text becomes
  // text/plain, and the bytes 1 to 3 become octet-stream.
  const Case cases[] = {
      {"/assets/index-Ab12.js", "text/javascript; charset=utf-8", true},
      {"/assets/index-Ab12.css", "text/css; charset=utf-8", true},
      {"/sw.js", "text/javascript; charset=utf-8", false},
      {"/manifest.webmanifest", "application/manifest+json", false},
      {"/kestrune.svg", "image/svg+xml", false},
      {"/fonts/space-grotesk-400.woff2", "font/woff2", false},
      {"/LICENSE", "text/plain; charset=utf-8", false},         // sniffed
      {"/blob", "application/octet-stream", false},             // sniffed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = call("GET", c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.get("Content-Type"), c.type);
    // Only paths under "assets/" get the immutable cache rule.
    EXPECT_EQ(a.headers.get("Cache-Control"), c.immutable ? "public, max-age=31536000, immutable" : "");
    EXPECT_EQ(a.headers.get("Last-Modified"), kModDate);
    EXPECT_EQ(a.headers.get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(a.headers.get("ETag").empty());
    // Each case's body is checked against the kFiles entry whose path matches.
    for (const auto& f : kFiles)
      if ("/" + std::string(f.path) == c.path) EXPECT_EQ(a.body, f.data);
  }
  // Any method gets the file.
  EXPECT_EQ(call("POST", "/sw.js").body, "self.x=1");
}

TEST(UiHandler, GzipCopySentToClientsThatAcceptIt) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* path;
    H headers;
    int status;
    std::string_view body;
    bool gzip;
    bool vary;
  };
  // "file's etag is another copy" gets the gzip copy with 200, because only the copy's etag is
  // compared. "copy's etag matches" gets a 304 with no Content-Encoding, because that header is
  // set after the precondition check. The css file has no copy, so it gets no Vary.
  const Case cases[] = {
      {"browser", "/assets/index-Ab12.js", {{"Accept-Encoding", "gzip, deflate, br, zstd"}}, 200, kBundleGz, true, true},
      {"no header", "/assets/index-Ab12.js", {}, 200, kBundle, false, true},
      {"other codings", "/assets/index-Ab12.js", {{"Accept-Encoding", "br, deflate"}}, 200, kBundle, false, true},
      {"gzip refused", "/assets/index-Ab12.js", {{"Accept-Encoding", "gzip;q=0, br"}}, 200, kBundle, false, true},
      {"range of the file", "/assets/index-Ab12.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}}, 206,
       "0123", false, true},
      {"copy's etag matches", "/assets/index-Ab12.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"js1gz\""}},
       304, "", false, true},
      {"file's etag is another copy", "/assets/index-Ab12.js",
       {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"js1\""}}, 200, kBundleGz, true, true},
      {"no copy built", "/assets/index-Ab12.css", {{"Accept-Encoding", "gzip"}}, 200, "body{}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("GET", c.path, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.get("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(a.headers.get("Vary"), c.vary ? "Accept-Encoding" : "");
    // Every answer here is under "assets/", including the 304, so each one carries the immutable
    // rule.
    EXPECT_EQ(a.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
    if (c.status == 200) {
      // The type of the file named, not of its copy.
      EXPECT_EQ(a.headers.get("Content-Type"), c.path == "/assets/index-Ab12.js"sv ? "text/javascript; charset=utf-8"
                                                                                     : "text/css; charset=utf-8");
      // The ETag names the bytes sent: the copy's etag for gzip, otherwise that of the file.
      EXPECT_EQ(a.headers.get("ETag"), c.gzip ? "\"js1gz\"" : c.vary ? "\"js1\"" : "\"css1\"");
    }
  }
}

TEST(UiHandler, AcceptEncodingWeights) {
  struct Case {
    const char* value;
    bool gzip;
  };
  // "*;q=0, gzip" accepts because gzip is named. "x-gzip" and "gzipped" must equal "gzip" exactly,
  // so they refuse. "Q=" counts as a weight because parameter names are lowercased.
  const Case cases[] = {
      {"gzip", true},           {"GZip", true},          {" deflate , gzip ", true}, {"gzip;q=0.5", true},
      {"gzip; q=1.000", true},  {"*", true},             {"br, *;q=0.1", true},      {"", false},
      {"identity", false},      {"br, deflate", false},  {"gzip;q=0", false},        {"gzip; Q=0.000", false},
      {"*;q=0", false},         {"gzip;q=0, *", false},  {"*, gzip;q=0", false},     {"x-gzip", false},
      {"gzipped", false},       {"*;q=0, gzip", true},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.value), c.gzip) << c.value;
}

TEST(UiHandler, RedirectsOfStartPageAndDirectories) {
  struct Case {
    const char* target;
    const char* location;
  };
  // The query survives the redirect unchanged, and directory targets gain a trailing slash.
  const Case cases[] = {
      {"/index.html", "/"},
      {"/index.html?lang=pl", "/?lang=pl"},
      {"/assets", "/assets/"},
      {"/fonts?a=b", "/fonts/?a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = call("GET", c.target);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.headers.get("Location"), c.location);
    // No cache rule appears: "/assets" becomes "assets", which lacks the "assets/" prefix, and the
    // redirect happens before the cache step anyway.
    EXPECT_EQ(a.headers.get("Cache-Control"), "");
  }
}

TEST(UiHandler, ConditionalRequests) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* method;
    H headers;
    int status;
  };
  // These statuses come from http::checkPreconditions. A matching If-None-Match on POST gives 412
  // rather than 304, a weak tag never satisfies If-Match, and If-None-Match is checked before the
  // date.
  const Case cases[] = {
      {"etag matches", "GET", {{"If-None-Match", "\"js1\""}}, 304},
      {"weak form matches", "GET", {{"If-None-Match", "W/\"js1\""}}, 304},
      {"one of a list", "GET", {{"If-None-Match", "\"old\", \"js1\""}}, 304},
      {"star", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"other etag", "GET", {{"If-None-Match", "\"old\""}}, 200},
      {"not modified since", "GET", {{"If-Modified-Since", std::string(kModDate)}}, 304},
      {"later date", "GET", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"rfc 850 date", "GET", {{"If-Modified-Since", "Wednesday, 15-Nov-23 00:00:00 GMT"}}, 304},
      {"asctime date", "GET", {{"If-Modified-Since", "Wed Nov 15 00:00:00 2023"}}, 304},
      {"modified since", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"bad date", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"etag wins over date", "GET",
       {{"If-None-Match", "\"old\""}, {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 200},
      {"write with matching etag", "POST", {{"If-None-Match", "\"js1\""}}, 412},
      {"if-match fails", "GET", {{"If-Match", "\"old\""}}, 412},
      {"if-match weak never matches", "GET", {{"If-Match", "W/\"js1\""}}, 412},
      {"if-match holds", "GET", {{"If-Match", "\"js1\""}}, 200},
      {"unmodified since earlier", "GET", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412},
      {"unmodified since later", "GET", {{"If-Unmodified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.method, "/assets/index-Ab12.js", c.headers);
    EXPECT_EQ(a.status, c.status);
    // A 304 has no body and no Content-Type or Content-Length, but keeps the ETag and the cache
    // rule set before the check.
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.headers.get("ETag"), "\"js1\"");
      EXPECT_FALSE(a.headers.has("Content-Type"));
      EXPECT_FALSE(a.headers.has("Content-Length"));
      EXPECT_EQ(a.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
    }
    if (c.status == 200) EXPECT_EQ(a.body, kBundle);
  }
  // The start page ignores conditions: always the whole page.
  auto a = call("GET", "/", {{"If-None-Match", "*"}, {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kIndex);
}

TEST(UiHandler, RangeRequests) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    H headers;
    int status;
    const char* contentRange;
    std::string body;
  };
  // The ends are clamped to the 20-byte file. A stale If-Range, or ranges whose total is more than
  // the file, return the whole bundle with 200 and no Content-Range.
  const Case cases[] = {
      {"first bytes", {{"Range", "bytes=0-3"}}, 206, "bytes 0-3/20", "0123"},
      {"open end", {{"Range", "bytes=15-"}}, 206, "bytes 15-19/20", "fghij"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "bytes 17-19/20", "hij"},
      {"end past the file", {{"Range", "bytes=18-99"}}, 206, "bytes 18-19/20", "ij"},
      {"suffix longer than file", {{"Range", "bytes=-99"}}, 206, "bytes 0-19/20", std::string(kBundle)},
      {"no overlap", {{"Range", "bytes=20-"}}, 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"malformed", {{"Range", "bytes=a-b"}}, 416, "bytes */20", "invalid range\n"},
      {"reversed", {{"Range", "bytes=5-2"}}, 416, "bytes */20", "invalid range\n"},
      {"other unit", {{"Range", "items=0-1"}}, 416, "bytes */20", "invalid range\n"},
      {"if-range etag holds", {{"Range", "bytes=0-1"}, {"If-Range", "\"js1\""}}, 206, "bytes 0-1/20", "01"},
      {"if-range date holds", {{"Range", "bytes=0-1"}, {"If-Range", std::string(kModDate)}}, 206,
       "bytes 0-1/20", "01"},
      {"if-range stale etag", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "", std::string(kBundle)},
      {"if-range stale date", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200,
       "", std::string(kBundle)},
      {"more than the file", {{"Range", "bytes=0-15,5-19"}}, 200, "", std::string(kBundle)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("GET", "/assets/index-Ab12.js", c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.get("Content-Range"), c.contentRange);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(UiHandler, SeveralRangesAnswerMultipart) {
  // The two ranges total 2 + 3 = 5 bytes, within 20, so they come back as two parts: "01" and
  // "abc".
  auto a = call("GET", "/assets/index-Ab12.js", {{"Range", "bytes=0-1, 10-12"}});
  ASSERT_EQ(a.status, 206);
  std::string_view type = a.headers.get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is random, so it is read back from the Content-Type before the expected body is
  // built.
  std::string boundary(type.substr(type.find('=') + 1));
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n01\r\n"
                     "--" + boundary +
                     "\r\nContent-Range: bytes 10-12/20\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n"
                     "abc\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(a.body, want);
}

TEST(UiHandler, RefusesTreeWithoutStartPage) {
  // The only index.html is nested, which does not count as the start page. An empty tree fails the
  // same way.
  const EmbeddedFile noIndex[] = {{"sw.js", "x", 0, "\"a\""}, {"assets/index.html", "x", 0, "\"b\""}};
  auto h = uiHandler(noIndex);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text, "the embedded web client has no index.html");
  EXPECT_FALSE(uiHandler({}));
}

TEST(UiHandler, CompiledTreeHasStartPageAndServesIt) {
  // This runs against the tree actually compiled into the program: "/mail/inbox" names no file and
  // must get the start page.
  auto files = embeddedFiles();
  auto h = uiHandler(files);
  ASSERT_TRUE(h) << h.error().text;
  http::Request r;
  r.method = "GET";
  r.path = r.target = "/mail/inbox";
  http::ResponseRecorder w;
  http::runHandler(*h, r, w);
  EXPECT_EQ(w.code(), 200);
  EXPECT_NE(w.body.find("<div id=\"app\">"), std::string::npos) << w.body;
  std::set<std::string_view> paths;
  for (const auto& f : files) paths.insert(f.path);
  for (const auto& f : files) {
    EXPECT_FALSE(f.path.starts_with("/")) << f.path;
    // Every path must be relative and every etag quoted, which the header and lookup code assume.
    EXPECT_TRUE(f.etag.starts_with("\"") && f.etag.ends_with("\"")) << f.etag;
    // A gzip copy stands beside its file and is gzip.
    if (f.path.ends_with(".gz")) {
      // Each copy's name, minus ".gz", must name a file in the tree.
      EXPECT_TRUE(paths.contains(f.path.substr(0, f.path.size() - 3))) << f.path;
      EXPECT_TRUE(f.data.starts_with("\x1f\x8b\x08")) << f.path;
    }
  }
}

TEST(ContentTypes, ByExtensionAndBySniffing) {
  // Extensions match without regard to case, and a dot inside a directory name is ignored.
  EXPECT_EQ(contentTypeByExtension("a/B.WOFF2"), "font/woff2");
  EXPECT_EQ(contentTypeByExtension("x.Html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension("dir.js/noext"), "");
  EXPECT_EQ(contentTypeByExtension("archive.tar.unknown"), "");
  struct Case {
    std::string_view data;
    std::string_view type;
  };
  // "<bx" is plain text because the character after "<B" is neither a space nor '>'. Leading
  // whitespace is skipped before the DOCTYPE check, and empty data is plain text.
  const Case cases[] = {
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<bx", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"%PDF-1.7", "application/pdf"},
      {"wOF2....", "font/woff2"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"a\0b"sv, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << c.data;
}


// Hashes computed independently (openssl dgst -sha256 -binary | base64).
TEST(UiHandler, InlineScriptHashesNameOnlyInlineScripts) {
  struct Case {
    std::string_view page;
    std::vector<std::string> hashes;
  };
  // In the second page, the uppercase SCRIPT is found through the lowercased copy but hashed in
  // its original case, and "<script\n>" counts as a tag. The tab-separated src is external, while
  // the data-src script is inline and shares the first page's hash.
  const Case cases[] = {
      {"<html><script>var a=1;</script></html>", {"sha256-gaaMFNHZyRta8zB2VHkWLMP4tMxJ+d8v3dTW7nw2r6M="}},
      {"<head><SCRIPT type=\"text/javascript\">\n      try { x(); } catch (e) {}\n    </SCRIPT>"
       "<script type=\"module\" src=\"/assets/a.js\"></script><script\n>b()</script>",
       {"sha256-ANQaqSzQproMWMQdt6S5maNSqv+Q8L4LBYsQr8zpVUQ=", "sha256-cf242PFc/kb7xD0Qzhsmd9vvRkc+cWFmbi+k+YvtdKc="}},
      {"<script\tsrc = \"/x.js\"></script><script data-src=\"y\">var a=1;</script>",
       {"sha256-gaaMFNHZyRta8zB2VHkWLMP4tMxJ+d8v3dTW7nw2r6M="}},
      {"<p>no scripts</p>", {}},
      {"<script>unclosed", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inlineScriptHashes(c.page), c.hashes) << c.page;
}

TEST(UiHandler, AppPagesForbidFramingAndForeignScripts) {
  // A single inline script must appear as a quoted hash source right after 'self'.
  const std::string policy = pagePolicy("<script>var a=1;</script>");
  EXPECT_NE(policy.find("script-src 'self' 'sha256-gaaMFNHZyRta8zB2VHkWLMP4tMxJ+d8v3dTW7nw2r6M=';"), std::string::npos)
      << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
  // Eval is never permitted.
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
  EXPECT_NE(policy.find("worker-src 'self' blob:;"), std::string::npos) << policy;
  for (const char* path : {"/", "/inbox", "/api/unknown"}) {
    SCOPED_TRACE(path);
    auto a = call("GET", path);
    EXPECT_EQ(a.headers.get("Content-Security-Policy"), pagePolicy(kIndex));
    EXPECT_EQ(a.headers.get("X-Frame-Options"), "DENY");
  }
  // The index of the test tree has no inline script: nothing but 'self'.
  EXPECT_NE(pagePolicy(kIndex).find("script-src 'self';"), std::string::npos);
  // A script file is not an .html page, so it gets neither the framing header nor the page policy.
  auto asset = call("GET", "/assets/index-Ab12.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.headers.get("X-Frame-Options"), "");
}

}  // namespace
}  // namespace wm::webmail
