/*
 * Keeps a queue of pending sends and snoozes for each mailbox, ordered by due time, mirrors the
 * spool's record files into those queues, and hands due entries to the given operations. Route
 * calls change the file under the spool lock first and the lists second. Loading fills the lists
 * from the files and retries a failed listing or mailbox at each tick. A tick counts due entries
 * up to the parallel limit and spawns that many workers; each worker claims one entry at a time,
 * taking the mailboxes in turn, until nothing due at that time is left. The loop runs on a strand:
 * it ticks, then sleeps on a timer until the earliest due time or tickSeconds, and a list change
 * due before its planned wake-up cancels the timer.
 */
#include "internal/webmail/sched/scheduler.hpp"

#include "internal/base/log.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

namespace wm::webmail {

Scheduler::Scheduler(Spool& spool, SchedOps ops, SchedOptions opt)
    : spool_(spool), ops_(std::move(ops)), opt_(std::move(opt)) {
  // With zero workers, a tick would spawn none. With a zero retry delay, a put-back entry would be
  // due again at the same now, and the running worker would claim it at once. With a zero tick,
  // the loop's longest wait would be zero and it would never sleep. Each value is raised to at
  // least one.
  if (opt_.parallel == 0) opt_.parallel = 1;
  if (opt_.retrySeconds < 1) opt_.retrySeconds = 1;
  if (opt_.tickSeconds < 1) opt_.tickSeconds = 1;
}

// ---- lists -------------------------------------------------------------------

bool Scheduler::claimedLocked(const std::string& mailbox, Kind k, std::string_view id) const {
  // A claim covers an entry from the moment claimNext takes it off its queue until process ends.
  // The key is mailbox, kind and Message-ID, so a send and a snooze with the same ID never block
  // each other.
  return claims_.count(Claim{mailbox, k, std::string(id)}) != 0;
}

// Removes every queued entry of that kind and ID, not just the first, and drops the mailbox's
// queue once it is empty. When nothing was queued, the answer is inFlight if a worker holds the
// entry, and missing otherwise.
Scheduler::Removed Scheduler::eraseLocked(const std::string& mailbox, Kind k, std::string_view id) {
  bool any = false;
  auto q = queues_.find(mailbox);
  if (q != queues_.end()) {
    for (auto it = q->second.begin(); it != q->second.end();) {
      if (it->second.kind == k && it->second.id() == id) {
        it = q->second.erase(it);
        any = true;
      } else {
        ++it;
      }
    }
    if (q->second.empty()) queues_.erase(q);
  }
  if (any) return Removed::removed;
  return claimedLocked(mailbox, k, id) ? Removed::inFlight : Removed::missing;
}

void Scheduler::insertLocked(const std::string& mailbox, std::int64_t due, Item it) {
  // putBack drops its claim before it calls here, so its own reinsert passes this check.
  if (claimedLocked(mailbox, it.kind, it.id())) return;  // under way; its outcome decides
  // Erasing first turns an insert into a replace by kind and Message-ID, so scheduling an ID
  // again, or loading a file twice, leaves one entry.
  eraseLocked(mailbox, it.kind, it.id());
  queues_[mailbox].emplace(due, std::move(it));
  // poke must run under mu_. It wakes the loop only when this due time comes before the loop's
  // planned wake-up.
  poke(due);
}

void Scheduler::addSend(const std::string& mailbox, ScheduledSend e) {
  std::lock_guard<std::mutex> g(mu_);
  const auto due = e.sendAt;
  insertLocked(mailbox, due, Item{Kind::send, std::move(e), {}});
}

void Scheduler::add(const std::string& mailbox, SnoozeEntry e) {
  std::lock_guard<std::mutex> g(mu_);
  const auto due = e.wakeAt;
  insertLocked(mailbox, due, Item{Kind::snooze, {}, std::move(e)});
}

Scheduler::Removed Scheduler::removeSend(const std::string& mailbox, std::string_view messageId) {
  std::lock_guard<std::mutex> g(mu_);
  if (claimedLocked(mailbox, Kind::send, messageId)) return Removed::inFlight;
  return eraseLocked(mailbox, Kind::send, messageId);
}

Scheduler::Removed Scheduler::remove(const std::string& mailbox, std::string_view messageId) {
  std::lock_guard<std::mutex> g(mu_);
  return eraseLocked(mailbox, Kind::snooze, messageId);
}

// A multimap's first element is its earliest due time. The result is the minimum over all
// mailboxes, or empty when no entry is queued.
std::optional<std::int64_t> Scheduler::nextDue() const {
  std::lock_guard<std::mutex> g(mu_);
  std::optional<std::int64_t> best;
  for (const auto& [mb, q] : queues_)
    if (!q.empty() && (!best || q.begin()->first < *best)) best = q.begin()->first;
  return best;
}

// Claimed entries are off the queues and so are not listed. Entries come out in due order, and
// entries with the same due time keep their insertion order.
std::vector<ScheduledSend> Scheduler::pendingSends(std::string_view mailbox) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<ScheduledSend> out;
  if (auto q = queues_.find(mailbox); q != queues_.end())
    for (const auto& [due, it] : q->second)
      if (it.kind == Kind::send) out.push_back(it.send);
  return out;
}

std::vector<SnoozeEntry> Scheduler::pendingSnoozes(std::string_view mailbox) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<SnoozeEntry> out;
  if (auto q = queues_.find(mailbox); q != queues_.end())
    for (const auto& [due, it] : q->second)
      if (it.kind == Kind::snooze) out.push_back(it.snooze);
  return out;
}

// ---- file and list together ---------------------------------------------------

awaitable<Result<void>> Scheduler::schedule(std::string mailbox, ScheduledSend e) {
  if (e.messageId.empty()) co_return makeError(errc::invalid_argument, "bad request");
  auto held = co_await spool_.lock(mailbox);
  // A failed lock means the wait was cancelled; nothing has been changed yet.
  if (!held) co_return makeError(errc::local, "cancelled");
  // The file is rewritten first, with any older entry of the same ID replaced. If that write
  // fails, WM_CO_TRY_VOID returns its error and the list is left as it was, so the list gains no
  // entry that the file lacks.
  WM_CO_TRY_VOID(co_await spool_.mutateSendsLocked(mailbox, [&](std::vector<ScheduledSend>& v) {
    std::erase_if(v, [&](const ScheduledSend& x) { return x.messageId == e.messageId; });
    v.push_back(e);
    return true;
  }));
  // The spool lock is still held here, so a cancel for this mailbox cannot run between the file
  // change and the list change.
  addSend(mailbox, std::move(e));
  co_return Result<void>{};
}

awaitable<Result<void>> Scheduler::cancel(std::string mailbox, std::string messageId) {
  if (messageId.empty()) co_return makeError(errc::invalid_argument, "bad request");
  auto held = co_await spool_.lock(mailbox);
  if (!held) co_return makeError(errc::local, "cancelled");
  std::vector<Item> taken;  // to put back when the file cannot be changed
  {
    std::lock_guard<std::mutex> g(mu_);
    // An entry that a worker holds cannot be cancelled, and the answer is the same as for an
    // unknown ID.
    if (claimedLocked(mailbox, Kind::send, messageId))
      co_return makeError(errc::invalid_argument, kNoLongerScheduled);
    // Copies are kept so the entries can be requeued at their own sendAt if the file write fails.
    if (auto q = queues_.find(mailbox); q != queues_.end())
      for (const auto& [due, it] : q->second)
        if (it.kind == Kind::send && it.id() == messageId) taken.push_back(it);
    // The list entry goes before the file write is awaited, so no worker can claim the entry in
    // the meantime.
    eraseLocked(mailbox, Kind::send, messageId);
  }
  bool inFile = false;
  auto r = co_await spool_.mutateSendsLocked(mailbox, [&](std::vector<ScheduledSend>& v) {
    inFile = std::erase_if(v, [&](const ScheduledSend& x) { return x.messageId == messageId; }) != 0;
    return inFile;
  });
  if (!r) {
    std::lock_guard<std::mutex> g(mu_);
    // Requeuing through insertLocked also pokes the loop for the restored due times.
    for (auto& it : taken) insertLocked(mailbox, it.send.sendAt, std::move(it));
    co_return r.error();
  }
  // Success needs the entry in the list or in the file. For example, a send that already fired but
  // whose file drop failed is no longer in the list, yet cancelling it succeeds by removing it
  // from the file.
  if (taken.empty() && !inFile) co_return makeError(errc::invalid_argument, kNoLongerScheduled);
  co_return Result<void>{};
}

awaitable<Result<void>> Scheduler::snooze(std::string mailbox, SnoozeEntry e) {
  if (e.messageId.empty()) co_return makeError(errc::invalid_argument, "bad request");
  auto held = co_await spool_.lock(mailbox);
  if (!held) co_return makeError(errc::local, "cancelled");
  // The entry is appended without removing an older one of the same ID, while add replaces by ID
  // in the list.
  WM_CO_TRY_VOID(co_await spool_.mutateSnoozesLocked(mailbox, [&](std::vector<SnoozeEntry>& v) {
    v.push_back(e);
    return true;
  }));
  add(mailbox, std::move(e));
  co_return Result<void>{};
}

awaitable<Result<void>> Scheduler::unsnooze(std::string mailbox, std::string messageId) {
  auto held = co_await spool_.lock(mailbox);
  if (!held) co_return makeError(errc::local, "cancelled");
  auto r = co_await spool_.mutateSnoozesLocked(mailbox, [&](std::vector<SnoozeEntry>& v) {
    return std::erase_if(v, [&](const SnoozeEntry& x) { return x.messageId == messageId; }) != 0;
  });
  {
    std::lock_guard<std::mutex> g(mu_);
    // The list is cleared even when the file change failed, and the caller gets the file change's
    // result.
    eraseLocked(mailbox, Kind::snooze, messageId);
  }
  co_return r;
}

// ---- loading -------------------------------------------------------------------

awaitable<void> Scheduler::loadMailbox(const std::string& mailbox) {
  // Under the spool lock, so no change of the files slips between the read
  // and the lists (a cancelled or dropped entry never comes back).
  auto held = co_await spool_.lock(mailbox);
  if (!held) co_return;
  auto sends = co_await spool_.readSendsLocked(mailbox);
  auto snoozes = co_await spool_.readSnoozesLocked(mailbox);
  std::lock_guard<std::mutex> g(mu_);
  // Both files must read. Otherwise the mailbox stays in failed_, none of its entries are queued,
  // and the next load reads both files again.
  if (!sends || !snoozes) {
    // insert reports true only when the mailbox was not already in failed_, so a failure is logged
    // once, not at every tick.
    if (failed_.insert(mailbox).second)
      log::logf("sched: cannot load the records of %s (%s); retried at every tick", mailbox.c_str(),
                (!sends ? sends.error() : snoozes.error()).text.c_str());
    co_return;
  }
  // insertLocked replaces entries by ID and skips claimed ones, so reloading a mailbox that is
  // partly queued or under way does not duplicate work.
  failed_.erase(mailbox);
  for (auto& e : *snoozes) {
    const auto due = e.wakeAt;
    insertLocked(mailbox, due, Item{Kind::snooze, {}, std::move(e)});
  }
  for (auto& e : *sends) {
    const auto due = e.sendAt;
    insertLocked(mailbox, due, Item{Kind::send, std::move(e), {}});
  }
}

// listed_ and failed_ are copied under mu_ and the lock is released, because loadMailbox waits on
// the spool and takes mu_ itself.
awaitable<void> Scheduler::load() {
  bool listed;
  std::vector<std::string> again;
  {
    std::lock_guard<std::mutex> g(mu_);
    listed = listed_;
    again.assign(failed_.begin(), failed_.end());
  }
  if (!listed) {
    // Until a listing succeeds, each call lists and reads every mailbox. After that, only the
    // mailboxes in failed_ are read again.
    auto all = ops_.mailboxes();
    if (!all) {
      log::logf("sched: cannot list the mailboxes (%s); retried at every tick", all.error().text.c_str());
      co_return;
    }
    for (const auto& mb : *all) co_await loadMailbox(mb);
    std::lock_guard<std::mutex> g(mu_);
    // Set even when some mailboxes failed; those stay in failed_ for the later retries.
    listed_ = true;
    co_return;
  }
  for (const auto& mb : again) co_await loadMailbox(mb);
}

// tick calls load each time while this is false.
bool Scheduler::loaded() const {
  std::lock_guard<std::mutex> g(mu_);
  return listed_ && failed_.empty();
}

// ---- due work ------------------------------------------------------------------

std::optional<std::pair<std::string, Scheduler::Item>> Scheduler::claimNext(std::int64_t now) {
  std::lock_guard<std::mutex> g(mu_);
  if (queues_.empty()) return std::nullopt;
  // The mailboxes after the one served last, then from the start: each
  // mailbox gives one entry per round.
  auto it = queues_.upper_bound(cursor_);
  // upper_bound finds the first mailbox after cursor_ by name. For example, with ann and bob both
  // due and cursor_ empty, the calls serve ann, then bob, then wrap to ann. The counter n limits
  // the scan to one lap over the mailboxes.
  for (std::size_t n = 0; n < queues_.size(); ++n, ++it) {
    if (it == queues_.end()) it = queues_.begin();
    auto& q = it->second;
    if (q.empty() || q.begin()->first > now) continue;
    // The entry leaves its queue and is claimed under the same lock, so no other worker can take
    // it, and cancel sees it as in flight.
    std::pair<std::string, Item> out{it->first, std::move(q.begin()->second)};
    q.erase(q.begin());
    if (q.empty()) queues_.erase(it);
    claims_.insert(Claim{out.first, out.second.kind, out.second.id()});
    cursor_ = out.first;
    return out;
  }
  return std::nullopt;
}

awaitable<void> Scheduler::process(std::string mailbox, Item it, std::int64_t now) {
  // Built while `it` is still whole, because putBack moves `it` into the queue.
  const Claim claim{mailbox, it.kind, it.id()};
  // The claim is dropped before the reinsert; otherwise insertLocked would skip the entry as under
  // way. The new due time counts from the tick's now, e.g. 30 seconds after the tick that tried
  // the entry.
  auto putBack = [&] {
    std::lock_guard<std::mutex> g(mu_);
    claims_.erase(claim);
    insertLocked(mailbox, now + opt_.retrySeconds, std::move(it));
  };

  if (it.kind == Kind::send) {
    SchedSend job{mailbox, it.send};
    const FireOutcome out = co_await ops_.submit(job);
    // retry leaves the file untouched; the entry only goes back into the list.
    if (out == FireOutcome::retry) {
      putBack();
      co_return;
    }
    {
      // dropSend: the entry leaves the file before anything else happens, so
      // a message the server accepted is never submitted again.
      auto held = co_await spool_.lock(mailbox);
      // Both accepted and gone drop the entry from the file. A failed drop is only logged, and the
      // entry is not requeued in either case.
      auto r = co_await spool_.mutateSendsLocked(mailbox, [&](std::vector<ScheduledSend>& v) {
        return std::erase_if(v, [&](const ScheduledSend& x) { return x.messageId == job.entry.messageId; }) != 0;
      });
      if (!r)
        log::logf("sched: cannot drop %s from the records of %s: %s", job.entry.messageId.c_str(),
                  mailbox.c_str(), r.error().text.c_str());
      std::lock_guard<std::mutex> g(mu_);
      // The claim lasts until the file change is done, so a cancel that arrives meanwhile is
      // refused.
      claims_.erase(claim);
    }
    // finish runs after the inner block has ended, once the claim is gone; the outcome gone skips
    // it.
    if (out == FireOutcome::accepted) co_await ops_.finish(job);
    co_return;
  }

  SchedSnooze job{mailbox, it.snooze};
  auto woke = co_await ops_.wake(job);
  if (!woke) {
    log::logf("sched: waking %s in %s failed (%s); tried again later", job.entry.messageId.c_str(),
              mailbox.c_str(), woke.error().text.c_str());
    putBack();
    co_return;
  }
  auto held = co_await spool_.lock(mailbox);
  auto r = co_await spool_.mutateSnoozesLocked(mailbox, [&](std::vector<SnoozeEntry>& v) {
    return std::erase_if(v, [&](const SnoozeEntry& x) { return x.messageId == job.entry.messageId; }) != 0;
  });
  if (!r)
    log::logf("sched: cannot drop %s from the snoozes of %s: %s", job.entry.messageId.c_str(), mailbox.c_str(),
              r.error().text.c_str());
  std::lock_guard<std::mutex> g(mu_);
  claims_.erase(claim);
  // Also clears any list entry of this ID, in step with the file, from which every snooze of that
  // ID was just dropped.
  eraseLocked(mailbox, Kind::snooze, job.entry.messageId);
}

// Every entry is judged against the tick's now. A put-back entry is due at now plus retrySeconds,
// which is later than now, so it does not keep the worker going.
awaitable<void> Scheduler::worker(std::int64_t now) {
  while (auto next = claimNext(now)) co_await process(std::move(next->first), std::move(next->second), now);
}

awaitable<void> Scheduler::tick(std::int64_t now) {
  // A failed load leaves loaded() false, so the next tick tries again.
  if (!loaded()) co_await load();
  std::size_t due = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [mb, q] : queues_) {
      // Counts due entries only up to parallel. For example, with parallel 4, twenty due entries
      // for ann and two for bob, counting stops at 4; four workers start and share all 22 entries
      // between them.
      for (auto it = q.begin(); it != q.end() && it->first <= now && due < opt_.parallel; ++it) ++due;
      if (due >= opt_.parallel) break;
    }
  }
  // With nothing due, no worker runs and roundDone is not called.
  if (due == 0) co_return;
  // The workers run side by side on the plain executor: the loop's strand
  // would take turns between them.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Before start there is no workEx_, and the workers run on the caller's executor.
    if (workEx_) ex = *workEx_;
  }
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // A capacity of `due` lets every completion's try_send succeed without a receiver waiting.
  auto done = std::make_shared<Done>(ex, due);
  for (std::size_t i = 0; i < due; ++i)
    asio::co_spawn(ex, worker(now), [done](std::exception_ptr ep) {
      if (ep) logUnhandled(ep);
      // Sent even after an exception, so the wait below counts every worker.
      done->try_send(boost::system::error_code{});
    });
  // Every worker must finish before roundDone, so roundDone sees the whole round.
  for (std::size_t i = 0; i < due; ++i) co_await done->async_receive(nothrow);
  if (ops_.roundDone) ops_.roundDone();
}

// ---- the loop ------------------------------------------------------------------

void Scheduler::poke(std::int64_t due) {
  // Called under mu_.
  if (!strand_) return;
  // sleepUntil_ is set only while the loop is between ticks, and an entry due at or after it is
  // caught by that wake-up. For example, while the loop sleeps until kNow+3000, an entry due at
  // kNow cancels the timer, but one due at kNow+3000 does not.
  if (sleepUntil_ && due >= *sleepUntil_) return;
  // poked_ also covers a poke that lands before the timer wait starts: the loop then goes round
  // again instead of sleeping.
  poked_ = true;
  asio::post(*strand_, [this] {
    // Runs on the strand, which the timer belongs to.
    if (timer_) timer_->cancel();
  });
}

void Scheduler::start(asio::any_io_executor ex) {
  std::lock_guard<std::mutex> g(mu_);
  // The workers get the plain executor so they can run side by side; the timer is bound to the
  // strand that runs the loop.
  workEx_ = ex;
  strand_.emplace(asio::make_strand(ex));
  timer_.emplace(*strand_);
  asio::co_spawn(*strand_, loop(), logUnhandled);
}

void Scheduler::wakeUp() {
  std::lock_guard<std::mutex> g(mu_);
  if (!strand_) return;
  // Unlike poke, this ignores sleepUntil_, because a clock that moved makes the planned wake-up
  // wrong.
  poked_ = true;
  asio::post(*strand_, [this] {
    if (timer_) timer_->cancel();
  });
}

void Scheduler::stop() {
  // Set before mu_ is taken; the loop reads it without the lock after each tick and after each
  // wait.
  stopped_ = true;
  std::lock_guard<std::mutex> g(mu_);
  if (!strand_) return;
  asio::post(*strand_, [this] {
    if (timer_) timer_->cancel();
  });
}

awaitable<void> Scheduler::loop() {
  while (!stopped_) {
    {
      std::lock_guard<std::mutex> g(mu_);
      sleepUntil_.reset();  // awake: every change pokes
    }
    // Read once per round; every worker of this tick uses it.
    const std::int64_t now = opt_.now();
    co_await tick(now);
    if (stopped_) break;
    // In milliseconds when the clock has them: from the moment the tick
    // ended to the start of the earliest due second.
    const std::int64_t nowMs = opt_.nowMs ? opt_.nowMs() : opt_.now() * 1000;
    // The wait starts at the longest sleep and is cut down to the earliest due time.
    std::int64_t waitMs = opt_.tickSeconds * 1000;
    std::vector<std::string> prepareFor;  // the mailboxes of the earliest entry
    {
      std::lock_guard<std::mutex> g(mu_);
      std::optional<std::int64_t> earliest;
      for (const auto& [mb, q] : queues_)
        if (!q.empty() && (!earliest || q.begin()->first < *earliest)) earliest = q.begin()->first;
      // For example, without nowMs, with now at kNow and the earliest entry at kNow+3000 under a
      // one-hour tick, waitMs = min(3600000, 3000000) = 3000000. An overdue entry gives 0.
      if (earliest) waitMs = std::min(waitMs, std::max<std::int64_t>(0, *earliest * 1000 - nowMs));
      // The last test holds only when the wait came from the entry and not from tickSeconds. For
      // example, with prepareMs 800 and an entry 1000 ms away, the loop sleeps 200 ms, runs
      // prepare, and then starts a fresh round.
      if (earliest && ops_.prepare && waitMs > opt_.prepareMs && *earliest * 1000 - nowMs == waitMs) {
        // Wake a little early to get ready, then sleep the rest.
        for (const auto& [mb, q] : queues_)
          if (!q.empty() && q.begin()->first == *earliest) prepareFor.push_back(mb);
        waitMs -= opt_.prepareMs;
      }
      // Rounded up to a whole second. For example, kNow*1000+200 gives kNow+1, so a poke for an
      // entry due at kNow+1 does not wake the loop.
      sleepUntil_ = (nowMs + waitMs + 999) / 1000;
    }
    // Nothing falls due soon: what a cancelled entry's preparation kept can go.
    if (ops_.roundDone && prepareFor.empty() && waitMs > opt_.prepareMs) ops_.roundDone();
    // A poke during the tick, or an overdue entry, means ticking again at once.
    if (poked_.exchange(false) || waitMs == 0) continue;
    // The seconds are rounded up, so 200 ms is reported as 1.
    if (opt_.beforeSleep) opt_.beforeSleep((waitMs + 999) / 1000);
    timer_->expires_after(std::chrono::milliseconds(waitMs));
    co_await timer_->async_wait(nothrow);
    // After a poke or a stop, prepare is skipped, and the next round works out again which entry
    // is earliest.
    if (!poked_.exchange(false) && !stopped_)
      for (const auto& mb : prepareFor) co_await ops_.prepare(mb);
  }
}

}  // namespace wm::webmail
