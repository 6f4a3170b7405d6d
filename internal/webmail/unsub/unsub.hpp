#pragma once
// Leaving a mailing list for the user: the one-click POST of RFC 8058 to the
// list's https address, or a short e-mail to its mailto address (RFC 2369,
// RFC 6068), and the record of the sender left (read/unsub_info.hpp).
//
// Both ways take their target from a message, that is from whoever sent it:
// - the POST goes only to https on the standard port, through the outbound
//   address guard (no loopback, private or own addresses), before any
//   connection and again at each redirect; at most two redirects are
//   followed, each https again, and the request stays a POST with its body;
//   the answer's body is never read;
// - the e-mail goes to exactly one plain address (percent-decoded; nothing
//   that could add a recipient, a header or an SMTP parameter) with a subject
//   cleaned of line breaks, cut to kMaxSubjectBytes and encoded when it is
//   not ASCII.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/unsub/mailto.hpp"
#include "platform/http/client.hpp"
#include "platform/http/mux.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace wm::webmail {

struct Server;
class Session;

// Answer texts.
inline constexpr const char* kUnsubNoOption = "This message has no unsubscribe option.";
inline constexpr const char* kUnsubNotSafe = "Unsubscribe link isn't a safe HTTPS URL.";
inline constexpr const char* kUnsubBlocked = "Unsubscribe link points to a non-public address — blocked.";
inline constexpr const char* kUnsubUnreachable = "Couldn't reach the unsubscribe endpoint.";
inline constexpr const char* kUnsubAccepted = "Unsubscribe request accepted.";
inline constexpr const char* kUnsubMailFailed = "Couldn't send the unsubscribe email.";
inline constexpr const char* kUnsubMailSent = "Unsubscribe email sent.";
inline constexpr const char* kUnsubOpenPage = "Open the unsubscribe page to finish.";

inline constexpr int kMaxUnsubRedirects = 2;

// What an unsubscribe way returns: success and the text for the user.
struct UnsubOutcome {
  bool ok = false;
  std::string message;
};

// ---- one-click --------------------------------------------------------------

// Decides whether a host (name or address literal, without brackets) may be
// connected to.
using UnsubHostCheck = std::function<awaitable<Result<void>>(std::string host)>;

struct OneClickOptions {
  // The client of every hop: its dialer (empty: the guarded dialer) and
  // trust anchors. Redirects, body reading and the time limit are set here.
  http::ClientOptions client;
  UnsubHostCheck checkHost;  // empty: net::guardPublicHost
  std::string port = "443";  // the one port allowed (tests: their server's)
  std::chrono::milliseconds timeout{std::chrono::seconds(12)};  // every hop together
};

// The RFC 8058 POST ("List-Unsubscribe=One-Click"). 200-399 is success.
awaitable<UnsubOutcome> oneClickPost(std::string url, OneClickOptions opt = {});

// ---- the feature ------------------------------------------------------------

class Unsub {
 public:
  // now: Unix seconds for the records (tests pass their own clock).
  explicit Unsub(Server& s, OneClickOptions oneClick = {}, std::function<std::int64_t()> now = {});
  Unsub(const Unsub&) = delete;
  Unsub& operator=(const Unsub&) = delete;

  Server& srv;
  OneClickOptions oneClick;
  std::function<std::int64_t()> now;

  // The unsubscribe e-mail to a mailto target, submitted with the session's
  // credentials like any send.
  awaitable<UnsubOutcome> sendUnsubMail(Session& sess, std::string target);
};

// POST /api/unsubscribe {folder, uid}; GET /api/unsubscribed, the senders
// left (newest first).
void registerUnsubRoutes(http::Mux& m, Unsub& f);

}  // namespace wm::webmail
