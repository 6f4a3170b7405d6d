/*
 * Connects a mailbox to a chat-completion service. It stores the owner's provider settings with
 * the API key sealed, reads a host-wide model from the server configuration, picks one of the two
 * as the target, sends a prompt and decodes the answer. callAI is the main path: it checks the
 * base URL's scheme and, for an owner's target, that the host is public. It then builds the
 * request with buildRequest, follows same-origin redirects itself under one overall deadline, and
 * hands the body to answerText or the status to providerErr. Host targets skip the public-address
 * check and may use plain HTTP.
 */
#include "internal/webmail/ai/ai.hpp"

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/base/utf8.hpp"
#include "internal/config/host_ai.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/netguard/guard.hpp"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <array>
#include <utility>

namespace wm::webmail::ai {
namespace bj = boost::json;

namespace {

struct providerDefault {
  std::string_view key, base;
};
// Default base URLs by provider key, used when the owner leaves the base URL empty. An unknown key
// has no default, so such a configuration stays unconfigured.
constexpr std::array<providerDefault, 6> kProviders = {{
    {"openai", "https://api.openai.com/v1"},
    {"mistral", "https://api.mistral.ai/v1"},
    {"groq", "https://api.groq.com/openai/v1"},
    {"deepseek", "https://api.deepseek.com/v1"},
    {"openrouter", "https://openrouter.ai/api/v1"},
    {"anthropic", "https://api.anthropic.com/v1"},
}};

// The first n bytes of s, shortened to whole UTF-8 characters.
std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Every failure of a call carries errc::unavailable, whichever stage it came from.
Error callError(std::string_view text) { return makeError(errc::unavailable, std::string(text)); }

// ---- answers ---------------------------------------------------------------

struct chatMessage {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(chatMessage, (), (content))
struct chatChoice {
  chatMessage message;
};
BOOST_DESCRIBE_STRUCT(chatChoice, (), (message))
struct chatAnswer {
  std::vector<chatChoice> choices;
};
BOOST_DESCRIBE_STRUCT(chatAnswer, (), (choices))

struct contentBlock {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(contentBlock, (), (text))
struct messagesAnswer {
  std::vector<contentBlock> content;
};
BOOST_DESCRIBE_STRUCT(messagesAnswer, (), (content))

struct errorDetail {
  std::string message;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(errorDetail, (), (message, type))
struct errorBody {
  // providerErr uses the provider's message only when this member is present.
  std::optional<errorDetail> error;
};
BOOST_DESCRIBE_STRUCT(errorBody, (), (error))

template <class T>
Result<T> decodeObject(std::string_view body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  // Anything that is not a JSON object, a parse error included, fails before any field is decoded.
  if (ec || !v.is_object()) return makeError(errc::invalid_argument, "not an object");
  T out{};
  if (auto r = json::fromJSON(v, out); !r) return r.error();
  return out;
}

// ---- URLs ------------------------------------------------------------------

struct origin {
  std::string scheme, host, port;
  bool operator==(const origin&) const = default;
};

std::optional<origin> originOf(const boost::urls::url_view& u) {
  if (!u.has_scheme() || !u.has_authority()) return std::nullopt;
  origin o;
  o.scheme = lowerASCII(u.scheme());
  o.host = lowerASCII(u.encoded_host_address());
  if (o.host.empty()) return std::nullopt;
  o.port = u.has_port() ? std::string(u.port()) : "";
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

// The host of a URL as the address check takes it (IPv6 without brackets).
std::string checkHostOf(const boost::urls::url_view& u) {
  std::string h(u.encoded_host_address());
  // Strips IPv6 brackets: "[::1]" becomes "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

awaitable<Result<asio::ip::tcp::socket>> dialAnywhere(std::string network, std::string address) {
  // Accepts every address and gives up connecting after 8 seconds; callAI uses it only for the
  // host target.
  co_return co_await net::detail::dialChecked(
      std::move(network), std::move(address), [](const asio::ip::address&) { return true; },
      std::chrono::seconds(8));
}

// The host's provider: any address its name resolves to (the administrator
// chose it).
awaitable<Result<std::vector<asio::ip::address>>> approveAnywhere(std::string host) {
  co_return co_await net::detail::guardHostChecked(std::move(host), [](const asio::ip::address&) { return true; });
}

// Serialises s as a quoted, escaped JSON string literal for the hand-built request bodies.
std::string jsonString(std::string_view s) { return bj::serialize(bj::value(bj::string(s))); }

}  // namespace

std::string_view defaultBaseURL(std::string_view provider) {
  for (const auto& p : kProviders)
    if (p.key == provider) return p.base;
  return {};
}

std::string baseURL(const aiConfig& c) {
  std::string_view b = trim(c.baseURL);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (!b.empty()) return std::string(b);
  return std::string(defaultBaseURL(c.provider));
}

// An owner's configuration needs a key, a resolvable base URL and a model; hostTarget, unlike
// this, does not require a key.
bool configured(const aiConfig& c) { return !c.apiKey.empty() && !baseURL(c).empty() && !c.model.empty(); }

aiConfig cleanSettings(aiConfig in) {
  aiConfig out;
  out.provider = cutBytes(lowerASCII(trim(in.provider)), kMaxProviderBytes);
  // Without a provider the whole configuration is dropped, key included, and chooseTarget then
  // falls back to the host's model.
  if (out.provider.empty()) return {};
  out.model = cutBytes(trim(in.model), kMaxModelBytes);
  out.baseURL = cutBytes(trim(in.baseURL), kMaxBaseURLBytes);
  out.apiKey = std::string(trim(in.apiKey));
  return out;
}

Result<aiConfig> loadAIConfig(const mail::Manager& mail, std::string_view secretsKey,
                              std::string_view mailbox) {
  auto text = readUserFile(mail, mailbox, kAIFile);
  if (!text) {
    // A missing file means no settings yet: an empty configuration, not an error.
    if (isNotExist(text.error())) return aiConfig{};
    return text.error();
  }
  auto c = json::decodeBody<aiConfig>(*text);
  if (!c) return makeError(errc::local, std::string(kAIFile) + " does not decode: " + c.error().text);
  if (!c->apiKey.empty()) {
    auto key = crypto::openSecret(secretsKey, c->apiKey);
    if (!key) {
      log::logf("ai: the stored key of %.*s cannot be opened; it counts as none", static_cast<int>(mailbox.size()),
                mailbox.data());
      // A key that cannot be opened is logged and treated as absent, so the rest of the settings
      // still load.
      c->apiKey.clear();
    } else {
      c->apiKey = std::string(trim(*key));
    }
  }
  return c;
}

Result<void> saveAIConfig(const mail::Manager& mail, std::string_view secretsKey, std::string_view mailbox,
                          const aiConfig& c) {
  // The caller's copy keeps the plain key; only the copy that is written is sealed.
  aiConfig stored = c;
  if (!stored.apiKey.empty()) {
    auto sealed = crypto::sealSecret(secretsKey, stored.apiKey);
    if (!sealed) return makeError(errc::local, "the key could not be sealed: " + sealed.error().text);
    stored.apiKey = std::move(*sealed);
  }
  return writeUserFile(mail, mailbox, kAIFile, json::prettyJSON(json::toJSON(stored)));
}

std::optional<Target> hostTarget(const config::Config& cfg) {
  Target t;
  t.host = true;
  t.cfg.provider = "host";
  t.cfg.baseURL = config::aiBaseURL(cfg);
  t.cfg.model = std::string(trim(config::aiModel(cfg)));
  t.cfg.apiKey = std::string(trim(config::aiAPIKey(cfg)));
  // The host target needs a base URL and a model but may run without a key.
  if (baseURL(t.cfg).empty() || t.cfg.model.empty()) return std::nullopt;
  return t;
}

std::optional<Target> chooseTarget(const aiConfig& own, const std::optional<Target>& host) {
  if (!own.provider.empty()) {
    // An owner who chose a provider but left it incomplete gets no target, rather than a silent
    // fallback to the host's model.
    if (!configured(own)) return std::nullopt;
    return Target{own, false};
  }
  return host;
}

http::ClientRequest buildRequest(const Target& t, std::string_view system, std::string_view user) {
  http::ClientRequest req;
  req.method = "POST";
  const std::string base = baseURL(t.cfg);
  req.headers.emplace_back("Content-Type", "application/json");
  // Members in the order the providers document them; temperature written as
  // a plain decimal.
  if (!t.host && t.cfg.provider == "anthropic") {
    req.url = base + "/messages";
    req.headers.emplace_back("x-api-key", t.cfg.apiKey);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
    // Here the system prompt is a top-level member, while the chat form sends it as the first
    // message.
    req.body = "{\"max_tokens\":" + std::to_string(kMaxOutputTokens) + ",\"messages\":[{\"content\":" +
               jsonString(user) + ",\"role\":\"user\"}],\"model\":" + jsonString(t.cfg.model) +
               ",\"system\":" + jsonString(system) + "}";
  } else {
    req.url = base + "/chat/completions";
    // A host's local model server may need no key.
    if (!t.host || !t.cfg.apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + t.cfg.apiKey);
    req.body = "{\"max_tokens\":" + std::to_string(kMaxOutputTokens) + ",\"messages\":[{\"content\":" +
               jsonString(system) + ",\"role\":\"system\"},{\"content\":" + jsonString(user) +
               ",\"role\":\"user\"}],\"model\":" + jsonString(t.cfg.model) + ",\"temperature\":0.3}";
  }
  return req;
}

Result<std::string> answerText(bool messagesDialect, std::string_view body) {
  std::string text;
  if (messagesDialect) {
    auto a = decodeObject<messagesAnswer>(body);
    // A body that does not decode, or that holds no content block, counts as an unexpected answer;
    // the chat branch below does the same with choices.
    if (!a || a->content.empty()) return callError(kUnexpected);
    text = std::move(a->content.front().text);
  } else {
    auto a = decodeObject<chatAnswer>(body);
    if (!a || a->choices.empty()) return callError(kUnexpected);
    text = std::move(a->choices.front().message.content);
  }
  return std::string(trim(text));
}

std::string providerErr(int status, std::string_view body) {
  std::string message;
  if (auto e = decodeObject<errorBody>(body); e && e->error)
    message = cutBytes(trim(e->error->message), kMaxProviderMessage);
  std::string hint;
  // Authentication failures and not-found statuses get a hint after the provider's own message:
  // 401 with the message "bad key" gives "AI provider error 401: bad key — check your API key".
  if (status == 401 || status == 403) hint = " \u2014 check your API key";
  if (status == 404) hint = " \u2014 check the model name and API base URL";
  std::string out = "AI provider error " + std::to_string(status);
  if (!message.empty()) out += ": " + message;
  return out + hint;
}

awaitable<Result<std::string>> callAI(const Target& t, std::string system, std::string user, CallOptions opt) {
  const std::string base = baseURL(t.cfg);
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) co_return callError(kNotHTTPS);
  const std::string scheme = lowerASCII(parsed->scheme());
  // Plain HTTP is allowed only for the host target; a URL that does not parse is reported with the
  // same error.
  if (scheme != "https" && !(t.host && scheme == "http")) co_return callError(kNotHTTPS);
  auto first = originOf(*parsed);
  if (!first) co_return callError(kNotHTTPS);

  http::ClientOptions copt;
  copt.maxBody = kMaxAnswerBody;
  // The loop below follows redirects itself, so each hop can be checked against the first origin.
  copt.followRedirects = false;
  copt.extraCAFile = opt.extraCAFile;
  copt.pool = opt.pool;
  if (t.host) {
    // A dialer passed in by the caller takes precedence; otherwise any address may be dialled.
    copt.dial = opt.dial ? opt.dial : http::Dialer(dialAnywhere);
    copt.approve = approveAnywhere;
  } else {
    const std::string host = checkHostOf(*parsed);
    Result<void> allowed;
    // A caller's check replaces the public-address guard. Either way the host must pass before any
    // request is sent, and because redirects must keep the first origin, this single check covers
    // every hop.
    if (opt.checkHost) {
      allowed = co_await opt.checkHost(host);
    } else if (auto addrs = co_await net::guardPublicHost(host); !addrs) {
      allowed = addrs.error();
    }
    if (!allowed) co_return callError(kNonPublic);
    if (opt.dial) copt.dial = opt.dial;
  }

  // The user text is shortened to a whole-character prefix before it goes into the body.
  if (user.size() > kMaxUserText) user = cutBytes(user, kMaxUserText);
  http::ClientRequest req = buildRequest(t, system, user);
  const bool messagesDialect = !t.host && t.cfg.provider == "anthropic";
  // One deadline covers all hops, and each fetch gets only the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + opt.timeout;

  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return callError(kUnreachable);
    copt.timeout = left;
    auto res = co_await http::fetch(req, copt);
    if (!res) {
      log::logf("ai: %s: %s", first->host.c_str(), res.error().text.c_str());
      co_return callError(kUnreachable);
    }
    const int st = res->status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    if (redirect) {
      const std::string location(res->headers.get("Location"));
      auto ref = boost::urls::parse_uri_reference(location);
      auto cur = boost::urls::parse_absolute_uri(req.url);
      // The first request is hop 0, so up to five redirects are followed and a sixth ends the
      // call.
      if (location.empty() || !ref || !cur || hop >= 5) co_return callError(kUnreachable);
      boost::urls::url next;
      // A relative Location is resolved against the current URL, not the first one.
      if (auto r = boost::urls::resolve(*cur, *ref, next); !r) co_return callError(kUnreachable);
      auto o = originOf(next);
      // The key and the mail text go only where the owner pointed them.
      if (!o || !(*o == *first)) {
        log::logf("ai: %s redirected to another origin; not followed", first->host.c_str());
        co_return callError(kRedirectAway);
      }
      // The method, headers and body stay the same for the next hop.
      req.url = std::string(next.buffer());
      continue;
    }
    // An error status is reported before the truncation check; a cut-off error body just yields no
    // provider message.
    if (st >= 400) co_return makeError(errc::unavailable, providerErr(st, res->body));
    // A truncated success body is refused as an unexpected answer.
    if (res->truncated) co_return callError(kUnexpected);
    co_return answerText(messagesDialect, res->body);
  }
}

}  // namespace wm::webmail::ai
