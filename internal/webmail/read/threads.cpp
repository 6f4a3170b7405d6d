/*
 * Builds a conversation by IMAP header searches. fetchThread takes the message's root id, searches
 * the requested folder and then the inbox, sent and archive folders for messages naming that root,
 * drops repeated Message-IDs and sorts by date. fetchThreadAux makes one combined search for many
 * roots in the other such folders and fetches headers only. Every search needs its folder selected
 * on the shared connection, so these calls change the selected folder.
 */
#include "internal/webmail/read/threads.hpp"

#include "internal/base/text.hpp"
#include "internal/webmail/read/folders.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace wm::webmail {
namespace {

bool isThreadRole(std::string_view role) { return role == "inbox" || role == "sent" || role == "archive"; }

// The requested folder, then the thread folders in list order, no repeats.
awaitable<std::vector<std::string>> threadFolders(imap::Connection& c, const std::string& folder) {
  // The requested folder comes first even without a thread role, so its copies win the Message-ID
  // dedup in fetchThread; a failed folder listing leaves it as the only folder.
  std::vector<std::string> out{folder};
  auto folders = co_await listFolders(c);
  if (!folders) co_return out;
  for (const auto& f : *folders) {
    if (isThreadRole(f.special) && std::find(out.begin(), out.end(), f.path) == out.end()) {
      out.push_back(f.path);
    }
  }
  co_return out;
}

// Matches of the criterion in one folder; nothing on any IMAP error. Here and
// below, selecting a folder the connection still has selected is a NOOP.
awaitable<std::vector<messageHeader>> searchThreadFolder(imap::Connection& c, const std::string& folder,
                                                         const imap::SearchKey& crit) {
  auto sel = co_await c.ensureSelected(folder);
  if (!sel) co_return std::vector<messageHeader>{};
  auto uids = co_await c.uidSearch(crit);
  if (!uids || uids->empty()) co_return std::vector<messageHeader>{};
  const auto n = static_cast<std::int64_t>(uids->size());
  auto page = co_await fetchPage(c, std::move(*uids), 0, n);
  if (!page) co_return std::vector<messageHeader>{};
  co_return std::move(page->messages);
}

imap::SearchKey rootCriterion(const std::string& root) {
  // Matches the root message by its Message-ID and every message that lists the root in
  // References.
  return imap::SearchKey::or_(imap::SearchKey::header("References", root),
                              imap::SearchKey::header("Message-ID", root));
}

}  // namespace

std::string threadRoot(const messageHeader& h) {
  // The first References token is the oldest ancestor by mail convention, so replies at any depth
  // share it; e.g. '<a@x> <b@y>' gives '<a@x>'. With no References the message is its own root.
  std::string_view refs = trim(h.References);
  if (!refs.empty()) {
    size_t end = 0;
    while (end < refs.size() && !std::isspace(static_cast<unsigned char>(refs[end]))) ++end;
    return std::string(refs.substr(0, end));
  }
  return std::string(trim(h.MessageID));
}

std::vector<std::string> dedupeRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& r : roots) {
    std::string t(trim(r));
    if (t.empty() || seen.contains(t)) continue;
    seen.insert(t);
    out.push_back(std::move(t));
    // The cap is checked after each new root, so at most kThreadAuxRoots come back; e.g. [' <a> ',
    // '<a>', '', '<b>'] gives ['<a>', '<b>'].
    if (out.size() == kThreadAuxRoots) break;
  }
  return out;
}

awaitable<Result<std::vector<threadMsg>>> fetchThread(imap::Connection& c, std::string_view folder,
                                                      std::uint32_t uid) {
  const std::string name(folder);
  auto sel = co_await c.ensureSelected(name);
  if (!sel) co_return sel.error();
  auto first = co_await fetchPage(c, {uid}, 0, 1);
  if (!first) co_return first.error();
  if (first->messages.empty()) co_return makeError("not found");
  messageHeader self = std::move(first->messages.front());

  const std::string root = threadRoot(self);
  std::vector<threadMsg> out;
  // Without any id nothing can be searched, so the thread is the message alone.
  if (root.empty()) {
    out.push_back(withFolder(std::move(self), name));
    co_return out;
  }
  const imap::SearchKey crit = rootCriterion(root);
  const std::vector<std::string> folders = co_await threadFolders(c, name);
  std::set<std::string, std::less<>> seen;
  for (const auto& f : folders) {
    auto found = co_await searchThreadFolder(c, f, crit);
    for (auto& h : found) {
      // Keys are trimmed and lower-cased so the same message found in two folders counts once;
      // messages with no Message-ID are never merged.
      const std::string key = lowerASCII(trim(h.MessageID));
      if (!key.empty()) {
        if (seen.contains(key)) continue;
        seen.insert(key);
      }
      out.push_back(withFolder(std::move(h), f));
    }
  }
  // If every search failed or found nothing, the message itself is still returned.
  if (out.empty()) out.push_back(withFolder(std::move(self), name));
  // A stable sort keeps folder and search order among equal dates.
  std::stable_sort(out.begin(), out.end(), [](const threadMsg& a, const threadMsg& b) { return a.Date < b.Date; });
  // End in the folder the user is looking at.
  auto back = co_await c.ensureSelected(name);
  (void)back;
  co_return out;
}

awaitable<std::vector<messageHeader>> fetchAuxHeaders(imap::Connection& c,
                                                      const std::vector<std::uint32_t>& uids) {
  imap::FetchItems it;
  it.uid = true;
  it.flags = true;
  it.envelope = true;
  it.internalDate = true;
  it.bodyStructure = true;
  it.sections = {imap::FetchSection::headerFields({"References"})};
  auto fetched = co_await c.uidFetch(uids, it);
  std::vector<messageHeader> out;
  if (!fetched) co_return out;
  for (const auto& m : *fetched) {
    messageHeader h = headerFromEnvelope(m);
    h.Labels.clear();
    // Each fetched section replaces References, so the last one wins; its header text is reduced
    // to the bracketed ids.
    for (const auto& s : m.sections) h.References = parseReferencesHeader(s.data);
    out.push_back(std::move(h));
  }
  co_return out;
}

awaitable<Result<std::vector<threadMsg>>> fetchThreadAux(imap::Connection& c,
                                                         std::string_view currentFolder,
                                                         const std::vector<std::string>& roots) {
  const std::string current(currentFolder);
  std::vector<threadMsg> out;
  if (roots.empty()) co_return out;
  std::optional<imap::SearchKey> crit;
  for (const auto& r : roots) {
    imap::SearchKey one = imap::SearchKey::or_(imap::SearchKey::header("Message-ID", r),
                                               imap::SearchKey::header("References", r));
    // Folds the roots left to right into one OR tree so each folder needs a single search; e.g.
    // roots r1, r2 give OR(OR(Message-ID r1, References r1), OR(Message-ID r2, References r2)).
    crit = crit ? imap::SearchKey::or_(std::move(*crit), std::move(one)) : std::move(one);
  }
  auto folders = co_await listFolders(c);
  if (!folders) co_return folders.error();
  for (const auto& f : *folders) {
    // The current folder is skipped, and a folder that fails to select or search is passed over;
    // only a folder listing error fails the call. The current folder is not selected again
    // afterwards.
    if (!isThreadRole(f.special) || f.path == current) continue;
    auto sel = co_await c.ensureSelected(f.path);
    if (!sel) continue;
    auto uids = co_await c.uidSearch(*crit);
    if (!uids || uids->empty()) continue;
    auto found = co_await fetchAuxHeaders(c, *uids);
    for (auto& h : found) out.push_back(withFolder(std::move(h), f.path));
  }
  co_return out;
}

}  // namespace wm::webmail
