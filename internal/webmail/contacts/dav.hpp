#pragma once
// The CardDAV address book under /dav/ (RFC 6352 on WebDAV, RFC 4918).
//
//   /.well-known/carddav           301 to /dav/, no sign-in
//   /dav/                          discovery: current-user-principal
//   /dav/<login>/                  the principal: addressbook-home-set
//   /dav/<login>/addressbooks/     the home set, holding one book
//   /dav/<login>/addressbooks/default/           the book (the contacts)
//   /dav/<login>/addressbooks/default/<UID>.vcf  one contact
//
// Every request signs in with HTTP Basic. A password is checked by an IMAP
// login, through the same failure table and lock-outs as the web sign-in
// (keyed by the client address): a locked-out client is answered 401
// without asking the IMAP server, a refused password counts as a failure
// and only a real IMAP success clears failures. A checked password is
// remembered (SHA-256 of it) for 300 seconds, and forgotten at once when
// the mailbox logs out everywhere (its session version changes).
//
// The book is always the signed-in login's: any other path answers 404.
// Writes (PUT, DELETE) hold the mailbox's lock, check If-Match and
// If-None-Match against the stored card (412), refuse a book that would
// pass 5000 contacts (507, nothing saved) and answer the ETag of the card as
// stored. Reads answer from the encoded book, cached by the file's state.

#include "internal/base/async.hpp"
#include "internal/webmail/contacts/book.hpp"
#include "internal/webmail/session/session.hpp"
#include "platform/http/http.hpp"
#include "platform/http/mux.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace wm::webmail {

inline constexpr std::size_t kDavCardLimit = 1u << 20;  // the book's maximum resource size
inline constexpr const char* kDavRealm = "Basic realm=\"Kestrune Contacts\", charset=\"UTF-8\"";

// Logins checked against the IMAP server: login name -> SHA-256 of the
// password, until when, and the mailbox's session version at the time.
class DavLogins {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{300};
  static constexpr std::size_t kMaxEntries = 10000;

  explicit DavLogins(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  // Whether the name's entry holds this digest and version and has not
  // expired (the digests are compared in constant time).
  bool accepts(const std::string& name, const std::string& digest, std::int64_t version) const;
  void remember(const std::string& name, const std::string& digest, std::int64_t version);

 private:
  struct Entry {
    std::string digest;
    std::chrono::steady_clock::time_point expires;
    std::int64_t version = 0;
  };
  Clock clock_;
  mutable std::mutex mu_;  // davMu
  std::map<std::string, Entry, std::less<>> cache_;
};

// The feature object: books, CardDAV logins, and the sign-in limits it
// shares with the web sign-in.
struct Contacts {
  Contacts(Server& s, SignIn& in, DavLogins::Clock clock = [] {
    return std::chrono::steady_clock::now();
  })
      : books(s), signIn(in), logins(std::move(clock)) {}

  ContactBooks books;
  SignIn& signIn;
  DavLogins logins;
  std::atomic<std::uint64_t> imapChecks{0};  // IMAP logins made for CardDAV
};

// The signed-in login of a CardDAV request.
struct DavUser {
  std::string login;    // trimmed, lower case: the name in paths
  std::string mailbox;  // the mailbox record's own spelling, for its files
};

// Basic credentials checked as described above; nullopt means refused.
awaitable<std::optional<DavUser>> davAuth(Contacts& c, const http::Request& r);

awaitable<void> handleDav(Contacts& c, http::Request& r, http::ResponseWriter& w);

// The web routes (routes.hpp), /.well-known/carddav and /dav/.
void registerContactsRoutes(http::Mux& m, Contacts& c);

}  // namespace wm::webmail
