#include "internal/webmail/core/respond.hpp"

#include "internal/base/json.hpp"

namespace wm::webmail {

awaitable<void> writeJSON(http::ResponseWriter& w, int status, boost::json::value v) {
  std::string body = json::encodeJSON(v);
  body.push_back('\n');
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  co_await w.send(status, body);
}

awaitable<void> writeError(http::ResponseWriter& w, int status, std::string text) {
  boost::json::object o;
  o.emplace("error", text);
  co_await writeJSON(w, status, std::move(o));
}

awaitable<void> srvErr(http::ResponseWriter& w, Error e) {
  co_await writeError(w, 502, e.text);
}

}  // namespace wm::webmail
