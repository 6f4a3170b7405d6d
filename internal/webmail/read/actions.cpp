/*
 * Single-message IMAP actions built on the folder helpers. storeFlags and moveMessage first make
 * the source folder current read-write and then issue one UID command, because a UID means
 * something only in the selected mailbox. moveMessage creates a missing target and retries once.
 * deleteMessage and reportSpam look up a role folder through findSpecialFolder and hand off to
 * moveMessage; deleteMessage falls back to flag-and-expunge.
 */
#include "internal/webmail/read/actions.hpp"

#include "internal/base/text.hpp"
#include "internal/webmail/read/folders.hpp"

#include <string>

namespace wm::webmail {
awaitable<Result<void>> storeFlags(imap::Connection& c, std::string_view folder, std::uint32_t uid,
                                   std::string_view flag, bool add) {
  // The views are copied into owned strings before the first suspension, so later awaits do not
  // read the caller's buffers.
  const std::string name(folder), f(flag);
  auto sel = co_await c.ensureSelected(name, imap::Access::write);
  if (!sel) co_return sel.error();
  auto r = co_await c.uidStore({uid}, add ? imap::StoreMode::add : imap::StoreMode::remove, {f});
  if (!r) co_return r.error();
  co_return Result<void>{};
}

namespace {

// Without COPYUID data only dest is set, and the UIDs stay 0. With it, source and dest are walked
// pairwise up to the shorter length, and the dest UID paired with this uid is taken. For example,
// source {7,9}, dest {101,102} and uid 9 give destUID 102.
Moved movedTo(const std::string& to, std::uint32_t uid, const std::optional<imap::CopyUid>& cu) {
  Moved m;
  m.dest = to;
  if (!cu) return m;
  m.destUIDValidity = cu->uidValidity;
  for (std::size_t i = 0; i < cu->source.size() && i < cu->dest.size(); ++i)
    if (cu->source[i] == uid) m.destUID = cu->dest[i];
  return m;
}

}  // namespace

awaitable<Result<Moved>> moveMessage(imap::Connection& c, std::string_view folder,
                                     std::string_view dest, std::uint32_t uid) {
  const std::string src(folder), to(dest);
  auto sel = co_await c.ensureSelected(src, imap::Access::write);
  if (!sel) co_return sel.error();
  auto first = co_await c.uidMove({uid}, to);
  if (first) co_return movedTo(to, uid, *first);
  // Only an answer that isMissingMailbox recognises leads to creating the target; every other
  // failure is returned as it came.
  if (!isMissingMailbox(first.error())) co_return first.error();
  auto made = co_await ensureFolder(c, to);
  // A failed CREATE surfaces as the original move error, not as the CREATE error.
  if (!made) co_return first.error();
  // The source is made current read-write again, after the CREATE on the same connection, before
  // the single retry.
  auto again = co_await c.ensureSelected(src, imap::Access::write);
  if (!again) co_return again.error();
  auto second = co_await c.uidMove({uid}, to);
  if (!second) co_return second.error();
  co_return movedTo(to, uid, *second);
}

awaitable<Result<Moved>> deleteMessage(imap::Connection& c, std::string_view folder, std::uint32_t uid) {
  const std::string name(folder);
  // A failed listing propagates as an error; an empty path means no trash folder was found.
  WM_CO_TRY(const std::string trash, co_await findSpecialFolder(c, "trash"));
  // The comparison ignores case, so deleting from the trash folder itself removes the message for
  // good instead of moving it onto itself.
  if (!trash.empty() && !iequals(trash, name)) co_return co_await moveMessage(c, name, trash, uid);
  auto flagged = co_await storeFlags(c, name, uid, "\\Deleted", true);
  if (!flagged) co_return flagged.error();
  // UID EXPUNGE of this one message where the server offers UIDPLUS: a plain
  // EXPUNGE would also destroy whatever another client had marked deleted.
  if (c.capabilities().has("UIDPLUS")) {
    WM_CO_TRY_VOID(co_await c.uidExpunge({uid}));
  } else {
    WM_CO_TRY_VOID(co_await c.expunge());
  }
  // An empty Moved, with dest empty, tells the caller the message was expunged rather than moved.
  co_return Moved{};
}

awaitable<Result<Moved>> reportSpam(imap::Connection& c, std::string_view folder, std::uint32_t uid,
                                    bool notSpam) {
  const std::string name(folder);
  // Not-spam goes to the literal name INBOX, without a role lookup.
  if (notSpam) co_return co_await moveMessage(c, name, "INBOX", uid);
  WM_CO_TRY(const std::string junk, co_await findSpecialFolder(c, "junk"));
  // No junk folder: the mail server's set-up is missing it (502).
  if (junk.empty()) co_return makeError(errc::unavailable, "not found");
  co_return co_await moveMessage(c, name, junk, uid);
}

}  // namespace wm::webmail
