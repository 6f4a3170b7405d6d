#pragma once
// Single-message actions on IMAP: flags and moves, used by the action routes
// and by other features for the same steps.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "platform/imap/client.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace wm::webmail {

// The folder made current read-write (ensureSelected), then UID STORE +FLAGS or -FLAGS of the one
// flag on the one UID (not silent; the FETCH replies are discarded).
awaitable<Result<void>> storeFlags(imap::Connection& c, std::string_view folder, std::uint32_t uid,
                                   std::string_view flag, bool add);

// Where a message went: moved to `dest` (destUID 0 when the server did not
// say), or expunged for good (dest empty).
struct Moved {
  std::string dest;
  std::uint32_t destUID = 0;
  std::uint32_t destUIDValidity = 0;
};

// The source made current read-write, UID MOVE (or the client's copy-and-expunge fallback).
// When the server reports the target missing, the target is created and the
// move is tried once more; otherwise, or when creating fails, the first
// error is returned.
awaitable<Result<Moved>> moveMessage(imap::Connection& c, std::string_view folder,
                                     std::string_view dest, std::uint32_t uid);

// Trash when there is one and it is not the message's folder; otherwise
// \Deleted and UID EXPUNGE of that UID alone (UIDPLUS), so messages another
// client marked deleted stay; a plain EXPUNGE only on a server without UIDPLUS.
awaitable<Result<Moved>> deleteMessage(imap::Connection& c, std::string_view folder, std::uint32_t uid);

// Not spam: move to INBOX. Spam: move to the junk folder, or the error "not
// found" (errc::unavailable: the server lacks the folder) when there is none.
awaitable<Result<Moved>> reportSpam(imap::Connection& c, std::string_view folder, std::uint32_t uid,
                                    bool notSpam);

}  // namespace wm::webmail
