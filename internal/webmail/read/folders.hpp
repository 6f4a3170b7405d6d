#pragma once
// The mailbox's IMAP folders: the sorted list with counts and roles, lookup
// by role, creation on demand and the server's "no such folder" answer.
// Folders live only on the IMAP server; nothing is cached here.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "platform/imap/client.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

// One folder as the web client sees it. JSON members in this order.
struct folderInfo {
  std::string name;     // last component of the path
  std::string path;     // full mailbox name (UTF-8), what requests pass back as "folder"
  std::string special;  // "inbox", "drafts", "sent", "archive", "junk", "trash" or ""
  std::string delim;    // hierarchy delimiter, "" when none
  std::int64_t depth = 0;   // delimiters in the path
  std::int64_t unread = 0;  // STATUS UNSEEN, 0 without status
  std::int64_t total = 0;   // STATUS MESSAGES, 0 without status
};
BOOST_DESCRIBE_STRUCT(folderInfo, (), (name, path, special, delim, depth, unread, total))

// Sort position of a role: inbox 0, drafts 1, sent 2, archive 3, junk 4,
// trash 5, anything else 6.
int roleOrder(std::string_view role);

// Role of a listed mailbox: INBOX by name, then the special-use attributes
// (\Sent, \Drafts, \Junk, \Trash, \Archive in that order), then the whole
// lower-cased path ("junk"/"spam", "sent", "trash", "drafts", "archive").
std::string specialUse(const imap::ListEntry& e);

// One listed mailbox as a folderInfo.
folderInfo folderInfoFrom(const imap::ListEntry& e);

// The selectable folders of a LIST reply (\Noselect and \NonExistent
// dropped), sorted by role, then by lower-cased path.
std::vector<folderInfo> foldersFromList(const std::vector<imap::ListEntry>& entries);

// LIST "" "*" RETURN (STATUS (MESSAGES UNSEEN)), filtered and sorted.
awaitable<Result<std::vector<folderInfo>>> listFolders(imap::Connection& c);

// Path of the first listed folder with the role; "" when there is none. A
// failed listing is an error (a dead connection is not "no such folder").
awaitable<Result<std::string>> findSpecialFolder(imap::Connection& c, std::string_view role);

// CREATE; a refusal whose text contains "exist" (any case) counts as success.
awaitable<Result<void>> ensureFolder(imap::Connection& c, std::string_view name);

// The server's answer that a mailbox does not exist: TRYCREATE,
// "DOESN'T EXIST" or "DOES NOT EXIST" in the error text (any case).
bool isMissingMailbox(const Error* e);
inline bool isMissingMailbox(const Error& e) { return isMissingMailbox(&e); }

// RENAME.
awaitable<Result<void>> renameFolder(imap::Connection& c, std::string_view oldName,
                                     std::string_view newName);

}  // namespace wm::webmail
