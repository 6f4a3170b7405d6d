#pragma once
// The per-mailbox directory beside the maildir and its small files.
//
// Every mailbox owns <grandparent of its maildir>/.webmail/<address>: mode
// 0700, its files mode 0600, all owned by the mailbox's system user. Files are
// replaced whole: each write goes to a temporary file with a name of its own
// and is renamed over the old one, so readers see either the old or the new
// content and two writers racing on one file never mix their bytes (the last
// rename wins).

#include "internal/base/error.hpp"
#include "internal/mail/manager.hpp"
#include "internal/model/records.hpp"

#include <string>
#include <string_view>

namespace wm::webmail {

// <maildir without trailing "/", two levels up>/.webmail/<address>
std::string webmailDir(const model::Mailbox& mb);

// The named file of the mailbox's directory. A lookup failure or a missing
// record gives "not found"; a missing file gives the system's not-exists error
// (see isNotExist), which callers treat as "use the defaults".
Result<std::string> readUserFile(const mail::Manager& mail, std::string_view address,
                                 std::string_view name);

// Replaces the named file atomically; creates the directory on first use.
// "not found" without a record (nothing is created). Failures to change
// ownership are ignored.
Result<void> writeUserFile(const mail::Manager& mail, std::string_view address,
                           std::string_view name, std::string_view data);

// The error of a file that does not exist.
bool isNotExist(const Error& e);

}  // namespace wm::webmail
