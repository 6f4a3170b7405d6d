#pragma once
// The assistant's provider: the mailbox owner's own settings (ai.json), the
// host's provider from the host configuration, and the one call that sends a
// system prompt and a user text to a provider and returns the answer text.
//
// - The owner's API key is stored sealed under the server's secrets key
//   ("enc:v1:..."); a plain value written by older versions still reads, a
//   value that cannot be opened counts as no key. The key is never logged
//   and never answered.
// - An owner's endpoint must be https and resolve to public addresses only
//   (checked before the call, and again by the dialer at connect time). The
//   host's provider was chosen by the administrator: http or https, and it
//   may be on this host or its private network.
// - Redirects are followed only to the same scheme, host and port (they
//   would carry the key and the mail text elsewhere).
// - One deadline (60 s) covers the whole call; the answer body is read up to
//   1 MiB.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/mail/manager.hpp"
#include "platform/http/client.hpp"

#include <boost/describe/class.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace wm::config {
class Config;
}

namespace wm::webmail::ai {

inline constexpr const char* kAIFile = "ai.json";
inline constexpr std::size_t kConfigBodyLimit = 8192;
inline constexpr std::size_t kMaxProviderBytes = 20;
inline constexpr std::size_t kMaxModelBytes = 80;
inline constexpr std::size_t kMaxBaseURLBytes = 200;
inline constexpr std::size_t kMaxUserText = 24000;
inline constexpr std::size_t kMaxAnswerBody = std::size_t{1} << 20;
inline constexpr int kMaxOutputTokens = 1024;
inline constexpr std::size_t kMaxProviderMessage = 300;

// Error texts of a call.
inline constexpr std::string_view kNotHTTPS = "the AI endpoint must be an https URL";
inline constexpr std::string_view kNonPublic = "the AI endpoint points to a non-public address";
inline constexpr std::string_view kUnreachable = "couldn't reach the AI provider";
inline constexpr std::string_view kUnexpected = "unexpected response from the AI provider";
inline constexpr std::string_view kRedirectAway = "the AI provider redirected to another address";

// The owner's provider settings. apiKey is the plain key in memory; ai.json
// holds it sealed.
struct aiConfig {
  std::string provider;  // lower case, at most 20 bytes; empty: not set up
  std::string apiKey;
  std::string model;     // at most 80 bytes
  std::string baseURL;   // optional override of the provider's default, at most 200 bytes
};
BOOST_DESCRIBE_STRUCT(aiConfig, (), (provider, apiKey, model, baseURL))

// The default base URL of a known provider key; empty for any other key.
std::string_view defaultBaseURL(std::string_view provider);

// baseURL trimmed of white space and trailing "/", else the provider's default.
std::string baseURL(const aiConfig& c);
// A key, a base URL and a model.
bool configured(const aiConfig& c);

// A save request made storable: provider trimmed, lower-cased and cut to 20
// bytes, model and base URL trimmed and cut, the key trimmed. An empty
// provider clears every member. Cuts keep whole UTF-8 characters.
aiConfig cleanSettings(aiConfig in);

// ai.json: a missing file is an empty record; a file that cannot be read or
// decoded is an error. A key that cannot be opened reads as empty (logged).
Result<aiConfig> loadAIConfig(const mail::Manager& mail, std::string_view secretsKey,
                              std::string_view mailbox);
// Writes ai.json with the key sealed.
Result<void> saveAIConfig(const mail::Manager& mail, std::string_view secretsKey,
                          std::string_view mailbox, const aiConfig& c);

// Where one call goes.
struct Target {
  aiConfig cfg;
  bool host = false;  // the host's provider (administrator's endpoint rules)
};

// The host's provider from [webmail] ai_base_url / ai_model / ai_api_key;
// nullopt when the base URL or the model is empty.
std::optional<Target> hostTarget(const config::Config& cfg);

// The provider a mailbox's calls use: its own settings when it has set up a
// provider, else the host's provider. nullopt when neither is usable.
std::optional<Target> chooseTarget(const aiConfig& own, const std::optional<Target>& host);

struct CallOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Owner endpoints: empty means net::guardedDial / net::guardPublicHost.
  // Host endpoints: empty means a dialer without the address check, and no
  // host check.
  http::Dialer dial;
  std::function<awaitable<Result<void>>(std::string host)> checkHost;
  std::string extraCAFile;  // tests: trust anchors of a throwaway CA
  // Connections kept for the next calls (empty: one connection per call).
  // Owner endpoints use it only with the default dialer (every call is
  // approved by the address guard again); the host's provider always.
  std::shared_ptr<http::ConnectionPool> pool;
};

// The request of one call in the target's dialect (exposed for tests).
http::ClientRequest buildRequest(const Target& t, std::string_view system, std::string_view user);

// The answer text of a 2xx body in the dialect; kUnexpected when it does not
// decode or holds no choice/content.
Result<std::string> answerText(bool messagesDialect, std::string_view body);

// The error text of a failed provider answer:
// "AI provider error <status>: <message><hint>" or "AI provider error <status><hint>".
std::string providerErr(int status, std::string_view body);

// Sends the system prompt and the user text (cut to 24,000 bytes) and returns
// the answer trimmed of white space. Errors carry errc::unavailable and the
// texts above (or providerErr's).
awaitable<Result<std::string>> callAI(const Target& t, std::string system, std::string user,
                                      CallOptions opt = {});

}  // namespace wm::webmail::ai
