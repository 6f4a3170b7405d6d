#pragma once
// Typed routes: a handler that computes its answer and returns it, or an
// error whose code decides the status.
//
//   awaitable<Result<Answer>> handleX(Server&, Session&, const http::Request&);
//   awaitable<Result<Answer>> handleY(Server&, Session&, yRequest body);
//
//   m.handle("/api/x", requireSession(s, typed<handleX>));
//
// For the second form the adapter decodes the body as the described record
// (bodies over kWorkerDecodeBytes on the worker pool) and answers 400 "bad
// request" when it does not decode or exceeded the route's limit, without
// calling the handler. An error is answered with statusFor(error) and the
// error's text; an Answer with its status and JSON value.

#include "internal/base/error.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/server.hpp"
#include "platform/http/http.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <type_traits>

namespace wm::webmail {

class Session;

struct Answer {
  int status = 200;
  boost::json::value body;

  Answer() = default;
  Answer(boost::json::value v, int st = 200) : status(st), body(std::move(v)) {}  // NOLINT
  // {"ok": true}
  static Answer ok();
  // {"error": text} with the status, for refusals that are answers of the
  // route rather than failures (e.g. 400 with a route's own sentence).
  static Answer error(int status, std::string text);
};

// Bodies longer than this are decoded on the worker pool.
inline constexpr std::size_t kWorkerDecodeBytes = 64 * 1024;

// The request body as T; large bodies decode on the workers.
template <class T>
awaitable<Result<T>> decodeRequest(Server& s, const http::Request& r) {
  if (r.bodyTooLarge) co_return makeError(errc::invalid_argument, "bad request");
  if (r.body.size() <= kWorkerDecodeBytes) co_return requestBody<T>(r);
  co_return co_await s.workers.run([&r] { return requestBody<T>(r); });
}

awaitable<void> writeAnswer(http::ResponseWriter& w, Result<Answer> a);

namespace detail {
template <class F>
struct RouteSig;
template <class Req>
struct RouteSig<awaitable<Result<Answer>> (*)(Server&, Session&, Req)> {
  using Body = std::remove_cvref_t<Req>;
};
}  // namespace detail

template <auto Fn>
awaitable<void> typed(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess) {
  using Body = typename detail::RouteSig<decltype(Fn)>::Body;
  if constexpr (std::is_same_v<Body, http::Request>) {
    co_await writeAnswer(w, co_await Fn(s, sess, r));
  } else {
    auto body = co_await decodeRequest<Body>(s, r);
    if (!body) {
      co_await writeError(w, 400, "bad request");
      co_return;
    }
    co_await writeAnswer(w, co_await Fn(s, sess, std::move(*body)));
  }
}

}  // namespace wm::webmail
