/*
 * Keeps each mailbox's search index in step with its IMAP folders. Searches, mail events, listed
 * pages and explicit calls all go through request(), which lets at most one loop coroutine run per
 * mailbox; that loop repeats while new requests arrive, then wakes any waiters. Each pass of
 * syncAll reuses or dials a master connection, lists the folders, runs syncFolder on each one,
 * purges folders no longer listed and ends in finish. Index writes go to the server's worker pool
 * through onWorker, and per-mailbox scheduling state lives in states under mu.
 */
#include "internal/webmail/index/sync.hpp"

#include "internal/base/log.hpp"
#include "internal/base/utf8.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/read/folders.hpp"
#include "internal/webmail/read/messages.hpp"
#include "internal/webmail/session/imap_dial.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/html/charref.hpp"
#include "platform/imap/search.hpp"
#include "platform/mime/charset.hpp"
#include "platform/mime/transfer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <set>

namespace wm::webmail::index {
namespace {

// Latin-1 makes RE2 treat each byte as one character, so the patterns below run on any byte string
// without UTF-8 validation, and multi-byte sequences pass through untouched unless a match covers
// them.
RE2::Options byteWise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& tagPattern() {
  // The alternatives are tried in order: a whole script or style element with its content
  // (case-insensitive, `s` lets `.` cross newlines, lazy up to the first closing script/style
  // tag), then a comment, then any single tag.
  static const RE2 re(R"((?is)<(script|style)\b[^>]*>.*?</(script|style)\s*>|<!--.*?-->|<[^>]*>)",
                      byteWise());
  return re;
}

const RE2& spacePattern() {
  static const RE2 re(R"(\s+)", byteWise());
  return re;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx) and cuts just before the lead
// byte of code point max+1, so a multi-byte character is never split. Example with max 2 on
// "héllo": 'h' counts 1, the lead byte of 'é' counts 2, its continuation byte is skipped, and 'l'
// at byte 3 hits the limit, giving "hé" (3 bytes).
std::string cutCodePoints(std::string_view t, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars == max) return std::string(t.substr(0, i));
    ++chars;
  }
  return std::string(t);
}

// Matched by prefix, so the header-fields section is skipped when indexDocFromMsg picks the text
// to index, whatever field list follows the name.
bool isHeaderFields(std::string_view name) { return name.starts_with("HEADER.FIELDS"); }

std::vector<addr> addrList(const std::vector<imap::Address>& list) {
  std::vector<addr> out;
  for (const auto& a : list) out.push_back(addr{a.name, a.address()});
  return out;
}

}  // namespace

// Everything one UID FETCH needs to build a document: the first kIndexPartBytes bytes of parts 1,
// 1.1, 2 and 2.1, and a few header fields, all in the same request. indexDocFromMsg picks among
// the parts by the preview part's number.
imap::FetchItems indexItems() {
  imap::FetchItems it;
  it.uid = true;
  it.flags = true;
  it.envelope = true;
  it.internalDate = true;
  it.bodyStructure = true;
  for (const char* p : {"1", "1.1", "2", "2.1"})
    it.sections.push_back(imap::FetchSection::partial(p, 0, kIndexPartBytes));
  it.sections.push_back(imap::FetchSection::headerFields(
      {"References", "List-Id", "List-Unsubscribe", "Precedence", "Auto-Submitted"}));
  return it;
}

// Steps run in a fixed order: undo the transfer encoding, convert to UTF-8, then for HTML replace
// tags with a space (so words either side don't merge) before decoding entities, so that escaped
// text such as "&lt;b&gt;" stays as text instead of being stripped as a tag. Whitespace runs then
// collapse to one space, and the result is trimmed and cut to kIndexBodyChars code points.
std::string bodyText(std::string_view raw, std::string_view encoding, std::string_view charset,
                     bool html) {
  std::string text = mime::toUTF8(charset, mime::decodeCTE(raw, encoding));
  if (html) {
    RE2::GlobalReplace(&text, tagPattern(), " ");
    text = wm::html::decodeEntities(text);
  }
  RE2::GlobalReplace(&text, spacePattern(), " ");
  return cutCodePoints(trimUnicodeSpace(text), kIndexBodyChars);
}

// A message without a UID gets uid 0. Without a body structure the preview part defaults to part
// "1", with no encoding or charset, as plain text. The body comes from the fetched section named
// like the preview part; when that one is empty or absent, it comes from the first non-empty body
// section in fetch order. When no section has data, the body stays empty.
indexDoc indexDocFromMsg(const imap::FetchedMessage& m, std::string_view folder) {
  indexDoc d;
  d.folder = std::string(folder);
  d.uid = m.uid.value_or(0);
  d.hdr = headerFromEnvelope(m);
  if (m.envelope) d.cc = addrList(m.envelope->cc);
  if (m.flags)
    for (const auto& f : *m.flags)
      if (iequals(f, "\\Answered")) d.answered = true;
  previewPart p = m.body ? firstTextPart(*m.body) : previewPart{"1", "", "", false};
  applyBodySections(d.hdr, m, p);
  const imap::FetchedSection* source = nullptr;
  const imap::FetchedSection* fallback = nullptr;
  for (const auto& s : m.sections) {
    if (isHeaderFields(s.name)) continue;
    if (!fallback && !s.data.empty()) fallback = &s;
    if (!source && s.name == p.number && !s.data.empty()) source = &s;
  }
  const auto* raw = source ? source : fallback;
  if (raw) d.body = bodyText(raw->data, p.encoding, p.charset, p.html);
  return d;
}

// ---- the Indexer ------------------------------------------------------------------

using namespace std::chrono_literals;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Per-mailbox scheduling state. running: a loop owns the mailbox. again: a request came in during
// a pass, so the loop runs once more. full: the next pass rebuilds. searchStamped/lastSearchSync
// throttle searchStamp. waiters are signalled when the loop stops. failures counts failed full
// syncs for the retry backoff and is reset by a successful one. retryPending allows one retry
// timer at a time. runs counts finished passes.
struct SyncState {
  bool running = false;
  bool again = false;
  bool full = false;
  bool searchStamped = false;
  std::chrono::steady_clock::time_point lastSearchSync{};
  std::vector<std::shared_ptr<Signal>> waiters;
  int failures = 0;
  bool retryPending = false;
  std::size_t runs = 0;
};

struct Indexer::Impl : std::enable_shared_from_this<Indexer::Impl> {
  // The opener given to IndexManager finds the mailbox by address and opens its user directory. It
  // also returns the mailbox's uid/gid as the owner, which chownAll later applies to the index
  // files. It captures the Server by reference.
  Impl(Server& srv, Options o, Clock c)
      : s(srv),
        opt(o),
        clock(std::move(c)),
        mgr(
            [&srv](std::string_view address)
                -> Result<std::pair<safedir::Dir, MailIndex::Owner>> {
              auto mb = srv.mail.Get(address);
              if (!mb) return makeError(errc::not_found, "not found");
              WM_TRY(auto dir, openUserDir(*mb));
              return std::pair{std::move(dir), MailIndex::Owner{static_cast<int>(mb->uid),
                                                                 static_cast<int>(mb->gid)}};
            },
            o.openLimit) {}

  Server& s;
  Options opt;
  Clock clock;
  IndexManager mgr;
  std::mutex mu;  // guards states (never held across co_await)
  std::map<std::string, SyncState> states;
  MailEvents::Subscription sub;
  std::optional<asio::any_io_executor> home;  // set by start()
  // Master connections kept between synchronisations of a mailbox (one
  // each; only its synchronisation uses it), closed after kKeepConn idle.
  struct Kept {
    ImapConn conn;
    // Stamped from keptGen by keep(), so a timer only closes the connection it was started for.
    std::uint64_t gen = 0;
  };
  std::map<std::string, Kept> kept;  // guarded by mu
  std::uint64_t keptGen = 0;          // guarded by mu
  static constexpr std::chrono::seconds kKeepConn{60};

  // The kept connection is taken out under the lock, so two synchronisations never share it. It is
  // reused only if it hasn't ended and has no unread input pending; otherwise a fresh master
  // connection is authenticated.
  awaitable<Result<ImapConn>> connection(const std::string& mailbox) {
    ImapConn c;
    {
      std::lock_guard lk(mu);
      if (auto it = kept.find(mailbox); it != kept.end()) {
        c = std::move(it->second.conn);
        kept.erase(it);
      }
    }
    if (c && !c->ended() && !c->inputPending()) co_return std::move(c);
    co_return co_await authMaster(s.imap, mailbox);
  }

  // Replaces any connection already kept for the mailbox and starts a timer. After kKeepConn the
  // timer logs the connection out, but only if the entry still has this generation. Example:
  // keep() stores gen 5, connection() takes it, and keep() stores gen 6; the gen-5 timer then
  // finds gen 6 and returns, and the gen-6 timer logs out.
  void keep(const std::string& mailbox, ImapConn c, asio::any_io_executor ex) {
    if (!c || c->ended()) return;
    std::uint64_t gen;
    {
      std::lock_guard lk(mu);
      gen = ++keptGen;
      kept[mailbox] = Kept{std::move(c), gen};
    }
    asio::co_spawn(
        ex,
        [self = shared_from_this(), mailbox, gen]() -> awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, kKeepConn);
          co_await t.async_wait(nothrow);
          ImapConn idle;
          {
            std::lock_guard lk(self->mu);
            auto it = self->kept.find(mailbox);
            if (it == self->kept.end() || it->second.gen != gen) co_return;
            idle = std::move(it->second.conn);
            self->kept.erase(it);
          }
          (void)co_await idle->logout();
        },
        logUnhandled);
  }

  // ---- engine work on the workers ----
  template <class F>
  auto onWorker(F f) {
    // Runs f on the server's worker pool. Callers test the awaited result before dereferencing it,
    // since the run can fail.
    return s.workers.run(std::move(f));
  }

  // ---- scheduling ----
  void request(const std::string& mailbox, bool full, asio::any_io_executor ex) {
    {
      std::lock_guard lk(mu);
      auto& st = states[mailbox];
      if (full) st.full = true;
      if (st.running) {
        st.again = true;
        return;
      }
      st.running = true;
    }
    asio::co_spawn(ex, loop(shared_from_this(), mailbox), logUnhandled);
  }

  // Each pass reads and clears full and again under the lock before synchronising, so any request
  // made during the pass sets again and forces one more pass. running is cleared and the waiters
  // are taken in the same locked step, so no waiter can join after that step and be missed. If the
  // index can't be opened the pass is skipped, but it still counts in runs.
  static awaitable<void> loop(std::shared_ptr<Impl> self, std::string mailbox) {
    for (;;) {
      bool full = false;
      {
        std::lock_guard lk(self->mu);
        auto& st = self->states[mailbox];
        full = st.full;
        st.full = false;
        st.again = false;
      }
      auto idx = co_await self->onWorker([&] { return self->mgr.get(mailbox); });
      if (idx) co_await self->syncAll(mailbox, *idx, full);
      std::vector<std::shared_ptr<Signal>> waiters;
      {
        std::lock_guard lk(self->mu);
        auto& st = self->states[mailbox];
        ++st.runs;
        if (st.again) continue;
        st.running = false;
        waiters = std::move(st.waiters);
      }
      for (auto& w : waiters) w->try_send(boost::system::error_code{});
      co_return;
    }
  }

  // Waits for the running synchronisation (if any) to end, at most `limit`.
  awaitable<void> waitSettled(const std::string& mailbox, std::chrono::milliseconds limit) {
    // The channel has room for one value, so the loop's try_send succeeds even when nobody is
    // receiving. If no synchronisation is running, this returns at once. After a timeout the
    // signal stays in the waiter list until the loop ends.
    auto ex = co_await asio::this_coro::executor;
    auto sig = std::make_shared<Signal>(ex, 1);
    {
      std::lock_guard lk(mu);
      auto& st = states[mailbox];
      if (!st.running) co_return;
      st.waiters.push_back(sig);
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, limit);
    // Whichever finishes first ends the wait, and the awaitable_operators `||` cancels the other.
    co_await (sig->async_receive(nothrow) || timer.async_wait(nothrow));
  }

  // Exponential backoff: retryFirst doubled once per earlier failure, stopping once it reaches
  // retryMax, then capped. Example with retryFirst 1 s and retryMax 30 s: after 3 failures the
  // delay is 8 s; after 10 it doubles to 32 s, then the cap makes it 30 s. retryPending keeps a
  // second failure from starting another timer. When the timer fires, a full synchronisation is
  // requested.
  void scheduleRetry(const std::string& mailbox, asio::any_io_executor ex) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(mu);
      auto& st = states[mailbox];
      if (st.retryPending) return;
      st.retryPending = true;
      delay = opt.retryFirst;
      for (int i = 0; i < st.failures && delay < opt.retryMax; ++i) delay *= 2;
      delay = std::min(delay, opt.retryMax);
      ++st.failures;
    }
    asio::co_spawn(
        ex,
        [self = shared_from_this(), mailbox, delay]() -> awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, delay);
          co_await t.async_wait(nothrow);
          {
            std::lock_guard lk(self->mu);
            self->states[mailbox].retryPending = false;
          }
          self->request(mailbox, true, co_await asio::this_coro::executor);
        },
        logUnhandled);
  }

  // ---- synchronisation ----
  awaitable<void> syncAll(const std::string& mailbox, std::shared_ptr<MailIndex> idx, bool full) {
    // A full pass calls startBuilding before connecting. A failed login or folder listing ends the
    // pass with ok false. Errors in single folders are only logged, and later folders still run
    // unless the connection has ended. In every case where listing succeeded, finish gets ok true.
    auto ex = co_await asio::this_coro::executor;
    if (full) idx->startBuilding();
    auto conn = co_await connection(mailbox);
    if (!conn) {
      log::logf("webmail index: sync auth %s: %s", mailbox.c_str(), conn.error().text.c_str());
      co_await finish(mailbox, idx, full, false, ex);
      co_return;
    }
    auto& c = **conn;
    auto folders = co_await listFolders(c);
    if (!folders) {
      log::logf("webmail index: sync list %s: %s", mailbox.c_str(), folders.error().text.c_str());
      c.close();
      co_await finish(mailbox, idx, full, false, ex);
      co_return;
    }
    std::set<std::string> listed;
    for (const auto& f : *folders) {
      listed.insert(f.path);
      if (auto r = co_await syncFolder(c, idx, f.path, f.special, full); !r)
        log::logf("webmail index: sync %s/%s: %s", mailbox.c_str(), f.path.c_str(),
                  r.error().text.c_str());
      if (c.ended()) break;
    }
    if (!c.ended()) {
      // Folders gone from the listing (deleted or renamed by another client).
      auto known = co_await onWorker([&] {
        // Known folders are those holding documents plus those with stored meta. Any of them
        // absent from this listing is purged and its meta dropped. This step is skipped when the
        // connection ended, because the listing may then be incomplete.
        auto fs = idx->folders();
        for (const auto& [k, m] : idx->meta()) fs.push_back(k);
        return fs;
      });
      if (known) {
        for (const auto& f : *known) {
          if (listed.count(f)) continue;
          (void)co_await onWorker([&] {
            auto r = idx->purgeFolder(f);
            idx->dropMeta(f);
            return r;
          });
        }
      }
    }
    // keep() ignores a connection that has ended, so only a usable one is kept.
    keep(mailbox, std::move(*conn), ex);
    co_await finish(mailbox, idx, full, true, ex);
  }

  // A full pass ends the build; other passes refresh the ready state. chownAll runs either way, so
  // files created during the pass get the mailbox's owner.
  awaitable<void> finish(const std::string& mailbox, const std::shared_ptr<MailIndex>& idx,
                         bool full, bool ok, asio::any_io_executor ex) {
    (void)co_await onWorker([&] {
      if (full) idx->endBuilding();
      else idx->refreshReady();
      idx->chownAll();
    });
    if (ok) {
      std::lock_guard lk(mu);
      states[mailbox].failures = 0;
    } else if (full && idx->state().ready == false) {
      // Nothing indexed: searches keep the IMAP fallback; try again later.
      scheduleRetry(mailbox, ex);
    }
  }

  awaitable<Result<void>> syncFolder(imap::Connection& c, std::shared_ptr<MailIndex> idx,
                                     const std::string& folder, const std::string& role,
                                     bool full) {
    // Reads the stored meta on a worker. A folder never synchronised gets a default folderMeta,
    // which the checks below treat as "nothing stored" (uidValidity and uidNext 0).
    WM_CO_TRY(auto meta, co_await onWorker([&] {
                auto m = idx->meta();
                auto it = m.find(folder);
                return it == m.end() ? folderMeta{} : it->second;
              }));
    // STATUS of the folder the connection has selected may answer from the
    // selection's view (a folder deleted and made anew by another client
    // keeps showing the old one): that folder is selected again instead.
    const bool selectedHere = c.selected() && c.selected()->name == folder;
    // HIGHESTMODSEQ before this synchronisation (CONDSTORE servers): flags
    // changed by other clients since the stored one are read back below.
    std::optional<std::uint64_t> modSeqNow;
    // The STATUS shortcut needs a stored UIDVALIDITY and UIDNEXT, an incremental pass, and a
    // folder that isn't the selected one. It skips everything only when UIDVALIDITY, UIDNEXT, the
    // message count against the index's count, and HIGHESTMODSEQ (if the server reports one) all
    // match.
    if (!full && meta.uidValidity != 0 && meta.uidNext != 0 && !selectedHere) {
      // Nothing changed since the last synchronisation: no selection needed.
      WM_CO_TRY(auto st, co_await c.statusModSeq(folder));
      modSeqNow = st.highestModSeq;
      WM_CO_TRY(auto count, co_await onWorker([&] { return idx->folderCount(folder); }));
      if (st.uidValidity == meta.uidValidity && st.uidNext == meta.uidNext &&
          st.messages == count && (!modSeqNow || *modSeqNow == meta.modSeq)) {
        if (meta.role != role) {
          // The folder's role (e.g. which folder is Sent) changed or was
          // never recorded.
          meta.role = role;
          (void)co_await onWorker([&] { idx->setMeta(folder, meta); });
        }
        co_return Result<void>{};
      }
    }
    WM_CO_TRY(auto sel, co_await c.select(folder, true));
    if (!modSeqNow && c.capabilities().has("CONDSTORE")) {
      // Asked after the selection: STATUS of a folder selected earlier may
      // answer from that older view, and an old HIGHESTMODSEQ equal to the
      // stored one would hide changes. A value read now is never newer than
      // the changes fetched below.
      if (auto st = co_await c.statusModSeq(folder)) modSeqNow = st->highestModSeq;
    }
    // Documents kept from earlier synchronisations (a full one too: a
    // backfill that was cut short kept what it indexed) may carry flags
    // another client changed since.
    const bool flagsKept = meta.uidValidity != 0 && meta.uidValidity == sel.uidValidity;
    // The whole folder is compared on a full pass, when no UIDNEXT is stored, or when UIDVALIDITY
    // changed. In the last case the stored UIDs no longer name the same messages, so the folder is
    // purged first.
    bool compareAll = full || meta.uidNext == 0;
    if (meta.uidValidity != 0 && meta.uidValidity != sel.uidValidity) {
      WM_CO_TRY_VOID(co_await onWorker([&] { return idx->purgeFolder(folder); }));
      compareAll = true;
    }
    std::uint32_t highest = 0;
    // Incremental path. Any UID below the stored UIDNEXT that the search still returns is dropped,
    // so only new messages are indexed. If the index's count still differs from EXISTS afterwards,
    // the full comparison runs as well.
    if (!compareAll) {
      // Only what arrived since: UIDs from the stored UIDNEXT on.
      WM_CO_TRY(auto fresh, co_await c.uidSearch(imap::SearchKey::uidsFrom(meta.uidNext)));
      std::erase_if(fresh, [&](std::uint32_t u) { return u < meta.uidNext; });
      for (auto u : fresh) highest = std::max(highest, u);
      WM_CO_TRY_VOID(co_await indexUIDs(c, idx, folder, fresh));
      WM_CO_TRY(auto count, co_await onWorker([&] { return idx->folderCount(folder); }));
      // Expunges (or messages the index missed) show as a count that differs.
      if (count != sel.exists) compareAll = true;
    }
    // Compares the server's UIDs with the index's. Example: indexed {1,2,5}, server {2,5,7}: 1 is
    // removed as gone, 7 is fetched and indexed, and highest becomes 7.
    if (compareAll) {
      WM_CO_TRY(auto server, co_await c.uidSearch(imap::SearchKey::all()));
      WM_CO_TRY(auto indexed, co_await onWorker([&] { return idx->folderUIDs(folder); }));
      std::set<std::uint32_t> onServer(server.begin(), server.end());
      std::vector<std::uint32_t> gone, missing;
      for (auto u : indexed)
        if (!onServer.count(u)) gone.push_back(u);
      for (auto u : server) {
        highest = std::max(highest, u);
        if (!indexed.count(u)) missing.push_back(u);
      }
      if (!gone.empty()) (void)co_await onWorker([&] { return idx->removeDocs(folder, gone); });
      WM_CO_TRY_VOID(co_await indexUIDs(c, idx, folder, missing));
    }
    // Flags are read back only when documents were kept under the same UIDVALIDITY and the
    // server's HIGHESTMODSEQ moved past the stored one.
    if (flagsKept && modSeqNow && *modSeqNow != meta.modSeq)
      WM_CO_TRY_VOID(co_await refreshFlags(c, idx, folder, meta.modSeq));
    // Meta is written only when every step above succeeded; any earlier error returns first, so
    // the next pass repeats the work. Without a UIDNEXT from SELECT it becomes highest+1, but
    // never below the stored value. Example: stored 40 with highest 12 gives 40; highest 50 gives
    // 51.
    folderMeta next{sel.uidValidity, sel.uidNext.value_or(0), role, modSeqNow.value_or(0)};
    if (next.uidNext == 0) next.uidNext = std::max(highest + 1, meta.uidNext);
    (void)co_await onWorker([&] { idx->setMeta(folder, next); });
    co_return Result<void>{};
  }

  // Reads the flags of the folder's messages changed after `since` (0: all)
  // and rewrites the documents whose flags differ.
  awaitable<Result<void>> refreshFlags(imap::Connection& c, std::shared_ptr<MailIndex> idx,
                                       const std::string& folder, std::uint64_t since) {
    // Messages answered without a UID or without flags are skipped. When nothing changed, the
    // index isn't touched.
    imap::FetchItems items;
    items.uid = true;
    items.flags = true;
    WM_CO_TRY(auto changed, co_await c.uidFetchChangedSince(since, items));
    std::vector<MailIndex::flagState> states;
    states.reserve(changed.size());
    for (auto& m : changed)
      if (m.uid && m.flags) states.push_back({*m.uid, std::move(*m.flags)});
    if (states.empty()) co_return Result<void>{};
    (void)co_await onWorker([&] { return idx->applyFlags(folder, states); });
    co_return Result<void>{};
  }

  awaitable<Result<void>> indexUIDs(imap::Connection& c, std::shared_ptr<MailIndex> idx,
                                    const std::string& folder, const std::vector<std::uint32_t>& uids) {
    // Built once and shared by every call. UIDs go in chunks of kIndexChunk; each chunk's
    // documents are built and added by a coroutine on the workers while the next chunk is fetched.
    static const imap::FetchItems kItems = indexItems();
    auto ex = co_await asio::this_coro::executor;
    // While one worker writes a chunk into the index, another builds the
    // documents of the next one (outside the index lock) and the chunk after
    // that is fetched: at most kInFlight chunks wait for the workers.
    constexpr std::size_t kInFlight = 2;
    // done carries the job's completion (capacity 1, so try_send never needs a receiver). result
    // is shared so the job can write it before signalling.
    struct Pending {
      std::shared_ptr<Signal> done;
      std::shared_ptr<Result<void>> result;
    };
    std::deque<Pending> pending;
    // Where a long run spends its time (logged): waiting for the server's
    // answers, or for the workers.
    using steady = std::chrono::steady_clock;
    const auto began = steady::now();
    steady::duration fetchWait{}, indexWait{};
    // Takes the oldest job out of the queue and adds the time spent waiting for it to indexWait.
    auto waitOldest = [&]() -> awaitable<Result<void>> {
      auto p = std::move(pending.front());
      pending.pop_front();
      const auto t = steady::now();
      co_await p.done->async_receive(nothrow);
      indexWait += steady::now() - t;
      co_return *p.result;
    };
    // Every job started is waited for, also when one fails.
    auto drain = [&]() -> awaitable<Result<void>> {
      // Waits for every job and returns the first error, or success if none failed.
      Result<void> first;
      while (!pending.empty()) {
        auto r = co_await waitOldest();
        if (!r && first) first = std::move(r);
      }
      co_return first;
    };
    for (std::size_t i = 0; i < uids.size(); i += kIndexChunk) {
      std::vector<std::uint32_t> chunk(uids.begin() + static_cast<std::ptrdiff_t>(i),
                                       uids.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(uids.size(), i + kIndexChunk)));
      const auto t = steady::now();
      auto fetched = co_await c.uidFetch(chunk, kItems);
      fetchWait += steady::now() - t;
      // The fetch runs before this wait, so it overlaps the workers. With two jobs pending the
      // oldest is awaited first, so no more than kInFlight jobs are ever outstanding. If that job
      // failed, its error wins over a failed fetch, and the remaining jobs are drained before
      // returning.
      if (pending.size() >= kInFlight) {
        if (auto prev = co_await waitOldest(); !prev) {
          (void)co_await drain();
          co_return prev;
        }
      }
      if (!fetched) {
        (void)co_await drain();
        co_return fetched.error();
      }
      // The job holds its own copies of idx, folder and the Pending handles. The fetched messages
      // are moved into it, so nothing it uses lives in this coroutine's frame.
      Pending p{std::make_shared<Signal>(ex, 1), std::make_shared<Result<void>>()};
      asio::co_spawn(
          ex,
          [self = shared_from_this(), idx, folder, p, msgs = std::move(*fetched)]() -> awaitable<void> {
            *p.result = co_await self->onWorker([&]() -> Result<void> {
              std::vector<indexDoc> docs;
              docs.reserve(msgs.size());
              for (const auto& m : msgs)
                if (m.uid) docs.push_back(indexDocFromMsg(m, folder));
              WM_TRY(auto skipped, idx->addDocs(docs));
              (void)skipped;
              return {};
            });
            p.done->try_send(boost::system::error_code{});
          },
          logUnhandled);
      pending.push_back(std::move(p));
    }
    WM_CO_TRY_VOID(co_await drain());
    // Only long runs are logged. fetchWait and indexWait are the times this coroutine was blocked
    // on the connection and on the workers.
    if (uids.size() >= kLogRun) {
      using secs = std::chrono::duration<double>;
      log::logf("webmail index %s: %s: %zu messages in %.1f s (waiting for the server %.1f s, for the workers %.1f s)",
                idx->address().c_str(), folder.c_str(), uids.size(), secs(steady::now() - began).count(),
                secs(fetchWait).count(), secs(indexWait).count());
    }
    (void)co_await onWorker([&] { idx->chownAll(); });
    co_return Result<void>{};
  }
  // Runs of at least this many messages log where their time went.
  static constexpr std::size_t kLogRun = 5000;

  // ---- mail events ----
  awaitable<void> onEvent(MailEvent e) {
    // A resync event requests a pass for every open index. Other events act only on an index that
    // is already open; ifOpen doesn't open one.
    auto ex = co_await asio::this_coro::executor;
    using K = MailEvent::Kind;
    if (e.kind == K::resync) {
      for (const auto& a : mgr.openAddresses()) request(a, false, ex);
      co_return;
    }
    auto idx = mgr.ifOpen(e.mailbox);
    if (!idx) co_return;
    switch (e.kind) {
      case K::flagsChanged:
        (void)co_await onWorker([&] {
          idx->updateDoc(e.folder, e.uid, [&](indexDoc& d) { applyFlag(d, e.flag, e.added); });
        });
        break;
      // A moved message is removed from its source folder at once, and a synchronisation is
      // requested so that it shows up in its destination.
      case K::moved:
      case K::expunged:
        (void)co_await onWorker([&] { idx->removeDoc(e.folder, e.uid); });
        if (e.kind == K::moved) request(e.mailbox, false, ex);
        break;
      // The folder prefix is renamed under both '/' and '.' separators. A synchronisation follows
      // to bring the index in line with the server.
      case K::folderRenamed:
        (void)co_await onWorker([&] {
          (void)idx->renameFolder(e.folder, e.dest, '/');
          (void)idx->renameFolder(e.folder, e.dest, '.');
        });
        request(e.mailbox, false, ex);
        break;
      // The deleted folder's documents and meta are dropped directly; no synchronisation is
      // requested.
      case K::folderDeleted:
        (void)co_await onWorker([&] {
          (void)idx->purgeFolder(e.folder);
          idx->dropMeta(e.folder);
        });
        break;
      case K::newMail:
      case K::appended:
      case K::folderCreated:
      case K::resync:
        request(e.mailbox, false, ex);
        break;
    }
  }

  // System flags are matched case-insensitively. "Lbl" labels are matched exactly and are erased
  // before being added, so a label never appears twice and re-adding it moves it to the end. Any
  // other keyword is ignored.
  static void applyFlag(indexDoc& d, const std::string& flag, bool added) {
    if (iequals(flag, "\\Seen")) d.hdr.Seen = added;
    else if (iequals(flag, "\\Flagged")) d.hdr.Flagged = added;
    else if (iequals(flag, "\\Answered")) d.answered = added;
    else if (flag.starts_with("Lbl")) {
      auto& l = d.hdr.Labels;
      std::erase(l, flag);
      if (added) l.push_back(flag);
    }
  }
};

Indexer::Indexer(Server& s, Options opt, Clock clock)
    : impl_(std::make_shared<Impl>(s, opt, std::move(clock))) {}
// The default clock is the steady clock and is used only for the search throttle.
Indexer::Indexer(Server& s) : Indexer(s, Options{}, [] { return std::chrono::steady_clock::now(); }) {}
// Dropping the subscription stops further event delivery. Coroutines still running keep the Impl
// alive through their own shared pointers.
Indexer::~Indexer() { impl_->sub.reset(); }

// home is the executor used by requestSync, nudge and pageListed, which do nothing before start().
// The subscriber holds only a weak pointer, so events that arrive after the Impl is gone are
// dropped.
void Indexer::start(asio::any_io_executor ex) {
  impl_->home = ex;
  std::weak_ptr<Impl> weak = impl_;
  impl_->sub = impl_->s.events.subscribe(ex, [weak](MailEvent e) -> awaitable<void> {
    if (auto self = weak.lock()) co_await self->onEvent(std::move(e));
  });
}

WorkerPool& Indexer::workers() { return impl_->s.workers; }

// A unixNow callback in the options overrides the system clock. The result is whole seconds since
// the epoch.
std::int64_t Indexer::unixNow() const {
  if (impl_->opt.unixNow) return impl_->opt.unixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// opened is true only when this call opened the index. Only then does an index that isn't ready
// get a full synchronisation; an index that was already open gets none from here.
awaitable<Result<std::shared_ptr<MailIndex>>> Indexer::index(std::string mailbox) {
  auto ex = co_await asio::this_coro::executor;
  bool opened = false;
  WM_CO_TRY(auto idx, co_await impl_->onWorker([&] { return impl_->mgr.get(mailbox, &opened); }));
  if (opened && !idx->state().ready) impl_->request(mailbox, true, ex);
  co_return idx;
}

std::shared_ptr<MailIndex> Indexer::ifOpen(std::string_view mailbox) { return impl_->mgr.ifOpen(mailbox); }

awaitable<Result<void>> Indexer::rebuild(std::string mailbox) {
  auto ex = co_await asio::this_coro::executor;
  WM_CO_TRY(auto idx, co_await index(mailbox));
  // resetForRebuild reports whether a rebuild actually started, and only then is a full pass
  // requested.
  WM_CO_TRY(bool started, co_await impl_->onWorker([&] { return idx->resetForRebuild(); }));
  if (started) impl_->request(mailbox, true, ex);
  co_return Result<void>{};
}

void Indexer::requestSync(const std::string& mailbox) {
  if (impl_->home && impl_->mgr.ifOpen(mailbox)) impl_->request(mailbox, false, *impl_->home);
}

namespace {
// Throttle shared by searches and nudges: the first call passes, and later ones pass only once
// `every` has elapsed since the last pass. Example with every = 30 s: passes at t=0, is refused at
// t=10, and passes again at t=30, since 30 is not < 30. Only a passing call moves the stamp.
bool searchStamp(SyncState& st, std::chrono::steady_clock::time_point now,
                 std::chrono::milliseconds every) {
  if (st.searchStamped && now - st.lastSearchSync < every) return false;
  st.searchStamped = true;
  st.lastSearchSync = now;
  return true;
}
}  // namespace

// May start an incremental pass, then waits up to searchWait for whatever synchronisation is
// running, whether or not it started here. Unlike nudge, it doesn't check that the index is open;
// loop's mgr.get then opens it.
awaitable<void> Indexer::syncForSearch(std::string mailbox) {
  auto ex = co_await asio::this_coro::executor;
  bool start = false;
  {
    std::lock_guard lk(impl_->mu);
    start = searchStamp(impl_->states[mailbox], impl_->clock(), impl_->opt.searchSyncEvery);
  }
  if (start) impl_->request(mailbox, false, ex);
  co_await impl_->waitSettled(mailbox, impl_->opt.searchWait);
}

void Indexer::nudge(const std::string& mailbox) {
  if (!impl_->home || !impl_->mgr.ifOpen(mailbox)) return;
  bool start = false;
  {
    std::lock_guard lk(impl_->mu);
    start = searchStamp(impl_->states[mailbox], impl_->clock(), impl_->opt.searchSyncEvery);
  }
  if (start) impl_->request(mailbox, false, *impl_->home);
}

awaitable<void> Indexer::flagChanged(std::string mailbox, std::string folder, std::uint32_t uid,
                                     std::string flag, bool added) {
  auto idx = impl_->mgr.ifOpen(mailbox);
  if (!idx) co_return;
  (void)co_await impl_->onWorker([&] {
    idx->updateDoc(folder, uid, [&](indexDoc& d) { Impl::applyFlag(d, flag, added); });
  });
}

// Uses find rather than operator[], so asking about an unknown mailbox returns 0 and creates no
// state.
std::size_t Indexer::syncsRun(const std::string& mailbox) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->states.find(mailbox);
  return it == impl_->states.end() ? 0 : it->second.runs;
}

// Waits for the running synchronisation with a one-hour limit.
awaitable<void> Indexer::settled(std::string mailbox) {
  co_await impl_->waitSettled(mailbox, std::chrono::hours(1));
}

// Patches the stored headers with a freshly listed page, then decides on a sync. For a folder with
// no stored meta, a sync runs only once the index is ready. Otherwise it runs when any listed UID
// is at or above the stored UIDNEXT. Example: UIDNEXT 120 and a page with UIDs 118–120 requests a
// pass, because 120 ≥ 120.
void Indexer::pageListed(const std::string& mailbox, const std::string& folder,
                         std::vector<messageHeader> page) {
  if (page.empty() || !impl_->home) return;
  auto idx = impl_->mgr.ifOpen(mailbox);
  if (!idx) return;
  asio::co_spawn(
      *impl_->home,
      [self = impl_, idx, mailbox, folder, page = std::move(page)]() -> awaitable<void> {
        auto newer = co_await self->onWorker([&] {
          idx->patchHeaders(folder, page);
          auto m = idx->meta();
          auto it = m.find(folder);
          if (it == m.end()) return idx->state().ready;  // a folder never synchronised
          return std::any_of(page.begin(), page.end(),
                             [&](const messageHeader& h) { return h.UID >= it->second.uidNext; });
        });
        if (newer && *newer) self->request(mailbox, false, co_await asio::this_coro::executor);
      },
      logUnhandled);
}

}  // namespace wm::webmail::index
