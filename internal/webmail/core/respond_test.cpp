/*
 * Checks the answer helpers through a response recorder. The tests cover the member order and HTML
 * escaping of writeJSON, and the status, body and content type of writeError and srvErr. They also
 * check that statusFor and srvErr give the same status for each kind of error code.
 */
#include "internal/webmail/core/respond.hpp"

#include "platform/http/recorder.hpp"

#include "platform/imap/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

using http::Request;
using http::ResponseRecorder;
using http::ResponseWriter;

TEST(WriteJSON, ValueAndNewlineWithHtmlEscapes) {
  Request r;
  ResponseRecorder w;
  boost::json::object o;
  o.emplace("b", "<a href=\"x\">&</a>");
  o.emplace("a", boost::json::array{1, "two"});
  // runHandler drives the coroutine to its end, so the recorder holds the sent status, headers and
  // body when the checks run.
  runHandler([&](Request&, ResponseWriter& rw) { return writeJSON(rw, 201, o); }, r, w);
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.sentHeader().get("Content-Type"), "application/json; charset=utf-8");
  // Members keep the order they were built in.
  EXPECT_EQ(w.body, "{\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":[1,\"two\"]}\n");
}

TEST(WriteJSON, ErrorsAndSrvErr) {
  struct Case {
    std::function<awaitable<void>(ResponseWriter&)> write;
    int status;
    const char* body;
  };
  // The srvErr case passes an error made from text alone, which must come out as 502, with its '<'
  // and '>' escaped like any other string.
  const Case cases[] = {
      {[](ResponseWriter& w) { return writeError(w, 400, "bad request"); }, 400,
       "{\"error\":\"bad request\"}\n"},
      {[](ResponseWriter& w) { return writeError(w, 401, "Please sign in."); }, 401,
       "{\"error\":\"Please sign in.\"}\n"},
      {[](ResponseWriter& w) { return srvErr(w, makeError("imap: connection <lost>")); }, 502,
       "{\"error\":\"imap: connection \\u003clost\\u003e\"}\n"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the expected body, so the failing row can be found.
    SCOPED_TRACE(c.body);
    Request r;
    ResponseRecorder w;
    runHandler([&](Request&, ResponseWriter& rw) { return c.write(rw); }, r, w);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sentHeader().get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(StatusFor, CodesDecideTheStatus) {
  struct Case {
    Error e;
    int status;
  };
  // The table covers each of the module's own codes, then foreign codes. The IMAP timeout and
  // invalid_argument rows pass only if those codes are equivalent to the generic timed_out and
  // invalid_argument conditions.
  const Case cases[] = {
      {makeError(errc::invalid_argument, "x"), 400},
      {makeError(errc::unauthenticated, "x"), 401},
      {makeError(errc::forbidden, "x"), 403},
      {makeError(errc::not_found, "x"), 404},
      {makeError(errc::conflict, "x"), 409},
      {makeError(errc::rate_limited, "x"), 429},
      {makeError(errc::local, "x"), 500},
      {makeError(errc::unavailable, "x"), 502},
      {makeError(errc::deadline, "x"), 504},
      // Protocol libraries' timeouts and refused arguments, by their codes.
      {imap::makeError(imap::errc::timeout, "x"), 504},
      {imap::makeError(imap::errc::invalid_argument, "x"), 400},
      {Error(boost::asio::error::timed_out, "x"), 504},
      // Everything else is a failure of the server behind us.
      {imap::makeError(imap::errc::no, "x"), 502},
      {imap::makeError(imap::errc::disconnected, "x"), 502},
      {Error(boost::asio::error::connection_refused, "x"), 502},
      {makeError("x"), 502},
  };
  for (const auto& c : cases) {
    // The trace uses the code's message, because every row has the same text "x".
    SCOPED_TRACE(c.e.code.message());
    EXPECT_EQ(statusFor(c.e), c.status);
    Request r;
    ResponseRecorder w;
    // The same error also goes through srvErr: the recorded status must equal statusFor's result,
    // and the body carries only the error's text.
    runHandler([&](Request&, ResponseWriter& rw) { return srvErr(rw, c.e); }, r, w);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body, "{\"error\":\"x\"}\n");
  }
}

}  // namespace
}  // namespace wm::webmail
