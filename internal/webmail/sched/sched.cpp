/*
 * Runs due scheduled sends and snooze wake-ups over master IMAP logins, and serves the routes
 * through which a user schedules, cancels, snoozes and unsnoozes. Within a round, acquire hands
 * out a connection per mailbox and keep returns it; dropKept closes every kept one when the
 * scheduler reports the round done. A send takes two calls: submit finds the copy in "Scheduled",
 * checks the sender and submits it, then parks the connection and raw message in fired_ under
 * (mailbox, Message-ID). finish takes that entry, files the message in Sent and expunges the copy.
 * The routes work on the user's own session connection and change the records through the
 * scheduler and spool.
 */
#include "internal/webmail/sched/sched.hpp"

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/compose/addr.hpp"
#include "internal/webmail/compose/identity.hpp"
#include "internal/webmail/compose/mime_build.hpp"
#include "internal/webmail/compose/send.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/read/actions.hpp"
#include "internal/webmail/read/folders.hpp"
#include "internal/webmail/sched/msgid.hpp"
#include "internal/webmail/session/imap_dial.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/store.hpp"

#include <chrono>
#include <optional>
#include <cstdlib>
#include <string_view>

namespace wm::webmail {

// One logged-in master connection plus per-connection caches; since is its creation time, which
// acquire compares with kKeptFor.
struct Sched::Master {
  ImapConn conn;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::optional<std::string> sentFolder;  // looked up once per connection
  // The undeleted copies in "Scheduled" by exact Message-ID, read once per
  // connection (a round's due sends of the mailbox are then one FETCH each).
  std::optional<std::map<std::string, std::uint32_t, std::less<>>> scheduled;
};

// Handed from submit to finish: the connection used, the copy's UID in "Scheduled", and the raw
// message to append to Sent.
struct Sched::Fired {
  std::unique_ptr<Master> master;
  std::uint32_t uid = 0;
  std::string raw;
};

namespace {
// Master connections kept per mailbox within a round (more would only hold
// IMAP processes that the parallel workers cannot use).
constexpr std::size_t kKeptPerMailbox = 4;
// A kept connection older than this is not used (the server may have let it go).
constexpr auto kKeptFor = std::chrono::seconds(60);
}  // namespace

namespace {

// dest is only given for moves; for appends and expunges it stays empty.
void publish(Server& s, MailEvent::Kind kind, std::string mailbox, std::string folder, std::uint32_t uid,
             std::string dest = {}) {
  MailEvent e;
  e.kind = kind;
  e.mailbox = std::move(mailbox);
  e.folder = std::move(folder);
  e.uid = uid;
  e.dest = std::move(dest);
  s.events.publish(e);
}

// Only the exact value "1" turns the clock on; "true" or "01" leave it off.
bool testClockOn() {
  const char* v = std::getenv(kTestClockEnv);
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

// Both clock variants add the test offset on every call, so advanceClock takes effect on the next
// reading without restarting the scheduler.
Sched::Sched(Server& s, std::function<std::int64_t()> now)
    : srv(s),
      spool(s.mail, s.workers, s.workers.executor()),
      scheduler(spool, ops(), [&] {
        SchedOptions o;
        if (now) {
          // An injected clock is in seconds, so the offset is added as it is; the default clock
          // below works in milliseconds and scales the offset by 1000.
          o.now = [this, base = std::move(now)] { return base() + clockOffset_.load(); };
        } else {
          // Milliseconds, so that a send due at a second goes out as that second begins.
          o.nowMs = [this] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            return static_cast<std::int64_t>(ms.count()) + clockOffset_.load() * 1000;
          };
          // Seconds from milliseconds, rounded down rather than toward zero: 1999 gives 1, and -1
          // gives -((1 + 999) / 1000) = -1 where plain division would give 0.
          o.now = [ms = o.nowMs] {
            const std::int64_t t = ms();
            return t >= 0 ? t / 1000 : -((-t + 999) / 1000);
          };
        }
        return o;
      }()),
      testClock(testClockOn()) {}

Sched::~Sched() = default;

std::int64_t Sched::advanceClock(std::int64_t seconds) {
  // fetch_add returns the value before the addition, so seconds is added again to get the new
  // offset; wakeUp lets the loop re-check due entries at once.
  const std::int64_t offset = clockOffset_.fetch_add(seconds) + seconds;
  log::logf("sched: test clock moved forward %lld s (offset now %lld s)", static_cast<long long>(seconds),
            static_cast<long long>(offset));
  scheduler.wakeUp();
  return offset;
}

namespace {

}  // namespace

// Only checks that a master secret is set; whether logins with it succeed shows up later, per
// entry.
bool Sched::available() const { return !srv.masterSecret.empty(); }

void Sched::start(asio::any_io_executor ex) {
  if (testClock)
    log::logf("sched: test clock on (%s=1): POST /api/test/clock moves the scheduler's clock forward", kTestClockEnv);
  scheduler.start(std::move(ex));
}

SchedOps Sched::ops() {
  SchedOps o;
  // Every mailbox known to the mail store, by address; a store error fails the whole list.
  o.mailboxes = [this]() -> Result<std::vector<std::string>> {
    WM_TRY(auto all, srv.mail.List());
    std::vector<std::string> out;
    out.reserve(all.size());
    for (const auto& mb : all) out.push_back(mb.address);
    return out;
  };
  o.submit = [this](const SchedSend& j) { return submit(j); };
  o.finish = [this](const SchedSend& j) { return finish(j); };
  o.wake = [this](const SchedSnooze& j) { return wake(j); };
  o.roundDone = [this] { dropKept(); };
  o.prepare = [this](const std::string& mb) { return prepare(mb); };
  return o;
}

// Only one kept entry is examined: a multimap may hold several for the mailbox, and if the one
// found is older than kKeptFor a new login follows rather than trying the next. A new Master
// starts with since set to now and both caches empty.
awaitable<Result<std::unique_ptr<Sched::Master>>> Sched::acquire(const std::string& mailbox) {
  std::unique_ptr<Master> old;  // closed outside the lock
  {
    std::lock_guard<std::mutex> g(keptMu_);
    if (auto it = kept_.find(mailbox); it != kept_.end()) {
      auto m = std::move(it->second);
      kept_.erase(it);
      if (std::chrono::steady_clock::now() - m->since < kKeptFor) co_return m;
      old = std::move(m);
    }
  }
  WM_CO_TRY(auto conn, co_await authMaster(srv.imap, mailbox));
  auto m = std::make_unique<Master>();
  m->conn = std::move(conn);
  co_return m;
}

void Sched::keep(const std::string& mailbox, std::unique_ptr<Master> m) {
  std::lock_guard<std::mutex> g(keptMu_);
  // At the limit the function returns and m is destroyed, closing that connection.
  if (kept_.count(mailbox) >= kKeptPerMailbox) return;  // closes it
  kept_.emplace(mailbox, std::move(m));
}

// Failures are dropped silently; on success the connection, already holding the "Scheduled" index,
// is kept so the entry's submit can take it through acquire.
awaitable<void> Sched::prepare(const std::string& mailbox) {
  if (!available()) co_return;
  auto m = co_await acquire(mailbox);
  if (!m) co_return;  // the entry's own attempt will say why
  if (auto r = co_await readScheduled(**m); !r) co_return;
  keep(mailbox, std::move(*m));
}

void Sched::dropKept() {
  // Swapping under the lock moves the connections into gone, so they are destroyed after the lock
  // is released.
  std::multimap<std::string, std::unique_ptr<Master>> gone;
  {
    std::lock_guard<std::mutex> g(keptMu_);
    gone.swap(kept_);
  }
  // The connections close here (no LOGOUT).
}

// Outcomes: retry when unavailable, when the login, lookup or submission fails, or when the sender
// is no longer allowed; gone when no copy exists; accepted only after submission, with the rest of
// the work left to finish.
awaitable<FireOutcome> Sched::submit(const SchedSend& job) {
  const auto& e = job.entry;
  if (!available()) co_return FireOutcome::retry;
  auto master = co_await acquire(job.mailbox);
  if (!master) {
    log::logf("sched: master login for %s failed: %s", job.mailbox.c_str(), master.error().text.c_str());
    co_return FireOutcome::retry;
  }
  auto found = co_await scheduledCopy(**master, e.messageId);
  if (!found) {
    // A failed lookup is not a missing message: try again rather than drop.
    // The connection is not kept: it may be what failed.
    log::logf("sched: looking up %s of %s failed: %s", e.messageId.c_str(), job.mailbox.c_str(),
              found.error().text.c_str());
    co_return FireOutcome::retry;
  }
  // No copy, whether cancelled or already sent and expunged: the connection worked, so it goes
  // back for reuse.
  if (found->uid == 0) {
    keep(job.mailbox, std::move(*master));
    co_return FireOutcome::gone;
  }
  // scheduled.json belongs to the mailbox's user; the sender is checked
  // again before anything goes out as the master user.
  auto sender = resolveIdentity(srv.mail, job.mailbox, e.from);
  // The identity must still resolve, and to the very address recorded; a different resolved
  // address counts as not allowed.
  if (!sender || sender->address != e.from) {
    log::logf("sched: %s of %s: the sender %s is no longer allowed; kept for the user to cancel",
              e.messageId.c_str(), job.mailbox.c_str(), e.from.c_str());
    keep(job.mailbox, std::move(*master));
    co_return FireOutcome::retry;
  }
  auto sent = co_await submitMaster(srv, job.mailbox, e.from, e.recips, found->raw);
  if (!sent) {
    log::logf("sched: submitting %s of %s failed: %s", e.messageId.c_str(), job.mailbox.c_str(),
              sent.error().text.c_str());
    keep(job.mailbox, std::move(*master));
    co_return FireOutcome::retry;
  }
  // Assigning replaces any earlier entry with the same mailbox and id that finish has not yet
  // taken.
  auto f = std::make_shared<Fired>();
  f->master = std::move(*master);
  f->uid = found->uid;
  f->raw = std::move(found->raw);
  std::lock_guard<std::mutex> g(firedMu_);
  fired_[{job.mailbox, e.messageId}] = std::move(f);
  co_return FireOutcome::accepted;
}

// Does nothing unless submit recorded this entry. The steps run in order even after a failure, and
// each failure marks the connection unclean: find Sent once per connection, append with \Seen,
// then mark the copy \Deleted and expunge it by UID.
awaitable<void> Sched::finish(const SchedSend& job) {
  std::shared_ptr<Fired> f;
  {
    std::lock_guard<std::mutex> g(firedMu_);
    auto it = fired_.find({job.mailbox, job.entry.messageId});
    if (it == fired_.end()) co_return;
    f = std::move(it->second);
    fired_.erase(it);
  }
  Master& m = *f->master;
  imap::Connection& c = *m.conn;
  bool clean = true;
  if (!m.sentFolder) {
    if (auto sf = co_await findSpecialFolder(c, "sent"); sf)
      m.sentFolder = *sf;
    else
      clean = false;
  }
  // A Sent folder found but with an empty name skips the append; the copy still leaves
  // "Scheduled".
  if (m.sentFolder && !m.sentFolder->empty()) {
    if (auto a = co_await c.append(*m.sentFolder, f->raw, {"\\Seen"}); a)
      publish(srv, MailEvent::Kind::appended, job.mailbox, *m.sentFolder, a->uid);
    else
      clean = false;
  }
  if (auto st = co_await storeFlags(c, kScheduledFolder, f->uid, "\\Deleted", true); st) {
    // UID EXPUNGE names only this UID, so other \Deleted messages in "Scheduled" are not removed
    // by it.
    if (auto x = co_await c.uidExpunge({f->uid}); x)
      publish(srv, MailEvent::Kind::expunged, job.mailbox, kScheduledFolder, f->uid);
    else
      clean = false;
  } else {
    clean = false;
  }
  // A connection that saw an error closes (without LOGOUT); a clean one
  // serves the mailbox's next due entry of this round.
  if (clean) keep(job.mailbox, std::move(f->master));
}

// Unlike submit, errors go back to the scheduler as a Result; a failing step returns before keep,
// so that connection is dropped.
awaitable<Result<void>> Sched::wake(const SchedSnooze& job) {
  if (!available()) co_return makeError(errc::forbidden, kSchedUnavailable);
  WM_CO_TRY(auto master, co_await acquire(job.mailbox));
  // An entry without its original folder wakes into INBOX.
  const std::string dest = job.entry.origFolder.empty() ? "INBOX" : job.entry.origFolder;
  WM_CO_TRY(auto uid, co_await wakeOne(*master->conn, job.entry.messageId, dest));
  if (uid != 0) publish(srv, MailEvent::Kind::moved, job.mailbox, kSnoozedFolder, uid, dest);
  keep(job.mailbox, std::move(master));
  co_return Result<void>{};
}

namespace {

// Case-insensitive; a message fetched without flags counts as not flagged.
bool flagged(const imap::FetchedMessage& m, std::string_view flag) {
  if (!m.flags) return false;
  for (const auto& f : *m.flags)
    if (iequals(f, flag)) return true;
  return false;
}

}  // namespace

// Builds the index that scheduledCopy consults: every undeleted message in "Scheduled", keyed by
// bare Message-ID. Entries without a UID, envelope or id are skipped. Copies at UIDs 4 and 9 with
// "<a@h>" give a@h -> 9. An empty folder still stores an empty map, so it is not read again on
// this connection.
awaitable<Result<void>> Sched::readScheduled(Master& m) {
  imap::Connection& c = *m.conn;
  WM_CO_TRY_VOID(co_await c.ensureSelected(kScheduledFolder, imap::Access::write));
  WM_CO_TRY(auto hits, co_await c.uidSearch(imap::SearchKey::undeleted()));
  std::map<std::string, std::uint32_t, std::less<>> ids;
  if (!hits.empty()) {
    imap::FetchItems items;
    items.envelope = true;
    WM_CO_TRY(auto fetched, co_await c.uidFetch(hits, items));
    for (const auto& f : fetched) {
      if (!f.uid || *f.uid == 0 || !f.envelope) continue;
      std::string key = bareMessageID(f.envelope->messageId);
      if (key.empty()) continue;
      auto& uid = ids[key];
      uid = std::max(uid, *f.uid);  // the highest, as a search would pick
    }
  }
  m.scheduled = std::move(ids);
  co_return Result<void>{};
}

// Uses the index first, with one FETCH of flags and the whole body. If that UID is gone or now
// \Deleted, or the id was never indexed, it falls back to a header search.
awaitable<Result<RawByID>> Sched::scheduledCopy(Master& m, const std::string& id) {
  imap::Connection& c = *m.conn;
  if (!m.scheduled) WM_CO_TRY_VOID(co_await readScheduled(m));
  if (auto it = m.scheduled->find(id); it != m.scheduled->end()) {
    const std::uint32_t uid = it->second;
    // Erased before the fetch, so a second lookup of this id on the same connection goes straight
    // to the search.
    m.scheduled->erase(it);
    imap::FetchItems items;
    items.flags = true;
    items.sections.push_back(imap::FetchSection::whole());
    WM_CO_TRY(auto ff, co_await c.uidFetchIn(kScheduledFolder, {uid}, items, imap::Access::write));
    for (const auto& f : ff.messages) {
      if (!f.uid || *f.uid != uid || flagged(f, "\\Deleted")) continue;
      // Section "" is the whole message; a NIL body counts as no copy here.
      if (const auto* sec = f.section(""); sec && !sec->nil) co_return RawByID{uid, sec->data};
    }
  }
  // Not among the copies read at the start (stored since), or changed since:
  // a fresh lookup.
  co_return co_await fetchRawByMessageID(c, kScheduledFolder, id);
}

// ---- routes ------------------------------------------------------------------

namespace {

// Decoded from the same body as the outgoing message; 0, i.e. absent, is refused, while any other
// time, past ones included, is accepted here.
struct ScheduleTime {
  std::int64_t sendAt = 0;
};
BOOST_DESCRIBE_STRUCT(ScheduleTime, (), (sendAt))

struct CancelReq {
  std::string messageId;
};
BOOST_DESCRIBE_STRUCT(CancelReq, (), (messageId))

struct SnoozeReq {
  std::string folder;
  std::uint32_t uid = 0;
  std::int64_t until = 0;
};
BOOST_DESCRIBE_STRUCT(SnoozeReq, (), (folder, uid, until))

struct ClockReq {
  std::int64_t offset = 0;
};
BOOST_DESCRIBE_STRUCT(ClockReq, (), (offset))

struct UnsnoozeReq {
  std::uint32_t uid = 0;
};
BOOST_DESCRIBE_STRUCT(UnsnoozeReq, (), (uid))

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v) {
    if (!out.empty()) out += ", ";
    out += x;
  }
  return out;
}

// Builds the message, appends it to "Scheduled" with \Draft through the user's session, then
// records the send. The order matters: the record is keyed by the built message's Message-ID, and
// a failed record takes the copy out again.
awaitable<Result<Answer>> scheduleRoute(Sched& f, Session& sess, http::Request& r) {
  Server& s = f.srv;
  if (!f.available()) co_return Answer::error(403, kSchedUnavailable);
  auto o = co_await decodeRequest<compose::outgoing>(s, r);
  auto when = co_await decodeRequest<ScheduleTime>(s, r);
  if (!o || !when || when->sendAt == 0) co_return Answer::error(400, "bad request");
  auto sender = resolveIdentity(s.mail, sess.Mailbox, o->From);
  if (!sender) co_return Answer::error(403, sender.error().text);
  // Recipients come from To, Cc and Bcc together; the recorded display field below uses To alone.
  std::vector<std::string> all = o->To;
  all.insert(all.end(), o->Cc.begin(), o->Cc.end());
  all.insert(all.end(), o->Bcc.begin(), o->Bcc.end());
  auto rcpts = compose::envelopeAddrs(all);
  if (rcpts.empty()) co_return Answer::error(400, kNoRecipients);
  // The MIME build runs on the worker pool, off the I/O coroutine.
  auto msg = co_await s.workers.run([&] { return compose::buildMIME(sender->address, sender->name, *o); });
  if (!msg) co_return makeError(errc::unavailable, msg.error().text);
  auto id = messageIDOf(*msg);
  if (!id) co_return makeError(errc::local, "the message has no Message-ID");

  imap::AppendUid added;
  ImapOp store = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY_VOID(co_await ensureFolder(c, kScheduledFolder));
    WM_CO_TRY(added, co_await c.append(kScheduledFolder, *msg, {"\\Draft"}));
    co_return Result<void>{};
  };
  if (auto st = co_await use(sess, store); !st) co_return makeError(errc::unavailable, st.error().text);
  publish(s, MailEvent::Kind::appended, sess.Mailbox, kScheduledFolder, added.uid);

  // Fields in order: the Message-ID, send time, sender address, envelope recipients, joined To for
  // display, and subject.
  ScheduledSend e{*id, when->sendAt, sender->address, std::move(rcpts), joined(o->To), o->Subject};
  if (auto w = co_await f.scheduler.schedule(sess.Mailbox, std::move(e)); !w) {
    // Without its record the copy would wait in "Scheduled" unlisted: take it
    // out again (best effort; the answer is the record's failure).
    if (added.uid != 0) {
      const std::uint32_t uid = added.uid;
      ImapOp undo = [uid](imap::Connection& c) -> awaitable<Result<void>> {
        WM_CO_TRY_VOID(co_await storeFlags(c, kScheduledFolder, uid, "\\Deleted", true));
        co_return co_await c.uidExpunge({uid});
      };
      if (auto u = co_await use(sess, undo); u)
        publish(s, MailEvent::Kind::expunged, sess.Mailbox, kScheduledFolder, uid);
    }
    co_return makeError(errc::unavailable, w.error().text);
  }
  // The draft is removed only once the record is saved, so any earlier failure leaves the draft in
  // place.
  co_await removeSentDraft(sess, o->DraftUID);

  boost::json::object out;
  out.emplace("ok", true);
  out.emplace("messageId", *id);  // the key Undo and cancel need
  co_return Answer(std::move(out));
}

// Read under the spool lock; an empty list is answered as null rather than [].
awaitable<Result<Answer>> scheduledRoute(Sched& f, Session& sess, http::Request&) {
  auto held = co_await f.spool.lock(sess.Mailbox);
  WM_CO_TRY(auto list, co_await f.spool.readSendsLocked(sess.Mailbox));
  boost::json::object out;
  out.emplace("scheduled", list.empty() ? boost::json::value(nullptr) : json::toJSON(list));
  co_return Answer(std::move(out));
}

awaitable<Result<Answer>> cancelRoute(Sched& f, Session& sess, http::Request& r) {
  auto body = co_await decodeRequest<CancelReq>(f.srv, r);
  if (!body || body->messageId.empty()) co_return Answer::error(400, "bad request");
  // The claim first: a message being sent, or gone, is refused here.
  if (auto c = co_await f.scheduler.cancel(sess.Mailbox, body->messageId); !c) {
    if (c.error().code == make_error_code(errc::invalid_argument)) co_return Answer::error(400, c.error().text);
    co_return makeError(errc::unavailable, c.error().text);
  }
  const std::string id = body->messageId;
  ImapOp back = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(std::string drafts, co_await findSpecialFolder(c, "drafts"));
    co_return co_await moveByMessageID(c, kScheduledFolder, drafts.empty() ? "Drafts" : drafts, id);
  };
  // The record is already gone, so a failed move back to drafts is only logged and the answer is
  // still ok.
  if (auto m = co_await use(sess, back); !m)
    log::logf("sched: moving cancelled %s of %s back to the drafts failed: %s", id.c_str(), sess.Mailbox.c_str(),
              m.error().text.c_str());
  co_return Answer::ok();
}

// Reads the Message-ID before moving, since it is the key the wake-up searches by. A message
// without one is refused with 400 and not moved. The record keeps the folder as given, possibly
// empty, which wake turns into INBOX.
awaitable<Result<Answer>> snoozeRoute(Sched& f, Session& sess, http::Request& r) {
  Server& s = f.srv;
  if (!f.available()) co_return Answer::error(403, kSchedUnavailable);
  auto body = co_await decodeRequest<SnoozeReq>(s, r);
  if (!body || body->uid == 0 || body->until == 0) co_return Answer::error(400, "bad request");
  if (body->folder == kSnoozedFolder) co_return Answer::error(400, "already snoozed");
  const std::string folder = body->folder.empty() ? "INBOX" : body->folder;
  std::string id;
  bool noId = false;
  Moved moved;
  ImapOp op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(id, co_await fetchMessageID(c, folder, body->uid));
    if (id.empty()) {
      noId = true;
      co_return Result<void>{};
    }
    WM_CO_TRY_VOID(co_await ensureFolder(c, kSnoozedFolder));
    WM_CO_TRY(moved, co_await moveMessage(c, folder, kSnoozedFolder, body->uid));
    co_return Result<void>{};
  };
  if (auto st = co_await use(sess, op); !st) co_return makeError(errc::unavailable, st.error().text);
  if (noId) co_return Answer::error(400, kNoMessageID);
  publish(s, MailEvent::Kind::moved, sess.Mailbox, folder, body->uid, kSnoozedFolder);
  if (auto w = co_await f.scheduler.snooze(sess.Mailbox, SnoozeEntry{id, body->until, body->folder}); !w)
    co_return makeError(errc::unavailable, w.error().text);
  co_return Answer::ok();
}

// Reads the Message-ID of the given UID in "Snoozed", takes the destination from the matching
// record (INBOX otherwise), and wakes by id. wakeOne moves the highest UID with that id, and that
// UID is the one published. The record's removal result is ignored.
awaitable<Result<Answer>> unsnoozeRoute(Sched& f, Session& sess, http::Request& r) {
  Server& s = f.srv;
  auto body = co_await decodeRequest<UnsnoozeReq>(s, r);
  if (!body || body->uid == 0) co_return Answer::error(400, "bad request");
  std::string id;
  ImapOp look = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(id, co_await fetchMessageID(c, kSnoozedFolder, body->uid));
    co_return Result<void>{};
  };
  if (auto st = co_await use(sess, look); !st) co_return makeError(errc::unavailable, st.error().text);
  if (id.empty()) co_return Answer::error(400, kNoMessageID);
  std::string dest = "INBOX";
  {
    // The lock is held only inside this block, so the IMAP steps that follow run without it.
    auto held = co_await f.spool.lock(sess.Mailbox);
    if (auto list = co_await f.spool.readSnoozesLocked(sess.Mailbox); list)
      for (const auto& e : *list)
        if (e.messageId == id && !e.origFolder.empty()) dest = e.origFolder;
  }
  std::uint32_t woke = 0;
  ImapOp wakeOp = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(woke, co_await wakeOne(c, id, dest));
    co_return Result<void>{};
  };
  if (auto st = co_await use(sess, wakeOp); !st) co_return makeError(errc::unavailable, st.error().text);
  if (woke != 0) publish(s, MailEvent::Kind::moved, sess.Mailbox, kSnoozedFolder, woke, dest);
  (void)co_await f.scheduler.unsnooze(sess.Mailbox, id);
  co_return Answer::ok();
}

awaitable<Result<Answer>> snoozesRoute(Sched& f, Session& sess, http::Request&) {
  auto held = co_await f.spool.lock(sess.Mailbox);
  WM_CO_TRY(auto list, co_await f.spool.readSnoozesLocked(sess.Mailbox));
  boost::json::object out;
  out.emplace("snoozes", list.empty() ? boost::json::value(nullptr) : json::toJSON(list));
  co_return Answer(std::move(out));
}

// offset is a step added to the current offset, not an absolute value; the answer carries the new
// total. The limit is 100 × 366 days in seconds.
awaitable<Result<Answer>> testClockRoute(Sched& f, Session&, http::Request& r) {
  auto body = co_await decodeRequest<ClockReq>(f.srv, r);
  // Forward only, and not beyond a century in one step.
  constexpr std::int64_t kMaxStep = 100LL * 366 * 24 * 3600;
  if (!body || body->offset < 0 || body->offset > kMaxStep) co_return Answer::error(400, "bad request");
  const std::int64_t offset = f.advanceClock(body->offset);
  boost::json::object out;
  out.emplace("ok", true);
  out.emplace("offset", offset);
  co_return Answer(std::move(out));
}

template <auto Fn>
SessionHandler answering(Sched& f) {
  return [&f](Server&, http::Request& r, http::ResponseWriter& w, Session& sess) -> awaitable<void> {
    co_await writeAnswer(w, co_await Fn(f, sess, r));
  };
}

}  // namespace

// Routes that change anything require Access::changes and carry their own body limits; the list
// routes use defaults.
void registerSchedRoutes(http::Mux& m, Sched& f) {
  Server& s = f.srv;
  m.handle("/api/schedule", requireSession(s, answering<scheduleRoute>(f), Access::changes), kScheduleBodyLimit);
  m.handle("/api/scheduled", requireSession(s, answering<scheduledRoute>(f)));
  m.handle("/api/schedule/cancel", requireSession(s, answering<cancelRoute>(f), Access::changes), 4096);
  m.handle("/api/snooze", requireSession(s, answering<snoozeRoute>(f), Access::changes), 8192);
  m.handle("/api/unsnooze", requireSession(s, answering<unsnoozeRoute>(f), Access::changes), 4096);
  m.handle("/api/snoozes", requireSession(s, answering<snoozesRoute>(f)));
  if (f.testClock) {
    m.handle("/api/test/clock", requireSession(s, answering<testClockRoute>(f), Access::changes), 4096);
  } else {
    // Absent: a plain 404 (the web client's pages would otherwise answer).
    m.handle("/api/test/clock", [](http::Request&, http::ResponseWriter& w) -> awaitable<void> {
      co_await writeError(w, 404, "not found");
    });
  }
}

}  // namespace wm::webmail
