#pragma once
// The contacts feature object: per-mailbox write locks and the encoded books
// CardDAV answers from, cached by the state of contacts.json so an unchanged
// book is read and encoded once.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/contacts/contacts.hpp"
#include "internal/webmail/core/server.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

// One version of a book with every card encoded.
struct EncodedBook {
  bool exists = false;
  safedir::FileState state;
  std::string ctag;                 // changes with every version of the file
  std::int64_t mtime = 0;           // Unix seconds of the file; 0 without one
  std::vector<Contact> contacts;    // as stored
  std::vector<std::string> cards;   // encodeCard of each
  std::vector<std::string> etags;   // cardETag of each
  // What every CardDAV listing writes per card, made once per version.
  std::vector<std::string> hrefNames;  // the UID + ".vcf", percent-encoded
  std::vector<std::string> etagXML;    // "\"etag\"", XML-escaped
  std::string lastModified;            // HTTP date of mtime

  // Index of the first contact with this UID, or -1.
  std::ptrdiff_t find(std::string_view uid) const;

  // The last whole answer rendered from this version for a request key
  // (a listing asked again of an unchanged book is not rendered again).
  std::shared_ptr<const std::string> rendered(const std::string& key) const;
  void keepRendered(std::string key, std::shared_ptr<const std::string> body) const;

 private:
  mutable std::mutex renderedMu_;
  mutable std::string renderedKey_;
  mutable std::shared_ptr<const std::string> rendered_;
};

// The encoded form of a loaded file.
std::shared_ptr<const EncodedBook> encodeBook(ContactsFile file);

class ContactBooks {
 public:
  static constexpr std::size_t kCachedBooks = 64;

  explicit ContactBooks(Server& s) : srv(s) {}
  ContactBooks(const ContactBooks&) = delete;
  ContactBooks& operator=(const ContactBooks&) = delete;

  Server& srv;

  // The lock every read-modify-write of this mailbox's book holds (web
  // routes and CardDAV alike); other mailboxes are not held up.
  awaitable<AsyncMutex::Guard> lock(std::string_view mailbox);

  // The book as stored now, from the cache when the file did not change
  // (file work on the worker pool). Errors as loadContacts.
  awaitable<Result<std::shared_ptr<const EncodedBook>>> encoded(std::string mailbox);

  // Books encoded since start (tests and benchmarks: cache hits encode none).
  std::uint64_t encodings() const;

 private:
  Result<std::shared_ptr<const EncodedBook>> encodedNow(const std::string& mailbox);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<AsyncMutex>, std::less<>> locks_;
  std::map<std::string, std::shared_ptr<const EncodedBook>, std::less<>> cache_;
  std::uint64_t encodings_ = 0;
};

}  // namespace wm::webmail
