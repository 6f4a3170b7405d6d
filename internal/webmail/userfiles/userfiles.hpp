#pragma once
// The per-mailbox directory beside the maildir and its small files.
//
// Every mailbox owns <grandparent of its maildir>/.webmail/<address>: mode
// 0700, its files mode 0600, all owned by the mailbox's system user. The
// shared .webmail directory stays the process's own (created 0711). Files are
// replaced whole: each write goes to a temporary file with a name of its own,
// is flushed to disk and renamed over the old one, so readers see either the
// old or the new content, a crash never leaves an empty file, and two writers
// racing on one file never mix their bytes (the last rename wins).
//
// The directories below the maildir's grandparent may belong to the mailbox's
// user, who must not be able to steer this (root) process elsewhere: the walk
// goes from open directory descriptors and never follows a symbolic link
// (platform/safedir). A link on the way, or instead of a file, fails the read
// or write with an error and a log line.

#include "internal/base/error.hpp"
#include "internal/mail/manager.hpp"
#include "internal/model/records.hpp"
#include "platform/safedir/safedir.hpp"

#include <functional>
#include <optional>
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

// The same, with the state of the file read (safedir::FileState) in *state:
// an unchanged state means unchanged content.
Result<std::string> readUserFile(const mail::Manager& mail, std::string_view address,
                                 std::string_view name, safedir::FileState* state);
// The state of the named file without reading it; errors as readUserFile.
Result<safedir::FileState> statUserFile(const mail::Manager& mail, std::string_view address,
                                        std::string_view name);
// readUserFile checked against *stamp first (see safedir::FileState):
// nullopt when the file is the one *stamp describes, else its content and
// *stamp updated. The walk and the open are the same as readUserFile's, so
// a change by anything else is seen.
Result<std::optional<std::string>> readUserFileUnlessSame(const mail::Manager& mail, std::string_view address,
                                                          std::string_view name, safedir::FileState* stamp);

// Replaces the named file atomically and durably; creates the directory on
// first use. "not found" without a record (nothing is created). Failures to
// change ownership are ignored.
Result<void> writeUserFile(const mail::Manager& mail, std::string_view address,
                           std::string_view name, std::string_view data);

// The mailbox's directory as an open descriptor (made on first use, given to
// the mailbox's user), for a module that keeps more than small files there.
Result<safedir::Dir> openUserDir(const model::Mailbox& mb);

// The error of a file that does not exist.
bool isNotExist(const Error& e);

// Tests: runs inside every write once the temporary file is complete, just
// before it is renamed into place ({} to remove).
void setBeforeRenameHookForTest(std::function<void()> hook);

}  // namespace wm::webmail
