/*
 * Builds and caches the encoded form of each mailbox's contacts.json. encodeBook turns a loaded
 * file into vCard text per card, ETags, hrefs and escaped ETag XML, plus a ctag and an HTTP date.
 * encoded runs encodedNow on the worker pool; it reuses the cached book while the file's state
 * matches and otherwise loads and encodes again. lock hands out one AsyncMutex per mailbox,
 * created on first use. Both maps are guarded by mu_.
 */
#include "internal/webmail/contacts/book.hpp"

#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/dav/xml.hpp"
#include "platform/dav/dav.hpp"
#include "platform/http/conditional.hpp"

#include <boost/asio/this_coro.hpp>

namespace wm::webmail {

// A linear scan, so when UIDs repeat the first one wins.
std::ptrdiff_t EncodedBook::find(std::string_view uid) const {
  for (std::size_t i = 0; i < contacts.size(); ++i)
    if (contacts[i].uid == uid) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

std::shared_ptr<const EncodedBook> encodeBook(ContactsFile file) {
  auto b = std::make_shared<EncodedBook>();
  b->exists = file.exists;
  b->state = file.state;
  // Nanoseconds become whole seconds by truncation; for example, 5'900'000'000 becomes 5.
  b->mtime = file.exists ? file.state.mtimeNs / 1'000'000'000 : 0;
  // The ctag hashes the file's bytes, so rewriting the same content keeps the ctag. A missing file
  // always gets "none".
  b->ctag = file.exists ? crypto::hexEncode(crypto::sha1(file.text)) : "none";
  b->cards.reserve(file.contacts.size());
  b->etags.reserve(file.contacts.size());
  b->hrefNames.reserve(file.contacts.size());
  b->etagXML.reserve(file.contacts.size());
  // cards, etags, hrefNames and etagXML stay aligned by index with contacts.
  for (const auto& c : file.contacts) {
    b->cards.push_back(encodeCard(c));
    b->etags.push_back(cardETag(b->cards.back()));
    b->hrefNames.push_back(dav::encodeHref(c.uid + ".vcf"));
    b->etagXML.push_back(dav::xmlEscape("\"" + b->etags.back() + "\""));
  }
  b->lastModified = http::formatHttpDate(b->mtime);
  // The contacts are moved in last because the loop above still reads file.contacts.
  b->contacts = std::move(file.contacts);
  return b;
}

// Only one rendered answer is kept per book version. A request with a different key misses, and
// keepRendered replaces the single slot.
std::shared_ptr<const std::string> EncodedBook::rendered(const std::string& key) const {
  std::lock_guard<std::mutex> g(renderedMu_);
  return renderedKey_ == key ? rendered_ : nullptr;
}

void EncodedBook::keepRendered(std::string key, std::shared_ptr<const std::string> body) const {
  std::lock_guard<std::mutex> g(renderedMu_);
  renderedKey_ = std::move(key);
  rendered_ = std::move(body);
}

// mu_ is held only to find or create the entry; the await happens outside it. Entries are never
// erased, so the AsyncMutex pointer stays valid.
awaitable<AsyncMutex::Guard> ContactBooks::lock(std::string_view mailbox) {
  AsyncMutex* mu = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = locks_.find(mailbox);
    // The lock's channel lives on the worker pool's context, which lasts as
    // long as the server (a request's own context may not).
    if (it == locks_.end())
      it = locks_.emplace(std::string(mailbox),
                          std::make_unique<AsyncMutex>(srv.workers.executor())).first;
    mu = it->second.get();
  }
  co_return co_await mu->lock();
}

Result<std::shared_ptr<const EncodedBook>> ContactBooks::encodedNow(const std::string& mailbox) {
  std::shared_ptr<const EncodedBook> cached;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = cache_.find(mailbox); it != cache_.end()) cached = it->second;
  }
  if (cached) {
    auto st = statUserFile(srv.mail, mailbox, kContactsFile);
    // Reuse the cached book while the file still exists with the same recorded state.
    if (st && cached->exists && *st == cached->state) return cached;
    // A cached empty book stays valid while the file is still missing. Any other stat error, or
    // any change, falls through to a fresh load, so errors come from loadContacts.
    if (!st && isNotExist(st.error()) && !cached->exists) return cached;
  }
  WM_TRY(auto file, loadContacts(srv.mail, mailbox));
  auto book = encodeBook(std::move(file));
  // The lock is taken only after loading and encoding, so file work never holds mu_.
  std::lock_guard<std::mutex> g(mu_);
  ++encodings_;
  // When the cache is full and the mailbox is new, it evicts the first key in map order, which is
  // the lowest name, not the least recently used.
  if (cache_.size() >= kCachedBooks && !cache_.contains(mailbox)) cache_.erase(cache_.begin());
  cache_[mailbox] = book;
  return book;
}

awaitable<Result<std::shared_ptr<const EncodedBook>>> ContactBooks::encoded(std::string mailbox) {
  // Capturing mailbox by reference works because the string lives in this coroutine's frame, which
  // stays suspended until run completes.
  co_return co_await srv.workers.run([this, &mailbox] { return encodedNow(mailbox); });
}

std::uint64_t ContactBooks::encodings() const {
  std::lock_guard<std::mutex> g(mu_);
  return encodings_;
}

}  // namespace wm::webmail
