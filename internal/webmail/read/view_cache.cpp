/*
 * Keeps views in a list ordered by use, with a hash map from each key to its list node. The
 * entries' accounted bytes are summed in used_ and held within the cap by evicting from the list's
 * tail.
 */
#include "internal/webmail/read/view_cache.hpp"

#include <functional>

namespace wm::webmail {
namespace {

// Per-entry bookkeeping beyond the strings: the list node, the index node
// and its bucket, the shared pointer's control block.
constexpr std::size_t kEntryOverhead = 160;

}  // namespace

ViewCache::ViewCache(std::size_t capBytes) : cap_(capBytes) {}

std::size_t ViewCache::KeyHash::operator()(const ViewKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.mailbox);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(k.folder));
  mix(k.uidValidity);
  mix(k.uid);
  mix(k.images ? 1 : 0);
  return h;
}

std::size_t ViewCache::entryBytes(const ViewKey& key, const MessageView& view) {
  return kEntryOverhead + sizeof(Entry) + key.mailbox.size() + key.folder.size() + view.bytes();
}

std::shared_ptr<const MessageView> ViewCache::find(const ViewKey& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice moves the node to the front without invalidating the iterator the index holds.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->view;
}

void ViewCache::put(const ViewKey& key, std::shared_ptr<const MessageView> view) {
  if (!view) return;
  const std::size_t n = entryBytes(key, *view);
  // The size is checked before locking and returns early, so an oversize view leaves any entry
  // under the key as it is.
  if (n > cap_ / 8) return;
  std::lock_guard lock(mu_);
  // The old entry is dropped first, so its bytes don't count against the new one.
  if (auto it = index_.find(key); it != index_.end()) dropLocked(it->second);
  while (!lru_.empty() && used_ + n > cap_) dropLocked(std::prev(lru_.end()));
  lru_.push_front(Entry{key, std::move(view), n});
  index_.emplace(key, lru_.begin());
  used_ += n;
}

void ViewCache::dropLocked(List::iterator it) {
  used_ -= it->bytes;
  // The index entry is erased while the node still exists, since it->key lives in that node.
  index_.erase(it->key);
  lru_.erase(it);
}

std::size_t ViewCache::bytes() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t ViewCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace wm::webmail
