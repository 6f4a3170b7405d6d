#pragma once
// Connections to the local IMAP server for a mailbox: plain TCP upgraded with
// STARTTLS (any certificate accepted, the mail host name as TLS server name),
// then either the owner's password (LOGIN) or the program's master user
// (AUTHENTICATE PLAIN with the mailbox as authorisation identity).

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "platform/imap/client.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wm::webmail {

inline constexpr const char* kMasterUser = "webmail";
inline constexpr const char* kNoMasterSecret = "webmail master password not provisioned";

struct ImapSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 143;
  std::string tlsServerName;  // the mail host name
  std::string masterSecret;   // empty when not provisioned
  // Time limits of connecting, logging in and each command. A step that
  // runs out ends its connection with imap::errc::timeout; the session's
  // next use() then connects anew.
  imap::Deadlines deadlines;
};

using ImapConn = std::unique_ptr<imap::Connection>;

// Connects and upgrades with STARTTLS; no login. A dial that runs out of
// time fails with imap::errc::timeout.
awaitable<Result<ImapConn>> dialIMAP(const ImapSettings& cfg);
// Dial and password login. On a refused login the connection is closed and
// the server's answer returned.
awaitable<Result<ImapConn>> authForm(const ImapSettings& cfg, std::string mailbox,
                                     std::string password);
// Dial and master login on behalf of the mailbox; fails at once with
// "webmail master password not provisioned" without a master secret.
awaitable<Result<ImapConn>> authMaster(const ImapSettings& cfg, std::string mailbox);

}  // namespace wm::webmail
