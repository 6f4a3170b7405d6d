/*
 * Core helpers of the HTTP layer. Headers keep fields in insertion order with case-insensitive
 * lookup by name. Request reads query parameters, cookies, Basic credentials and the peer IP from
 * already parsed fields. send, error and redirect build whole answers on a ResponseWriter; error
 * and redirect both go through send, which sets Content-Length before writeHeader. The encoding
 * helpers escape paths, unescape them and split query strings with one shared percent decoder.
 */
#include "platform/http/http.hpp"

#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"

#include <cstring>

namespace wm::http {
namespace {

// Percent-decoding; plusIsSpace for query components.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two characters after it, so "%4" or a trailing "%" fails the whole decode
      // instead of passing through.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Any byte can result, including a zero byte from "%00".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isTokenChar(unsigned char c) {
  // The range check runs first, which also keeps byte 0 away from strchr, which would otherwise
  // find the terminator and reject nothing.
  if (c <= 0x20 || c >= 0x7f) return false;
  return !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

bool validCookieValueByte(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

// ---- Headers -----------------------------------------------------------------

std::string_view Headers::get(std::string_view name) const {
  // The first field with that name in any case wins; an empty view means absent or empty, which
  // has() tells apart.
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return f.second;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return true;
  return false;
}

std::vector<std::string_view> Headers::getAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.first, name)) out.emplace_back(f.second);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  bool done = false;
  // The first matching field keeps its position and its name spelling and takes the new value, and
  // later duplicates are removed: [A:1, b:2, a:3] with set("a", "x") becomes [A:x, b:2]. A new
  // field is appended only when none matched.
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (iequals(it->first, name)) {
      if (!done) {
        it->second.assign(value);
        done = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  // add never merges, so repeated names such as several Cookie lines stay separate for getAll.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// ---- Request -----------------------------------------------------------------

std::string Request::query(std::string_view name) const {
  // Names compare exactly and the first pair wins; an absent name gives an empty string, so
  // hasQuery is needed to tell it from an empty value.
  for (const auto& [k, v] : queryParams)
    if (k == name) return v;
  return {};
}

bool Request::hasQuery(std::string_view name) const {
  for (const auto& kv : queryParams)
    if (kv.first == name) return true;
  return false;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (std::string_view line : headers.getAll("Cookie")) {
    line = trim(line, kBlanks);
    while (!line.empty()) {
      std::string_view part;
      size_t semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      }
      part = trim(part, kBlanks);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = part.substr(0, eq);
      std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      // The name is compared after trimming the whole pair, so "a =1" has the name "a " and never
      // matches "a".
      if (key.empty() || key != name) continue;
      bool validName = true;
      for (unsigned char c : key) validName = validName && isTokenChar(c);
      // A pair failing a check is skipped, not the end of the search: in "a=\"x y\"; a=z" the
      // first value fails on its space and "z" is returned.
      if (!validName) continue;
      // One pair of surrounding quotes is removed; a lone '"' is kept and then fails the byte
      // check.
      if (val.size() > 1 && val.front() == '"' && val.back() == '"')
        val = val.substr(1, val.size() - 2);
      bool ok = true;
      for (unsigned char c : val) ok = ok && validCookieValueByte(c);
      if (!ok) continue;
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::optional<BasicAuth> Request::basicAuth() const {
  std::string_view h = headers.get("Authorization");
  constexpr std::string_view prefix = "Basic ";
  if (!istartsWith(h, prefix)) return std::nullopt;
  auto decoded = crypto::base64DecodeLenient(h.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  // The scheme is matched in any case; credentials split at the first colon, so "user:pa:ss" gives
  // password "pa:ss", and no colon means no credentials.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicAuth{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string Request::remoteIP() const {
  std::string_view a = remoteAddr;
  if (!a.empty() && a.front() == '[') {
    size_t end = a.find(']');
    if (end != std::string_view::npos) return std::string(a.substr(1, end - 1));
  }
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) return std::string(a.substr(0, colon));
  return std::string(a);
}

// ---- ResponseWriter helpers --------------------------------------------------

awaitable<bool> ResponseWriter::send(int status, std::string_view body) {
  // The length is set before writeHeader so it goes out with the head; an empty body writes
  // nothing further and reports true.
  header().set("Content-Length", std::to_string(body.size()));
  writeHeader(status);
  if (body.empty()) co_return true;
  co_return co_await write(body);
}

awaitable<void> error(ResponseWriter& w, std::string text, int status) {
  w.header().del("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  std::string body = std::move(text);
  // The text gets a trailing newline, so "not found" goes out as 10 bytes.
  body.push_back('\n');
  co_await w.send(status, body);
}

awaitable<void> redirect(Request& r, ResponseWriter& w, std::string location, int status) {
  w.setHeader("Location", location);
  // Only GET and HEAD without a preset Content-Type get an HTML body: the location escaped for the
  // attribute (a"b becomes a&#34;b) and the status text, empty for unlisted codes. Everything else
  // gets the Location header with an empty body.
  if ((r.method == "GET" || r.method == "HEAD") && !w.header().has("Content-Type")) {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    std::string body = "<a href=\"";
    for (char c : location) {
      switch (c) {
        case '<': body += "&lt;"; break;
        case '>': body += "&gt;"; break;
        case '&': body += "&amp;"; break;
        case '"': body += "&#34;"; break;
        case '\'': body += "&#39;"; break;
        default: body.push_back(c);
      }
    }
    body += "\">";
    body += statusText(status);
    body += "</a>.\n\n";
    co_await w.send(status, body);
    co_return;
  }
  co_await w.send(status, {});
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return {};
  }
}

// ---- encoding helpers --------------------------------------------------------

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }

std::string escapePath(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    // c != 0 is tested because strchr finds the terminator when asked for byte 0.
    if (c != 0 && keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // Other bytes become %XX in upper-case hex: "a b" gives "a%20b", and the two UTF-8 bytes of
      // "é" give "%C3%A9".
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::string_view part;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      part = raw;
      raw = {};
    } else {
      part = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // Pairs are split on '&'; empty pairs and any pair containing ';' are dropped whole.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = unescape(part.substr(0, eq), true);
    auto val = unescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    // A key without '=' gets an empty value, a pair with a bad escape is dropped, and duplicates
    // stay in order: "a=1&b&c=%zz&a=2" gives (a,1), (b,""), (a,2).
    if (!key || !val) continue;
    out.emplace_back(std::move(*key), std::move(*val));
  }
  return out;
}

}  // namespace wm::http
