#include "internal/webmail/read/image_proxy.hpp"

#include "internal/base/text.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/netguard/guard.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string_view>
#include <utility>

namespace wm::webmail {
namespace urls = boost::urls;
namespace {

awaitable<Result<void>> publicHost(std::string host) {
  auto r = co_await net::guardPublicHost(std::move(host));
  if (!r) co_return r.error();
  co_return Result<void>{};
}

// The raster image types relayed, by the media type an upstream may send
// (lower-cased, without parameters), and the type the answer names. The
// answer's type is always one of these constants, never upstream text.
constexpr std::pair<std::string_view, std::string_view> kRasterTypes[] = {
    {"image/png", "image/png"},         {"image/apng", "image/apng"},   {"image/jpeg", "image/jpeg"},
    {"image/jpg", "image/jpeg"},        {"image/pjpeg", "image/jpeg"},  {"image/gif", "image/gif"},
    {"image/webp", "image/webp"},       {"image/avif", "image/avif"},   {"image/bmp", "image/bmp"},
    {"image/x-icon", "image/x-icon"},   {"image/vnd.microsoft.icon", "image/x-icon"},
};

// The type to answer with for an upstream Content-Type; empty for anything
// that is not a known raster image (SVG, HTML, no type, unknown image types).
std::string_view rasterType(std::string_view contentType) {
  std::string type = lowerASCII(trim(contentType.substr(0, contentType.find(';')), kBlanks));
  for (const auto& [sent, named] : kRasterTypes)
    if (type == sent) return named;
  return {};
}

awaitable<void> plain(http::ResponseWriter& w, int status, std::string text) {
  co_await http::error(w, std::move(text), status);
}

}  // namespace

http::ClientOptions ProxyOptions::defaultClient() {
  http::ClientOptions c;
  c.timeout = std::chrono::seconds(8);
  c.maxBody = std::size_t{10} << 20;
  c.cutOnDeadline = true;
  return c;
}

awaitable<void> proxyImage(http::Request& r, http::ResponseWriter& w, const ProxyOptions& opt) {
  auto decoded = crypto::base64UrlDecode(r.query("u"));
  if (!decoded) co_return co_await plain(w, 400, "bad url");
  const std::string imageURL = std::move(*decoded);
  auto parsed = urls::parse_uri(imageURL);
  if (!parsed) co_return co_await plain(w, 400, "bad url");
  std::string scheme = lowerASCII(parsed->scheme());
  if (scheme != "http" && scheme != "https") co_return co_await plain(w, 400, "bad url");

  urls::url target(*parsed);
  target.normalize_scheme();
  target.normalize_authority();
  std::string host = target.host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto allowed = co_await (opt.checkHost ? opt.checkHost(host) : publicHost(host));
  if (!allowed) co_return co_await plain(w, 403, "blocked");

  http::ClientRequest req;
  req.url = std::string(target.buffer());
  req.headers = {{"User-Agent", kProxyUserAgent}, {"Accept", kProxyAccept}};
  auto resp = co_await http::fetch(std::move(req), opt.client);
  if (!resp && (resp.error().text == net::kNonPublic || resp.error().text == net::kBlockedLiteral))
    co_return co_await plain(w, 403, "blocked");  // a redirect or an answer of the name led there
  const std::string_view type = resp ? rasterType(resp->headers.get("Content-Type")) : std::string_view();
  if (!resp || resp->status != 200 || type.empty()) {
    // Never a redirect to the image: the browser would fetch it from the
    // sender's server after all, with the reader's address.
    w.setHeader("Cache-Control", "no-store");
    co_return co_await plain(w, 502, "image unavailable");
  }
  w.setHeader("Content-Type", type);
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
  w.setHeader("Cache-Control", "private, max-age=3600");
  co_await w.send(200, resp->body);
}

}  // namespace wm::webmail
