#pragma once
// Computed message views kept in memory, so that opening a message again skips
// fetching its bytes and parsing and sanitising them.
//
// A message's bytes never change while its folder keeps its UIDVALIDITY, so a
// view is keyed by mailbox, folder, UIDVALIDITY, UID and whether remote images
// are shown; what can change between opens is not in the view (see
// MessageView). The views held are bounded by a byte cap: the least recently
// used go first, and a view larger than an eighth of the cap is never kept.
//
// Safe to use from several threads at once: the lock is held only for the
// map and list operations of one call, never across a suspension.

#include "internal/webmail/read/message_view.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wm::webmail {

struct ViewKey {
  std::string mailbox;
  std::string folder;
  std::uint32_t uidValidity = 0;
  std::uint32_t uid = 0;
  bool images = false;  // remote images shown (asked for, or the owner's setting)

  bool operator==(const ViewKey&) const = default;
};

class ViewCache {
 public:
  // At most capBytes of views and keys; a single entry over capBytes / 8 is
  // not kept.
  explicit ViewCache(std::size_t capBytes);
  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // The view under the key, now the most recently used; null when none.
  std::shared_ptr<const MessageView> find(const ViewKey& key);
  // Keeps the view under the key (replacing one there), dropping the least
  // recently used until it fits. An entry too large for the cache is not
  // kept, and one already under the key is left as it is.
  void put(const ViewKey& key, std::shared_ptr<const MessageView> view);

  std::size_t cap() const { return cap_; }
  // Bytes accounted to the entries held (views, keys, bookkeeping).
  std::size_t bytes() const;
  std::size_t size() const;

  // The bytes one entry is accounted.
  static std::size_t entryBytes(const ViewKey& key, const MessageView& view);

 private:
  struct Entry {
    ViewKey key;
    std::shared_ptr<const MessageView> view;
    std::size_t bytes = 0;
  };
  struct KeyHash {
    std::size_t operator()(const ViewKey& k) const;
  };
  using List = std::list<Entry>;

  void dropLocked(List::iterator it);

  const std::size_t cap_;
  mutable std::mutex mu_;
  List lru_;  // most recently used first
  std::unordered_map<ViewKey, List::iterator, KeyHash> index_;
  std::size_t used_ = 0;
};

}  // namespace wm::webmail
