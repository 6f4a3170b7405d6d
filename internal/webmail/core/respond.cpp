/*
 * Turns handler results into HTTP answers. writeJSON encodes a value, adds a newline and sends it
 * with the JSON content type. writeError and srvErr build the {"error": text} object on top of it,
 * and statusFor picks the status srvErr sends from the error's code.
 */
#include "internal/webmail/core/respond.hpp"

#include "internal/base/json.hpp"

namespace wm::webmail {

awaitable<void> writeJSON(http::ResponseWriter& w, int status, boost::json::value v) {
  std::string body = json::encodeJSON(v);
  // Each answer ends with one newline after the encoded value.
  body.push_back('\n');
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  co_await w.send(status, body);
}

awaitable<void> writeError(http::ResponseWriter& w, int status, std::string text) {
  boost::json::object o;
  o.emplace("error", text);
  co_await writeJSON(w, status, std::move(o));
}

int statusFor(const Error& e) {
  namespace gen = boost::system::errc;
  // Codes of the module's own category are matched one by one, and codes from other categories are
  // compared only against the generic conditions below.
  if (e.code.category() == wm::category()) {
    switch (static_cast<errc>(e.code.value())) {
      case errc::invalid_argument: return 400;
      case errc::unauthenticated: return 401;
      case errc::forbidden: return 403;
      case errc::not_found: return 404;
      case errc::conflict: return 409;
      case errc::rate_limited: return 429;
      case errc::local: return 500;
      case errc::deadline: return 504;
      case errc::unavailable: return 502;
    }
    // A code of this category that has no case above is answered 502.
    return 502;
  }
  // Comparing with a generic condition uses the code's equivalence, so a socket timed_out code
  // gives 504 even though its category differs.
  if (e.code == gen::timed_out) return 504;
  if (e.code == gen::invalid_argument) return 400;
  return 502;
}

awaitable<void> srvErr(http::ResponseWriter& w, Error e) {
  int status = statusFor(e);
  co_await writeError(w, status, std::move(e.text));
}

}  // namespace wm::webmail
