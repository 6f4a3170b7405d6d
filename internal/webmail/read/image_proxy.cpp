#include "internal/webmail/read/image_proxy.hpp"

#include "internal/base/text.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/netguard/guard.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace wm::webmail {
namespace urls = boost::urls;
namespace {

awaitable<Result<void>> publicHost(std::string host) {
  auto r = co_await net::guardPublicHost(std::move(host));
  if (!r) co_return r.error();
  co_return Result<void>{};
}

// The media type of a raster image, lower-cased without parameters; empty
// for anything else (SVG, HTML, no type).
std::string rasterType(std::string_view contentType) {
  std::string type = lowerASCII(trim(contentType.substr(0, contentType.find(';')), kBlanks));
  if (type.rfind("image/", 0) != 0 || type.find("svg") != std::string::npos) return {};
  return type;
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
  std::string type = resp ? rasterType(resp->headers.get("Content-Type")) : std::string();
  if (!resp || resp->status != 200 || type.empty()) {
    // The browser may still load the image itself.
    co_return co_await http::redirect(r, w, imageURL, 302);
  }
  w.setHeader("Content-Type", type);
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
  w.setHeader("Cache-Control", "private, max-age=3600");
  co_await w.send(200, resp->body);
}

}  // namespace wm::webmail
