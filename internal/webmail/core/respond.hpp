#pragma once
// JSON answers: one value and a newline, Content-Type
// "application/json; charset=utf-8", '<' '>' '&' written as Unicode escapes.
// Errors are an object whose "error" member is a sentence for the user.

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "platform/http/http.hpp"

#include <boost/json/value.hpp>

#include <string>

namespace wm::webmail {

// Arguments are taken by value: the coroutine keeps its own copy.
awaitable<void> writeJSON(http::ResponseWriter& w, int status, boost::json::value v);
// {"error": text} with the status.
awaitable<void> writeError(http::ResponseWriter& w, int status, std::string text);
// The status of an error answer, from the error's code:
//   wm::errc: invalid_argument 400, unauthenticated 401, forbidden 403,
//             not_found 404, conflict 409, rate_limited 429, local 500,
//             deadline 504, unavailable 502;
//   any code equal to the generic timed_out condition (IMAP, SMTP and socket
//   timeouts) 504; equal to invalid_argument 400;
//   anything else, uncoded errors included, 502: the IMAP server, the SMTP
//   service or a storage operation failed.
int statusFor(const Error& e);

// The error's own text with the status statusFor gives it (502 for IMAP,
// SMTP and storage failures).
awaitable<void> srvErr(http::ResponseWriter& w, Error e);

// The request body as a described record. An error when it does not decode
// or was longer than the route allows: both are answered 400 "bad request".
template <class T>
Result<T> requestBody(const http::Request& r) {
  if (r.bodyTooLarge) return makeError("bad request");
  return json::decodeBody<T>(r.body);
}

}  // namespace wm::webmail
