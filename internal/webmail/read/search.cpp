/*
 * Runs the IMAP server's UID SEARCH on one folder with paging, works out which folders a search
 * scope covers from the folder listing, and searches a list of folders one at a time to merge
 * their newest matches. All of it goes through the caller's one connection, so each folder is
 * selected just before it is searched. searchMessages and searchAcross only build a text criterion
 * and pass it to the shared steps.
 */
#include "internal/webmail/read/search.hpp"

#include "internal/webmail/read/folders.hpp"

#include <algorithm>

// Folders are selected with ensureSelected: a NOOP when the connection still
// has the folder selected, which spares a large folder's re-SELECT.

namespace wm::webmail {

awaitable<Result<messagePage>> searchMessages(imap::Connection& c, std::string_view folder,
                                              std::string_view text, std::int64_t page, int size) {
  const std::string name(folder);
  const imap::SearchKey key = imap::SearchKey::text(text);
  // IMAP searches the selected mailbox, so selection must succeed before UID SEARCH; its error is
  // returned unchanged.
  auto sel = co_await c.ensureSelected(name);
  if (!sel) co_return sel.error();
  auto uids = co_await c.uidSearch(key);
  if (!uids) co_return uids.error();
  // Paging is left to fetchPage, which receives every matching UID.
  co_return co_await fetchPage(c, std::move(*uids), page, size);
}

awaitable<Result<std::vector<std::string>>> searchScopeFolders(imap::Connection& c,
                                                               std::string_view folder,
                                                               std::string_view scope) {
  const std::string name(folder);
  // Only the exact string "all" widens the scope; any other value, empty included, means the
  // folder and what lies below it.
  const bool all = scope == "all";
  auto folders = co_await listFolders(c);
  if (!folders) co_return folders.error();
  std::vector<std::string> out;
  if (all) {
    for (const auto& f : *folders) out.push_back(f.path);
    // A successful but empty listing still yields the requested folder, so a successful result is
    // never empty.
    if (out.empty()) out.push_back(name);
    co_return out;
  }
  std::string delim = "/";
  for (const auto& f : *folders) {
    if (f.path == name) {
      if (!f.delim.empty()) delim = f.delim;
      break;
    }
  }
  out.push_back(name);
  // Adding the delimiter keeps out siblings that share a name prefix: for "Work" with "/",
  // "Work/Old" is included but "Workshop" is not.
  const std::string prefix = name + delim;
  for (const auto& f : *folders) {
    if (f.path != name && f.path.starts_with(prefix)) out.push_back(f.path);
  }
  co_return out;
}

awaitable<Result<crossResult>> searchAcrossCrit(imap::Connection& c,
                                                const std::vector<std::string>& folders,
                                                const imap::SearchKey& criterion) {
  crossResult out;
  for (const auto& folder : folders) {
    // A refusal for one folder skips it; a connection that ended fails all.
    auto sel = co_await c.ensureSelected(folder);
    if (!sel) {
      // ended() tells a dead connection apart from a refusal for this folder; only a dead
      // connection aborts the whole search.
      if (c.ended()) co_return sel.error();
      continue;
    }
    auto uids = co_await c.uidSearch(criterion);
    if (!uids) {
      if (c.ended()) co_return uids.error();
      continue;
    }
    // Counted before capping, so total may exceed the number of messages returned.
    out.total += uids->size();
    std::sort(uids->begin(), uids->end(), std::greater<>());
    // Sorting descending and then truncating keeps the highest UIDs, the most recently added: of
    // 500 matches, only the top 120 are fetched.
    if (uids->size() > kSearchFolderCap) uids->resize(kSearchFolderCap);
    const auto n = static_cast<std::int64_t>(uids->size());
    // Page 0 sized to the count fetches every kept UID in one call.
    auto page = co_await fetchPage(c, std::move(*uids), 0, n);
    if (!page) {
      if (c.ended()) co_return page.error();
      continue;
    }
    for (auto& h : page->messages) out.messages.push_back(withFolder(std::move(h), folder));
  }
  // stable_sort keeps folder order and fetch order among equal dates before the overall cap cuts
  // the list.
  std::stable_sort(out.messages.begin(), out.messages.end(),
                   [](const threadMsg& a, const threadMsg& b) { return a.Date > b.Date; });
  if (out.messages.size() > kSearchResultCap) out.messages.resize(kSearchResultCap);
  co_return out;
}

awaitable<Result<crossResult>> searchAcross(imap::Connection& c,
                                            const std::vector<std::string>& folders,
                                            std::string_view text) {
  const imap::SearchKey key = imap::SearchKey::text(text);
  co_return co_await searchAcrossCrit(c, folders, key);
}

}  // namespace wm::webmail
