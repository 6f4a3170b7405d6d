/*
 * Turns an IMAP LIST reply into the folder list the web client shows and answers role lookups from
 * it. specialUse assigns a role to each entry and folderInfoFrom converts it; foldersFromList
 * drops unselectable entries and sorts the rest. listFolders and findSpecialFolder run a fresh
 * LIST on every call. ensureFolder and isMissingMailbox read server error text, which lets
 * moveMessage create a target on demand.
 */
#include "internal/webmail/read/folders.hpp"

#include "internal/base/text.hpp"

#include <algorithm>

namespace wm::webmail {
namespace {

}  // namespace

int roleOrder(std::string_view role) {
  static constexpr std::string_view kOrder[] = {"inbox", "drafts", "sent", "archive", "junk", "trash"};
  // The lookup is linear and case-sensitive, so "Inbox" or any unknown role falls through to 6 and
  // sorts after all known roles.
  for (int i = 0; i < 6; ++i) {
    if (role == kOrder[i]) return i;
  }
  return 6;
}

std::string specialUse(const imap::ListEntry& e) {
  // INBOX is recognised by name in any case before attributes are looked at, so an INBOX carrying
  // \Trash still gets the role inbox.
  if (lowerASCII(e.name) == "inbox") return "inbox";
  static constexpr std::pair<std::string_view, std::string_view> kAttrs[] = {
      {"\\Sent", "sent"}, {"\\Drafts", "drafts"}, {"\\Junk", "junk"},
      {"\\Trash", "trash"}, {"\\Archive", "archive"}};
  // The order of kAttrs decides between several attributes: a mailbox with both \Trash and \Sent
  // is sent.
  for (const auto& [attr, role] : kAttrs) {
    if (std::find(e.attributes.begin(), e.attributes.end(), attr) != e.attributes.end()) {
      return std::string(role);
    }
  }
  // The whole lower-cased path is compared, so "INBOX.Trash" gets no role from its name.
  const std::string p = lowerASCII(e.name);
  if (p == "junk" || p == "spam") return "junk";
  if (p == "sent") return "sent";
  if (p == "trash") return "trash";
  if (p == "drafts") return "drafts";
  if (p == "archive") return "archive";
  return "";
}

folderInfo folderInfoFrom(const imap::ListEntry& e) {
  folderInfo f;
  f.path = e.name;
  f.name = e.name;
  // Delimiter 0 means a flat name: name stays the full path, depth stays 0 and delim stays empty.
  if (e.delimiter != 0) {
    f.delim = std::string(1, e.delimiter);
    // For "INBOX.Projects.2024" with '.', the two delimiters give depth 2, and the text after the
    // last one gives the name "2024".
    f.depth = std::count(e.name.begin(), e.name.end(), e.delimiter);
    if (size_t k = e.name.rfind(e.delimiter); k != std::string::npos) f.name = e.name.substr(k + 1);
  }
  f.special = specialUse(e);
  // Counts stay 0 when the entry has no STATUS data or when STATUS omitted a field.
  if (e.status) {
    f.total = e.status->messages.value_or(0);
    f.unread = e.status->unseen.value_or(0);
  }
  return f;
}

std::vector<folderInfo> foldersFromList(const std::vector<imap::ListEntry>& entries) {
  std::vector<folderInfo> out;
  for (const auto& e : entries) {
    if (e.hasAttribute("\\NonExistent") || e.hasAttribute("\\Noselect")) continue;
    out.push_back(folderInfoFrom(e));
  }
  // Roles come first by roleOrder, then case-insensitive paths. For example, "Old Sent" sorts
  // before "Sent" within the sent role.
  std::stable_sort(out.begin(), out.end(), [](const folderInfo& a, const folderInfo& b) {
    const int ra = roleOrder(a.special), rb = roleOrder(b.special);
    if (ra != rb) return ra < rb;
    return lowerASCII(a.path) < lowerASCII(b.path);
  });
  return out;
}

awaitable<Result<std::vector<folderInfo>>> listFolders(imap::Connection& c) {
  auto entries = co_await c.list();
  if (!entries) co_return entries.error();
  co_return foldersFromList(*entries);
}

awaitable<Result<std::string>> findSpecialFolder(imap::Connection& c, std::string_view role) {
  const std::string want(role);
  auto folders = co_await listFolders(c);
  if (!folders) co_return folders.error();
  for (const auto& f : *folders) {
    // The list is already sorted, so the first hit is the alphabetically first folder with that
    // role.
    if (f.special == want) co_return f.path;
  }
  co_return std::string();
}

awaitable<Result<void>> ensureFolder(imap::Connection& c, std::string_view name) {
  auto r = co_await c.create(name);
  if (!r && lowerASCII(r.error().text).find("exist") == std::string::npos) co_return r.error();
  co_return Result<void>{};
}

bool isMissingMailbox(const Error* e) {
  if (!e) return false;
  // Both sides are upper-cased, so each phrase matches in any case.
  const std::string t = upperASCII(e->text);
  return t.find("TRYCREATE") != std::string::npos || t.find("DOESN'T EXIST") != std::string::npos ||
         t.find("DOES NOT EXIST") != std::string::npos;
}

awaitable<Result<void>> renameFolder(imap::Connection& c, std::string_view oldName,
                                     std::string_view newName) {
  co_return co_await c.rename(oldName, newName);
}

}  // namespace wm::webmail
