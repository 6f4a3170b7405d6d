#pragma once
// Web Push state that needs no network: the server's VAPID key pair
// (etc/webmail-vapid.json), the browser subscriptions of a mailbox as stored
// in its push.json, the checks a subscription must pass before the server
// will ever connect to its endpoint, and the notification payload.

#include "internal/base/error.hpp"
#include "platform/webpush/webpush.hpp"

#include <boost/describe.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

// The key pair in `path`. A file that is missing, does not decode, or whose
// keys are unusable (a private key that is not a P-256 scalar, a public key
// that is not private·G) is replaced by a new pair, written atomically with
// mode 0600 and flushed (its directory made with mode 0700). A failure to
// write is logged and the new pair used for this run; only a failure to
// generate keys is an error.
Result<webpush::KeyPair> loadVAPID(const std::string& path);

struct PushKeys {
  std::string p256dh;  // base64url, as the browser supplies it
  std::string auth;
};
BOOST_DESCRIBE_STRUCT(PushKeys, (), (p256dh, auth))

struct PushSub {
  std::string endpoint;
  PushKeys keys;
  // The mailbox's session version when the subscription was made (set by
  // the server, never taken from the browser): "log out everywhere" raises
  // the version and so ends every older subscription.
  std::int64_t ver = 0;
};
BOOST_DESCRIBE_STRUCT(PushSub, (), (endpoint, keys, ver))

inline constexpr std::size_t kMaxEndpoint = 2048;
inline constexpr std::size_t kMaxSubsPerMailbox = 20;

// Whether the server may ever deliver to the subscription: an https URL of at
// most 2 KiB with a host and no user information, a p256dh key that is a
// P-256 point (65 bytes) and a 16-byte auth secret (base64url, with or
// without padding). Where the endpoint's host points to is checked by the
// outbound guard at each connection.
Result<void> checkSub(const PushSub& sub);

// push.json: a JSON array of subscriptions. Entries that do not decode are
// dropped.
std::vector<PushSub> parseSubs(std::string_view text);
std::string encodeSubs(const std::vector<PushSub>& subs);

// Replaces the entries with the same endpoint by sub, or appends it; a
// conflict when the mailbox has kMaxSubsPerMailbox other endpoints already.
Result<void> upsertSub(std::vector<PushSub>& subs, PushSub sub);
// Removes the endpoint; how many subscriptions remain.
std::size_t removeSub(std::vector<PushSub>& subs, std::string_view endpoint);

// The VAPID audience of an endpoint: its origin, scheme://host[:port], with
// the port kept when it is not the scheme's default.
Result<std::string> vapidAudience(std::string_view endpoint);

// Text cut to at most maxBytes without splitting a UTF-8 sequence.
std::string cutUTF8(std::string_view text, std::size_t maxBytes);
inline constexpr std::size_t kMaxTitle = 200;
inline constexpr std::size_t kMaxBody = 1000;
// {"body":...,"title":...}, each cut (kMaxBody, kMaxTitle), so a message
// stays far below what push services must accept (4,096 bytes).
std::string pushPayload(std::string_view title, std::string_view body);

}  // namespace wm::webmail
