/*
 * Builds the stock Answer bodies and writes a handler's Result<Answer>. An error goes through
 * srvErr with statusFor's status, and a value goes through writeJSON with the Answer's own status.
 */
#include "internal/webmail/core/route.hpp"

#include <boost/json/object.hpp>

namespace wm::webmail {

Answer Answer::ok() {
  boost::json::object o;
  o.emplace("ok", true);
  return Answer(std::move(o));
}

Answer Answer::error(int status, std::string text) {
  boost::json::object o;
  o.emplace("error", std::move(text));
  return Answer(std::move(o), status);
}

awaitable<void> writeAnswer(http::ResponseWriter& w, Result<Answer> a) {
  if (!a) {
    co_await srvErr(w, std::move(a).error());
    co_return;
  }
  co_await writeJSON(w, a->status, std::move(a->body));
}

}  // namespace wm::webmail
