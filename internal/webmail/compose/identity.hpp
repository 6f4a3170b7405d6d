#pragma once
// What the composer needs besides the message: the addresses a mailbox may
// send as (itself and the aliases that deliver into it) with their display
// names and default signatures, the user's signatures and templates, and the
// history of recipients for address completion. Also the sender check that
// every sending path runs (resolveIdentity).
//
// Files of the per-mailbox directory: identities.json (object keyed by
// lower-cased address), signatures.json, templates.json (arrays, two-space
// indentation) and recents.json (compact array). A missing or undecodable
// file reads as empty.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/mail/manager.hpp"
#include "platform/http/http.hpp"

#include <boost/describe.hpp>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

struct Server;
class Session;

// One sender identity as the client sees it.
struct identity {
  std::string address;   // the sender address
  std::string name;      // display name used in From
  std::string sigNew;    // signature id for new messages; empty: the user's default
  std::string sigReply;  // signature id for replies and forwards; empty: the default
  bool primary = false;  // true only for the mailbox's own address
};
BOOST_DESCRIBE_STRUCT(identity, (), (address, name, sigNew, sigReply, primary))

// The stored part of an identity (identities.json values).
struct identityCfg {
  std::string name;
  std::string sigNew;
  std::string sigReply;
};
BOOST_DESCRIBE_STRUCT(identityCfg, (), (name, sigNew, sigReply))

struct signatureEntry {
  std::string id;    // chosen by the client
  std::string name;  // at most 80 bytes
  std::string html;  // at most 200,000 bytes; plain text when plain is set
  bool plain = false;
};
BOOST_DESCRIBE_STRUCT(signatureEntry, (), (id, name, html, plain))

struct mailTemplate {
  std::string id;    // chosen by the client
  std::string name;  // at most 80 bytes
  std::string body;  // HTML, at most 100,000 bytes
};
BOOST_DESCRIBE_STRUCT(mailTemplate, (), (id, name, body))

inline constexpr std::size_t kMaxSignatures = 20;
inline constexpr std::size_t kMaxTemplates = 100;
inline constexpr std::size_t kMaxRecents = 500;
inline constexpr std::size_t kRecipientMatches = 20;

// The refusal of a sender the mailbox may not use (code errc::forbidden).
inline constexpr const char* kIdentityError = "you can only send from your own address or aliases";

// Lower-cased addresses the mailbox may send as: itself, plus the source of
// every forward of the record's owner with a destination (trimmed) equal to
// the mailbox without regard to case. Only the mailbox itself when the record
// or the forwards cannot be read.
std::set<std::string> identityAddrs(const mail::Manager& mail, std::string_view mailbox);

// The mailbox (as given, primary) first, then the other allowed addresses in
// ascending order, each with its stored name and signatures.
std::vector<identity> identities(const mail::Manager& mail, const std::string& mailbox);

struct Sender {
  std::string address;
  std::string name;
};

// The sender of a message whose From the user typed. Empty From, or the
// mailbox in any case: the mailbox as given. An allowed alias: the address as
// typed. The display name always comes from identities.json, never from the
// typed From. Anything else fails with kIdentityError.
Result<Sender> resolveIdentity(const mail::Manager& mail, const std::string& mailbox,
                               std::string_view from);

std::map<std::string, identityCfg> loadIdentityCfg(const mail::Manager& mail,
                                                   std::string_view mailbox);
Result<void> saveIdentityCfg(const mail::Manager& mail, std::string_view mailbox,
                             const std::map<std::string, identityCfg>& cfg);
// Keeps entries for allowed addresses only (key: trimmed, lower-cased), the
// name cut to 200 bytes then trimmed, signature ids cut to 64 bytes, and
// writes them as the whole file.
Result<void> saveIdentities(const mail::Manager& mail, std::string_view mailbox,
                            const std::vector<identity>& list);

// The stored list, bounded and sanitised again as saveSignatures does (the
// file belongs to the mailbox user); when it is empty and the settings still
// hold a non-blank single signature of earlier versions, that one as
// {"sig1", "Default"}.
std::vector<signatureEntry> loadSignatures(const mail::Manager& mail, std::string_view mailbox);
// The first 20 entries; html bounded to 200,000 bytes (size and nesting,
// html::boundHTML) before it is sanitised (unless plain), then cut to that
// size; name cut to 80 bytes.
Result<void> saveSignatures(const mail::Manager& mail, std::string_view mailbox,
                            std::vector<signatureEntry> list);

// The stored list, bounded and sanitised again as saveTemplates does.
std::vector<mailTemplate> loadTemplates(const mail::Manager& mail, std::string_view mailbox);
// The first 100 entries; body bounded to 100,000 bytes (size and nesting)
// before it is sanitised, then cut to that size; name cut to 80 bytes.
Result<void> saveTemplates(const mail::Manager& mail, std::string_view mailbox,
                           std::vector<mailTemplate> list);

// Most recent first.
std::vector<std::string> loadRecents(const mail::Manager& mail, std::string_view mailbox);
// Puts the entries (as typed) in front of the stored ones: trimmed, blanks
// dropped, the first of each case-insensitive duplicate kept, at most 500.
// Serialised per mailbox, so two sends finishing together both land.
Result<void> addRecents(const mail::Manager& mail, std::string_view mailbox,
                        const std::vector<std::string>& entries);
// Stored entries containing q (trimmed, compared in lower case), at most 20,
// most recent first; every entry matches an empty q.
std::vector<std::string> matchRecents(const std::vector<std::string>& stored, std::string_view q);

// Text cut to at most n bytes without splitting a UTF-8 sequence.
std::string cutBytes(std::string_view s, std::size_t n);

// ---- routes ---------------------------------------------------------------
// PUT replaces the stored list and answers like a read; other methods read.

awaitable<void> handleSignatures(Server& s, http::Request& r, http::ResponseWriter& w,
                                 Session& sess);
awaitable<void> handleTemplates(Server& s, http::Request& r, http::ResponseWriter& w,
                                Session& sess);
// Query q, any method: {"recipients": [...]}.
awaitable<void> handleRecipients(Server& s, http::Request& r, http::ResponseWriter& w,
                                 Session& sess);
awaitable<void> handleIdentities(Server& s, http::Request& r, http::ResponseWriter& w,
                                 Session& sess);

}  // namespace wm::webmail
