#pragma once
// The assistant's routes: /api/ai/config and the five features (summarize,
// reply, rewrite, tasks, ask). Every route refuses requests from other
// sites; the features take POST only, run only when the assistant is ready
// for the mailbox, and at most two provider calls of one mailbox run at once
// (429 beyond). The mail is fetched under the session's IMAP lock, which is
// released before the provider is called.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/ai/ai.hpp"
#include "internal/webmail/core/route.hpp"
#include "platform/http/mux.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace wm::webmail {
struct Server;
class Session;
namespace index {
class Indexer;
}
}  // namespace wm::webmail

namespace wm::webmail::ai {

inline constexpr std::string_view kNotReady = "Set up your AI provider in Settings \u2192 AI first.";
inline constexpr std::string_view kTurnedOff = "AI features are turned off by the administrator.";
inline constexpr std::string_view kTooMany = "Two assistant requests are already running; wait for one to finish.";
inline constexpr int kMaxCallsPerMailbox = 2;

// The feature object: the calls' options and the running calls per mailbox.
class Assistant {
 public:
  // Calls keep their connections to the providers in a pool of the
  // assistant's unless the options bring their own.
  Assistant(Server& s, index::Indexer* ix, CallOptions call = {}) : srv(s), index(ix), call(std::move(call)) {
    if (!this->call.pool) this->call.pool = std::make_shared<http::ConnectionPool>();
  }
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // The provider the mailbox's calls go to, when the assistant may run:
  // enabled in the host configuration, and the mailbox's own settings
  // complete or (without own settings) the host's provider named.
  std::optional<Target> ready(std::string_view mailbox) const;

  // A call slot of the mailbox; false when kMaxCallsPerMailbox run.
  bool enter(const std::string& mailbox);
  void leave(const std::string& mailbox);

  Server& srv;
  index::Indexer* index;  // null: ask answers as while indexing
  CallOptions call;

 private:
  std::mutex mu_;
  std::map<std::string, int> running_;
};

// Registers /api/ai/config, /api/ai/summarize, /api/ai/reply,
// /api/ai/rewrite, /api/ai/tasks and /api/ai/ask.
void registerAIRoutes(http::Mux& m, Assistant& a);

}  // namespace wm::webmail::ai
