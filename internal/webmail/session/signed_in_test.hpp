#pragma once
// Test helpers for a signed-in session of a@example.test: its first
// connection to a scripted IMAP peer, and a request from its browser.

#include "internal/webmail/session/session.hpp"
#include "platform/http/http.hpp"
#include "platform/imap/fake_server_test.hpp"

#include <string>
#include <string_view>

namespace wm::webmail {

// The first connection as the session makes it: STARTTLS, then the master
// login on behalf of a@example.test with the secret "secret" (tags A1 to
// A3). afterLogin: the capabilities the server announces with the login's OK.
inline imap::testing::FakeServer& masterLogin(imap::testing::FakeServer& srv,
                                              std::string_view afterLogin = "IMAP4rev1 IDLE") {
  return srv.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n")
      .expect("A1 STARTTLS")
      .send("A1 OK go\r\n")
      .startTls()
      .expect("A2 CAPABILITY")
      .send("* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\nA2 OK\r\n")
      .expect("A3 AUTHENTICATE PLAIN YUBleGFtcGxlLnRlc3QAd2VibWFpbABzZWNyZXQ=")
      .send("A3 OK [CAPABILITY " + std::string(afterLogin) + "] Logged in\r\n");
}

// A same-origin request carrying the session cookie with token.
inline http::Request signedInRequest(const std::string& method, const std::string& path, const std::string& token,
                                     const std::string& body = {}) {
  http::Request r;
  r.method = method;
  r.path = path;
  r.body = body;
  r.headers.set("Cookie", std::string(kSessionCookie) + "=" + token);
  r.headers.set("Sec-Fetch-Site", "same-origin");
  return r;
}

}  // namespace wm::webmail
