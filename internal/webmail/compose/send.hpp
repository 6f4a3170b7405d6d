#pragma once
// Sending what the user wrote and keeping the mailbox's own copies straight:
// submission to the local submission service, the Sent copy, drafts, and read
// receipts (message disposition notifications).
//
// Every submission opens its own SMTP connection (127.0.0.1:587, STARTTLS,
// AUTH PLAIN) and closes it before returning; the session's IMAP connection
// is held only for the draft and Sent-copy steps, never during submission.
// A send answers as soon as the submission succeeded: the draft removal and
// the Sent copy follow the answer, with the session's lock taken before it,
// so the session's next request already sees them.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/compose/mime_build.hpp"
#include "platform/http/http.hpp"
#include "platform/http/mux.hpp"
#include "platform/imap/client.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

struct Server;
class Session;

inline constexpr std::size_t kSendBodyLimit = 25u << 20;  // 26,214,400 bytes

inline constexpr const char* kNoRecipients = "no recipients";
inline constexpr const char* kNoMaster = "master password not provisioned";

// Where submissions go. The address is fixed; the TLS server name is the
// configured mail host name.
struct SubmitEndpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 587;
  std::string tlsServerName;
};

// SASL PLAIN credentials: the owner's own, or the master user acting for the
// mailbox (authzid = mailbox, user "webmail").
struct SubmitAuth {
  std::string authzid;
  std::string user;
  std::string password;
};

// One submission with explicit endpoint and credentials. `data` must stay
// alive until the call completes.
awaitable<Result<void>> submitTo(SubmitEndpoint ep, SubmitAuth auth, std::string from,
                                 std::vector<std::string> rcpts, std::string_view data);

// The credentials of a session: the owner's password, or the master login
// for a session opened by one ("master password not provisioned" without a
// master secret).
Result<SubmitAuth> sessionAuth(const Server& s, const Session& sess);

// Submits with the session's credentials.
awaitable<Result<void>> submit(Server& s, Session& sess, std::string from,
                               std::vector<std::string> rcpts, std::string_view data);
// The same with master credentials, for work without a session; "not found"
// without a master secret, before connecting.
awaitable<Result<void>> submitMaster(Server& s, std::string mailbox, std::string from,
                                     std::vector<std::string> rcpts, std::string_view data);

// Envelope, sender check, message, submission. Returns the submitted bytes.
// A sender the mailbox may not use is refused with errc::forbidden.
awaitable<Result<std::string>> sendMessage(Server& s, Session& sess, const compose::outgoing& o);

// One APPEND of the bytes with the flags.
awaitable<Result<void>> appendMessage(imap::Connection& c, std::string folder,
                                      std::string_view message, std::vector<std::string> flags);

struct SavedDraft {
  std::uint32_t uid = 0;  // 0 when the server reports no APPENDUID
  std::string folder;     // the Drafts path
};
// Stores the draft (\Draft \Seen) in the folder with the "drafts" role and,
// when prevUID is neither 0 nor the new UID, deletes the previous save.
// "not found" without a Drafts folder.
awaitable<Result<SavedDraft>> appendDraft(imap::Connection& c, std::string_view message,
                                          std::uint32_t prevUID);

// Marks the UID \Deleted in the Drafts folder and expunges it; nothing when
// the mailbox has no Drafts folder.
awaitable<Result<void>> deleteDraft(imap::Connection& c, std::uint32_t uid);

// deleteDraft on the session's connection when uid is not 0; errors dropped.
awaitable<void> removeSentDraft(Session& sess, std::uint32_t uid);

// The read receipt (multipart/report) as sent; exposed for tests.
Result<std::string> buildMDN(std::string_view mailbox, std::string_view receiptTo,
                             std::string_view subject, std::string_view messageID);
// Builds and submits the read receipt to the (trimmed) receipt address.
awaitable<Result<void>> sendMDN(Server& s, Session& sess, std::string receiptTo,
                                std::string subject, std::string messageID);

// ---- routes ---------------------------------------------------------------

// Registers sending, drafts, receipts, identities, signatures, templates
// and the recipient history.
void registerComposeRoutes(http::Mux& m, Server& s);

awaitable<void> handleSend(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleSaveDraft(Server& s, http::Request& r, http::ResponseWriter& w,
                                Session& sess);
awaitable<void> handleDeleteDraft(Server& s, http::Request& r, http::ResponseWriter& w,
                                  Session& sess);
awaitable<void> handleReceipt(Server& s, http::Request& r, http::ResponseWriter& w,
                              Session& sess);

}  // namespace wm::webmail
