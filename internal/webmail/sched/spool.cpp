/*
 * Reads and rewrites the per-mailbox JSON lists of scheduled sends and snoozes. Generic helpers
 * decode a list, encode it, read it from the mailbox's user file, and apply one read-change-write
 * step; the public parse and encode functions and the Spool methods are thin wrappers over them.
 * Spool keeps one AsyncMutex per mailbox, created on first request, in a map guarded by a plain
 * mutex. The Locked methods expect that lock to be held already and run the file work on the
 * worker pool, while mutateSends and mutateSnoozes take the lock first.
 */
#include "internal/webmail/sched/spool.hpp"

#include "internal/base/json.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"

namespace wm::webmail {
namespace {

template <class T>
Result<std::vector<T>> parseList(std::string_view text, const char* what) {
  auto jv = json::parse(text);
  if (!jv) return makeError(errc::local, std::string(what) + " does not decode: " + jv.error().text);
  // JSON null is accepted as an empty list, so the text "null" yields no entries rather than an
  // error.
  if (jv->is_null()) return std::vector<T>{};
  if (!jv->is_array()) return makeError(errc::local, std::string(what) + " is not a list");
  std::vector<T> out;
  for (const auto& e : jv->as_array()) {
    T v;
    // An entry that fails to decode or has an empty messageId is skipped without failing the whole
    // file. For example, {"messageId":"k@x","sendAt":"soon"} is dropped while its neighbours are
    // kept.
    if (json::fromJSON(e, v) && !v.messageId.empty()) out.push_back(std::move(v));
  }
  return out;
}

template <class T>
std::string encodeList(const std::vector<T>& v) {
  // A newline is appended after the pretty-printed array.
  return json::prettyJSON(json::toJSON(v)) + "\n";
}

template <class T>
Result<std::vector<T>> readList(const mail::Manager& mail, const std::string& mailbox, const char* name) {
  auto text = readUserFile(mail, mailbox, name);
  if (!text) {
    // A missing file counts as an empty list, so the first mutate creates the file. Any other read
    // error is passed up unchanged.
    if (isNotExist(text.error())) return std::vector<T>{};
    return text.error();
  }
  return parseList<T>(*text, name);
}

template <class T>
Result<void> mutateList(const mail::Manager& mail, const std::string& mailbox, const char* name,
                        const std::function<bool(std::vector<T>&)>& change) {
  // If the file cannot be read or decoded, this returns before change runs, so such a file is
  // never overwritten.
  WM_TRY(auto list, readList<T>(mail, mailbox, name));
  // A change that returns false leaves the file exactly as it was read.
  if (!change(list)) return {};
  return writeUserFile(mail, mailbox, name, encodeList(list));
}

}  // namespace

Result<std::vector<ScheduledSend>> parseScheduled(std::string_view text) {
  return parseList<ScheduledSend>(text, kScheduledFile);
}
Result<std::vector<SnoozeEntry>> parseSnoozes(std::string_view text) {
  return parseList<SnoozeEntry>(text, kSnoozeFile);
}
std::string encodeScheduled(const std::vector<ScheduledSend>& v) { return encodeList(v); }
std::string encodeSnoozes(const std::vector<SnoozeEntry>& v) { return encodeList(v); }

awaitable<AsyncMutex::Guard> Spool::lock(std::string_view mailbox) {
  AsyncMutex* mu = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The lookup takes a string_view directly because the map's comparator is std::less<>; a
    // std::string key is built only when a new entry is added.
    auto it = locks_.find(mailbox);
    if (it == locks_.end())
      it = locks_.emplace(std::string(mailbox), std::make_unique<AsyncMutex>(lockExec_)).first;
    // The raw pointer stays usable after mu_ is released because no code here erases entries from
    // locks_.
    mu = it->second.get();
  }
  // The wait for the mailbox lock happens outside mu_. A coroutine queued on one mailbox therefore
  // never blocks lookups for other mailboxes.
  co_return co_await mu->lock();
}

awaitable<Result<std::vector<ScheduledSend>>> Spool::readSendsLocked(std::string mailbox) {
  // The lambda captures mailbox by reference. That is valid because mailbox lives in this
  // coroutine's frame until the awaited run finishes.
  co_return co_await workers_.run([&] { return readList<ScheduledSend>(mail_, mailbox, kScheduledFile); });
}

awaitable<Result<std::vector<SnoozeEntry>>> Spool::readSnoozesLocked(std::string mailbox) {
  co_return co_await workers_.run([&] { return readList<SnoozeEntry>(mail_, mailbox, kSnoozeFile); });
}

awaitable<Result<void>> Spool::mutateSendsLocked(std::string mailbox,
                                                 std::function<bool(std::vector<ScheduledSend>&)> change) {
  co_return co_await workers_.run([&] { return mutateList(mail_, mailbox, kScheduledFile, change); });
}

awaitable<Result<void>> Spool::mutateSnoozesLocked(std::string mailbox,
                                                   std::function<bool(std::vector<SnoozeEntry>&)> change) {
  co_return co_await workers_.run([&] { return mutateList(mail_, mailbox, kSnoozeFile, change); });
}

awaitable<Result<void>> Spool::mutateSends(std::string mailbox,
                                           std::function<bool(std::vector<ScheduledSend>&)> change) {
  auto held = co_await lock(mailbox);
  // A guard that converts to false produces a local "cancelled" error, and nothing is read or
  // written.
  if (!held) co_return makeError(errc::local, "cancelled");
  // held stays alive until this awaited mutate completes, so the whole read-change-write runs
  // under the lock.
  co_return co_await mutateSendsLocked(std::move(mailbox), std::move(change));
}

awaitable<Result<void>> Spool::mutateSnoozes(std::string mailbox,
                                             std::function<bool(std::vector<SnoozeEntry>&)> change) {
  auto held = co_await lock(mailbox);
  if (!held) co_return makeError(errc::local, "cancelled");
  co_return co_await mutateSnoozesLocked(std::move(mailbox), std::move(change));
}

}  // namespace wm::webmail
