#include "internal/webmail/webui/ui_handler.hpp"

#include "internal/base/random.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wm::webmail {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lowerAscii(s[i]) != lowerAscii(prefix[i])) return false;
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- HTTP dates -----------------------------------------------------------

std::string httpDate(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The three date forms HTTP/1.1 recipients accept: IMF-fixdate, the obsolete
// RFC 850 form and asctime().
std::optional<std::int64_t> parseHttpDate(std::string_view v) {
  std::string s(trimSpace(v));
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), fmt, &tm);
    if (end && *end == '\0') return static_cast<std::int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

// ---- entity tags ----------------------------------------------------------

// Splits an If-Match / If-None-Match value into its tags ("*" stays "*").
std::vector<std::string_view> etagList(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    v = trimSpace(v);
    while (!v.empty() && v.front() == ',') v = trimSpace(v.substr(1));
    if (v.empty()) break;
    if (v.front() == '*') {
      out.push_back(v.substr(0, 1));
      v.remove_prefix(1);
      continue;
    }
    size_t start = 0;
    if (v.starts_with("W/")) start = 2;
    if (v.size() <= start || v[start] != '"') break;  // malformed: stop reading
    size_t close = v.find('"', start + 1);
    if (close == std::string_view::npos) break;
    out.push_back(v.substr(0, close + 1));
    v.remove_prefix(close + 1);
  }
  return out;
}

bool isWeak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view opaque(std::string_view tag) { return isWeak(tag) ? tag.substr(2) : tag; }

bool matchesStrong(std::string_view header, std::string_view etag) {
  for (auto t : etagList(header))
    if (t == "*" || (!isWeak(t) && t == etag)) return true;
  return false;
}

bool matchesWeak(std::string_view header, std::string_view etag) {
  for (auto t : etagList(header))
    if (t == "*" || opaque(t) == opaque(etag)) return true;
  return false;
}

// ---- ranges ---------------------------------------------------------------

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

// Parses "bytes=a-b, c-, -n" against a file of the given size. nullopt when
// the header is malformed; an empty list when no range overlaps the file.
std::optional<std::vector<ByteRange>> parseRange(std::string_view v, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  std::vector<ByteRange> out;
  bool any = false;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view part = trimSpace(v.substr(0, comma));
    v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    if (part.empty()) continue;
    any = true;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trimSpace(part.substr(0, dash)), b = trimSpace(part.substr(dash + 1));
    if (a.empty()) {  // suffix: the last n bytes
      auto n = number(b);
      if (!n) return std::nullopt;
      if (*n == 0) continue;
      std::uint64_t len = std::min(*n, size);
      if (len == 0) continue;
      out.push_back({size - len, len});
      continue;
    }
    auto first = number(a);
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = number(b);
      if (!l || *l < *first) return std::nullopt;
      last = std::min(*l, last);
    }
    if (*first >= size) continue;  // does not overlap
    out.push_back({*first, last - *first + 1});
  }
  if (!any) return std::nullopt;
  return out;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// ---- the tree ---------------------------------------------------------------

struct Tree {
  std::map<std::string, const EmbeddedFile*, std::less<>> files;
  std::set<std::string, std::less<>> dirs;
  const EmbeddedFile* index = nullptr;
};

std::string withQuery(std::string location, const http::Request& r) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  return location;
}

awaitable<void> serveStartPage(const Tree& t, http::ResponseWriter& w) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Cache-Control", "no-cache");
  co_await w.send(200, t.index->data);
}

enum class Precondition { proceed, notModified, failed };

Precondition checkPreconditions(const http::Request& r, const EmbeddedFile& f) {
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (auto im = r.header("If-Match"); !im.empty()) {
    if (!matchesStrong(im, f.etag)) return Precondition::failed;
  } else if (auto ius = r.header("If-Unmodified-Since"); !ius.empty() && f.modTime > 0) {
    if (auto t = parseHttpDate(ius); t && f.modTime > *t) return Precondition::failed;
  }
  if (auto inm = r.header("If-None-Match"); !inm.empty()) {
    if (matchesWeak(inm, f.etag)) return getOrHead ? Precondition::notModified : Precondition::failed;
  } else if (auto ims = r.header("If-Modified-Since"); !ims.empty() && getOrHead && f.modTime > 0) {
    if (auto t = parseHttpDate(ims); t && f.modTime <= *t) return Precondition::notModified;
  }
  return Precondition::proceed;
}

// A Range header is honoured unless If-Range names another version.
bool rangeApplies(const http::Request& r, const EmbeddedFile& f) {
  auto ir = trimSpace(r.header("If-Range"));
  if (ir.empty()) return true;
  if (ir.front() == '"' || ir.starts_with("W/")) return !isWeak(ir) && ir == f.etag;
  auto t = parseHttpDate(ir);
  return t && f.modTime > 0 && *t == f.modTime;
}

awaitable<void> serveFile(const http::Request& r, http::ResponseWriter& w, const EmbeddedFile& f) {
  auto& h = w.header();
  if (f.modTime > 0) h.set("Last-Modified", httpDate(f.modTime));
  if (!f.etag.empty()) h.set("ETag", f.etag);

  switch (checkPreconditions(r, f)) {
    case Precondition::notModified:
      if (h.has("ETag")) h.del("Last-Modified");
      w.writeHeader(304);
      co_return;
    case Precondition::failed:
      co_await w.send(412, {});
      co_return;
    case Precondition::proceed:
      break;
  }

  std::string_view type = contentTypeByExtension(f.path);
  if (type.empty()) type = sniffContentType(f.data);
  h.set("Content-Type", type);
  h.set("Accept-Ranges", "bytes");

  const std::uint64_t size = f.data.size();
  auto rangeHeader = r.header("Range");
  if (rangeHeader.empty() || !(r.method == "GET" || r.method == "HEAD") || !rangeApplies(r, f)) {
    co_await w.send(200, f.data);
    co_return;
  }
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges || ranges->empty()) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    co_await http::error(w, ranges ? "invalid range: failed to overlap" : "invalid range", 416);
    co_return;
  }
  std::uint64_t total = 0;
  for (const auto& br : *ranges) total += br.length;
  if (total > size) {  // overlapping ranges that ask for more than the file: send it whole
    co_await w.send(200, f.data);
    co_return;
  }
  if (ranges->size() == 1) {
    const auto& br = ranges->front();
    h.set("Content-Range", contentRange(br, size));
    co_await w.send(206, f.data.substr(br.start, br.length));
    co_return;
  }
  std::string boundary = random::hex(16);
  std::string body;
  for (const auto& br : *ranges) {
    body += "--" + boundary + "\r\nContent-Range: " + contentRange(br, size) +
            "\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
    body.append(f.data.substr(br.start, br.length));
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  co_await w.send(206, body);
}

awaitable<void> serveUI(std::shared_ptr<const Tree> t, http::Request& r, http::ResponseWriter& w) {
  std::string_view p = r.path;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.empty()) {
    co_await serveStartPage(*t, w);
    co_return;
  }
  auto it = t->files.find(p);
  if (it == t->files.end()) {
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
  co_await serveFile(r, w, *it->second);
}

}  // namespace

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
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : base.substr(dot)) ext.push_back(lowerAscii(c));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return {};
}

std::string_view sniffContentType(std::string_view data) {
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
  for (const auto& m : kBinary)
    if (head.starts_with(m.prefix)) return m.type;
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";

  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f'))
    text.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                               "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                               "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHTML) {
    if (!startsWithNoCase(text, tag)) continue;
    if (tag == "<!--") return "text/html; charset=utf-8";
    if (text.size() > tag.size() && (text[tag.size()] == ' ' || text[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (text.starts_with("<svg")) return "image/svg+xml";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Result<http::Handler> uiHandler(std::span<const EmbeddedFile> files) {
  auto t = std::make_shared<Tree>();
  for (const auto& f : files) {
    t->files.emplace(std::string(f.path), &f);
    for (size_t slash = f.path.find('/'); slash != std::string_view::npos;
         slash = f.path.find('/', slash + 1))
      t->dirs.emplace(f.path.substr(0, slash));
  }
  auto idx = t->files.find("index.html");
  if (idx == t->files.end()) return makeError("the embedded web client has no index.html");
  t->index = idx->second;
  std::shared_ptr<const Tree> tree = std::move(t);
  return http::Handler([tree](http::Request& r, http::ResponseWriter& w) { return serveUI(tree, r, w); });
}

}  // namespace wm::webmail
