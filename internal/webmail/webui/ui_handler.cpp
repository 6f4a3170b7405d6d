/*
 * Serves an embedded web client from an in-memory file tree. uiHandler indexes the files by path,
 * records every directory prefix, requires a root index.html, and builds the start page's
 * Content-Security-Policy once by hashing its inline scripts. The handler it returns shares that
 * immutable Tree through a shared_ptr and passes each request to serveUI, which chooses between
 * the start page, a redirect and a file. serveFile answers conditional and range requests for one
 * file and may send the file's gzip copy, while the content type still comes from the name that
 * was requested. The helpers parse Accept-Encoding, map extensions to content types and sniff
 * types from leading bytes.
 */
#include "internal/webmail/webui/ui_handler.hpp"

#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/conditional.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wm::webmail {
namespace {

// ---- the tree ---------------------------------------------------------------

struct Tree {
  // Keyed by path without a leading slash; the values point into the caller's span. The
  // transparent comparator lets find take a string_view without building a string.
  std::map<std::string, const EmbeddedFile*, std::less<>> files;
  // Each prefix of a path that ends just before a '/', so "a/b/c" adds "a" and "a/b". A request
  // naming one of these without a trailing slash is redirected to the form with the slash.
  std::set<std::string, std::less<>> dirs;
  // Set by uiHandler before the handler is returned, so it is non-null whenever serveUI runs.
  const EmbeddedFile* index = nullptr;
  // The policy of the app's pages, with the start page's inline scripts
  // allowed by their hashes.
  std::string policy;
};

// Every app page: no framing, scripts only from this origin or named by
// hash. Styles may be inline (components and the mail frame use style
// attributes); images may be data: (inline parts of messages) or blob:;
// workers may be blob: (the sign-in captcha's worker is built into the
// bundle and started from a blob made by the bundle's own script).
void setPagePolicy(const Tree& t, http::ResponseWriter& w) {
  // The start page and any .html or .htm file in the tree get this same policy string.
  w.setHeader("Content-Security-Policy", t.policy);
  w.setHeader("X-Frame-Options", "DENY");
}

// The raw query is appended after the path has been escaped, so the query is never escaped. For
// example, path "/fonts/" with query "a=b" gives "/fonts/?a=b".
std::string withQuery(std::string location, const http::Request& r) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  return location;
}

// Sent whole with status 200 for any method, ignoring conditional and Range headers. No ETag or
// Last-Modified is set, so this page never answers 304.
awaitable<void> serveStartPage(const Tree& t, http::ResponseWriter& w) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Cache-Control", "no-cache");
  setPagePolicy(t, w);
  co_await w.send(200, t.index->data);
}

// f: the bytes sent; named: the file the request named, whose name gives
// the content type (f itself, or its gzip copy sent with Content-Encoding).
awaitable<void> serveFile(const http::Request& r, http::ResponseWriter& w, const EmbeddedFile& f,
                          const EmbeddedFile& named) {
  // Validators are set before the precondition check so that a 304 still carries them. A modTime
  // of zero or less omits Last-Modified, and an empty etag omits ETag.
  auto& h = w.header();
  if (f.modTime > 0) h.set("Last-Modified", http::formatHttpDate(f.modTime));
  if (!f.etag.empty()) h.set("ETag", f.etag);

  // The checks use f's etag and modTime, which belong to the bytes actually sent. When the gzip
  // copy goes out, only the copy's own ETag produces a 304.
  switch (http::checkPreconditions(r, f.etag, f.modTime)) {
    case http::Precondition::notModified:
      // A 304 that carries an ETag drops Last-Modified. Content-Type and Content-Encoding are set
      // only after this switch, so a 304 has neither.
      if (h.has("ETag")) h.del("Last-Modified");
      w.writeHeader(304);
      co_return;
    case http::Precondition::failed:
      co_await w.send(412, {});
      co_return;
    case http::Precondition::proceed:
      break;
  }

  // The type comes from the named file, so a gzip copy of a .js file is still sent as JavaScript.
  std::string_view type = contentTypeByExtension(named.path);
  if (type.empty()) type = sniffContentType(named.data);
  h.set("Content-Type", type);
  // The copy is recognised by address: it is gzip only when the bytes sent are not the named file
  // itself.
  if (&f != &named) h.set("Content-Encoding", "gzip");
  h.set("Accept-Ranges", "bytes");

  const std::uint64_t size = f.data.size();
  auto rangeHeader = r.header("Range");
  // The whole file goes out with 200 when there is no Range header, when the method is not GET or
  // HEAD, or when rangeApplies says If-Range no longer holds (for example, a stale etag or date).
  if (rangeHeader.empty() || !(r.method == "GET" || r.method == "HEAD") ||
      !http::rangeApplies(r, f.etag, f.modTime)) {
    co_await w.send(200, f.data);
    co_return;
  }
  // Going by the tests, a malformed value or a unit other than bytes yields no result, while
  // "bytes=20-" on 20 bytes yields an empty list that overlaps nothing. Both cases answer 416.
  auto ranges = http::parseRange(rangeHeader, size);
  if (!ranges || ranges->empty()) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    co_await http::error(w, ranges ? "invalid range: failed to overlap" : "invalid range", 416);
    co_return;
  }
  // For example, "bytes=0-15,5-19" on 20 bytes totals 16 + 15 = 31, which is more than 20, so the
  // whole file is sent with 200.
  std::uint64_t total = 0;
  for (const auto& br : *ranges) total += br.length;
  if (total > size) {  // overlapping ranges that ask for more than the file: send it whole
    co_await w.send(200, f.data);
    co_return;
  }
  // For example, "bytes=-3" on 20 bytes gives start 17 and length 3, so the header is "bytes
  // 17-19/20" and the body is the last three bytes.
  if (ranges->size() == 1) {
    const auto& br = ranges->front();
    h.set("Content-Range", http::contentRange(br, size));
    co_await w.send(206, f.data.substr(br.start, br.length));
    co_return;
  }
  // A fresh random boundary is made for each response. The multipart type replaces the file's
  // type, which then appears in each part instead.
  std::string boundary = random::hex(16);
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  co_await w.send(206, http::byteRangesBody(f.data, *ranges, type, boundary));
}

// The shared_ptr is taken by value, which keeps the tree alive for the whole coroutine. Only one
// leading slash is stripped.
awaitable<void> serveUI(std::shared_ptr<const Tree> t, http::Request& r, http::ResponseWriter& w) {
  std::string_view p = r.path;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.empty()) {
    co_await serveStartPage(*t, w);
    co_return;
  }
  // The match must be exact, so "sw.js/" finds no file and no directory and falls through to the
  // start page.
  auto it = t->files.find(p);
  if (it == t->files.end()) {
    // A directory named without a trailing slash gets a 301 to the form with the slash. "/assets/"
    // itself becomes "assets/", which is in neither set, so it gets the start page.
    if (t->dirs.contains(p)) {
      co_await http::redirect(r, w, withQuery(http::escapePath("/" + std::string(p) + "/"), r), 301);
    } else {
      co_await serveStartPage(*t, w);
    }
    co_return;
  }
  // The start page has one address: the directory that holds it.
  if (p == "index.html" || p.ends_with("/index.html")) {
    std::string dir = "/" + std::string(p.substr(0, p.size() - std::string_view("index.html").size()));
    co_await http::redirect(r, w, withQuery(http::escapePath(dir), r), 301);
    co_return;
  }
  // Bundle names carry a content hash: they never change under one name.
  if (p.starts_with("assets/")) w.setHeader("Cache-Control", "public, max-age=31536000, immutable");
  if (p.ends_with(".html") || p.ends_with(".htm")) setPagePolicy(*t, w);
  const EmbeddedFile& named = *it->second;
  // A file built with a gzip copy beside it ("<name>.gz") goes compressed
  // to a client that accepts gzip; a range request gets ranges of the file
  // itself.
  auto gz = t->files.find(std::string(p) + ".gz");
  if (gz != t->files.end()) {
    w.setHeader("Vary", "Accept-Encoding");
    // Range requests skip the copy so that byte offsets refer to the uncompressed file.
    if (r.header("Range").empty() && acceptsGzip(r.header("Accept-Encoding"))) {
      co_await serveFile(r, w, *gz->second, named);
      co_return;
    }
  }
  co_await serveFile(r, w, named, named);
}

}  // namespace

// Items are separated by commas. A later "gzip" item overrides an earlier one. "*" decides only
// when gzip is never named, so "*;q=0, gzip" accepts and "gzip;q=0, *" refuses. An empty value
// accepts nothing.
bool acceptsGzip(std::string_view acceptEncoding) {
  bool gzip = false;
  bool star = false;
  bool gzipListed = false;
  for (std::string_view rest = acceptEncoding; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    size_t semi = item.find(';');
    const std::string coding = lowerASCII(trim(item.substr(0, semi)));
    // Weight: "q=0", "q=0.0", "q=0.00" and "q=0.000" refuse; anything else accepts.
    bool refused = false;
    for (std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
         !params.empty();) {
      size_t next = params.find(';');
      std::string_view param = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      size_t eq = param.find('=');
      if (eq == std::string_view::npos || lowerASCII(trim(param.substr(0, eq))) != "q") continue;
      std::string_view q = trim(param.substr(eq + 1));
      // A value made only of '0' and '.' refuses, so "q=0.5" accepts and an empty value accepts.
      // When an item has several q parameters, the last one wins.
      refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
    }
    if (coding == "gzip") {
      gzipListed = true;
      gzip = !refused;
    } else if (coding == "*") {
      star = !refused;
    }
  }
  return gzipListed ? gzip : star;
}

std::string_view contentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Only the last path segment is considered, so a dot in a directory name does not count:
  // "dir.js/noext" has no extension.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Only the last extension is looked at, lowercased together with its dot. ".WOFF2" matches,
  // while "x.js.gz" yields ".gz", which is not in the table, so its type is sniffed.
  const std::string ext = lowerASCII(base.substr(dot));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return {};
}

std::string_view sniffContentType(std::string_view data) {
  // At most the first 512 bytes are examined; empty data falls through to text/plain.
  std::string_view head = data.substr(0, std::min<size_t>(data.size(), 512));
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Magic kBinary[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"%PDF-", "application/pdf"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00\x61\x73\x6d", 4), "application/wasm"},
  };
  // Binary signatures are checked first, in table order, against the raw bytes before any
  // whitespace is skipped.
  for (const auto& m : kBinary)
    if (head.starts_with(m.prefix)) return m.type;
  // "WEBP" must sit at bytes 8 to 11, after the RIFF prefix and the four bytes that follow it.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";

  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f'))
    text.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                               "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                               "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // Tags match without regard to case and must be followed by a space or '>', so "<bx" is not
  // "<B". "<!--" needs nothing after it.
  for (auto tag : kHTML) {
    if (!istartsWith(text, tag)) continue;
    if (tag == "<!--") return "text/html; charset=utf-8";
    if (text.size() > tag.size() && (text[tag.size()] == ' ' || text[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, these two prefixes are case-sensitive.
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (text.starts_with("<svg")) return "image/svg+xml";
  // Any control byte except tab, LF, FF, CR and 0x1b makes the data binary.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::vector<std::string> inlineScriptHashes(std::string_view page) {
  std::vector<std::string> out;
  // Offsets found in the lowercased copy are used to slice the original page, which relies on
  // lowering keeping every byte in place. Hashes are therefore taken over the script text in its
  // original case.
  std::string lower = lowerASCII(page);
  size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    // An unterminated tag or a missing "</script" ends the scan, and later scripts are not hashed:
    // "<script>unclosed" yields nothing.
    size_t tagEnd = lower.find('>', at);
    if (tagEnd == std::string::npos) break;
    std::string_view tag = std::string_view(lower).substr(at, tagEnd - at);
    size_t close = lower.find("</script", tagEnd);
    if (close == std::string::npos) break;
    bool external = false;
    // A script counts as external when "src" follows whitespace and is followed, after optional
    // whitespace, by '='. So "\tsrc =" is external, while "data-src" follows a '-' and stays
    // inline.
    for (size_t i = tag.find("src"); i != std::string_view::npos; i = tag.find("src", i + 1)) {
      char before = tag[i - 1];  // the tag starts with "<script", so i > 0
      size_t after = tag.find_first_not_of(" \t\r\n", i + 3);
      if ((before == ' ' || before == '\t' || before == '\r' || before == '\n') && after != std::string_view::npos &&
          tag[after] == '=')
        external = true;
    }
    if (!external) {
      // The body is the exact text between the tag's '>' and "</script", newlines included.
      std::string_view body = page.substr(tagEnd + 1, close - tagEnd - 1);
      out.push_back("sha256-" + crypto::base64Encode(crypto::sha256(body)));
    }
    // The search resumes past this script's closing tag.
    at = close + 1;
  }
  return out;
}

std::string pagePolicy(std::string_view page) {
  std::string scripts = "script-src 'self'";
  // Each inline script adds one quoted hash source, in page order.
  for (const auto& h : inlineScriptHashes(page)) scripts += " '" + h + "'";
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'none'";
}

Result<http::Handler> uiHandler(std::span<const EmbeddedFile> files) {
  auto t = std::make_shared<Tree>();
  for (const auto& f : files) {
    // If a path appears twice, emplace keeps the first entry.
    t->files.emplace(std::string(f.path), &f);
    for (size_t slash = f.path.find('/'); slash != std::string_view::npos;
         slash = f.path.find('/', slash + 1))
      t->dirs.emplace(f.path.substr(0, slash));
  }
  // Only the root index.html counts: a tree holding only "assets/index.html" is refused.
  auto idx = t->files.find("index.html");
  if (idx == t->files.end()) return makeError("the embedded web client has no index.html");
  t->index = idx->second;
  t->policy = pagePolicy(t->index->data);
  // The tree becomes const, and the lambda captures it by value, so every copy of the handler
  // shares the one tree.
  std::shared_ptr<const Tree> tree = std::move(t);
  return http::Handler([tree](http::Request& r, http::ResponseWriter& w) { return serveUI(tree, r, w); });
}

}  // namespace wm::webmail
