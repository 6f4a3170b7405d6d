#pragma once
// Test helper: the first connection of a session to a scripted IMAP peer,
// as the session makes it: STARTTLS, then the master login on behalf of
// a@example.test with the secret "secret" (tags A1 to A3).

#include "platform/imap/fake_server_test.hpp"

#include <string>
#include <string_view>

namespace wm::webmail {

// afterLogin: the capabilities the server announces with the login's OK.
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

}  // namespace wm::webmail
