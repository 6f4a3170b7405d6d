#pragma once
// /api/mailconfig and /api/runfilter.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/model/records.hpp"
#include "internal/webmail/core/route.hpp"
#include "platform/http/http.hpp"
#include "platform/http/mux.hpp"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wm::webmail {

struct Server;
class Session;

inline constexpr std::size_t kMailConfigBodyLimit = 262144;
inline constexpr std::size_t kRunFilterBodyLimit = 65536;

// The body of a PUT and every answer: a member left out is empty.
struct MailConfig {
  std::vector<model::MailRule> rules;
  std::optional<model::Vacation> vacation;
  std::vector<std::string> blocked;
  std::vector<std::string> allowed;
};
BOOST_DESCRIBE_STRUCT(MailConfig, (), (rules, vacation, blocked, allowed))

struct RunFilterRequest {
  std::string folder;
  model::MailRule rule;
};
BOOST_DESCRIBE_STRUCT(RunFilterRequest, (), (folder, rule))

// /api/mailconfig: every method answers the stored rules, vacation and
// sender lists; PUT (refused from other sites) first replaces all four with
// their clamped values and writes the Sieve script. The record is reloaded
// and only these members changed under the store's write lock, on a worker
// thread, and the script is written under the same lock, so the record and
// the script always come from the same request.
awaitable<void> handleMailConfig(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);

// /api/runfilter (POST, same site): runs one clamped rule over a folder and
// answers {"affected": matched count}.
awaitable<Result<Answer>> handleRunFilter(Server& s, Session& sess, RunFilterRequest req);

void registerFilterRoutes(http::Mux& m, Server& s);

}  // namespace wm::webmail
