/*
 * Sends Web Push notifications when mail arrives in a mailbox's INBOX. Subscriptions are kept per
 * mailbox in a push.json user file. While a mailbox has any, one watcher logs in as the master
 * user, selects INBOX and idles; when the EXISTS count grows, the newest envelope is fetched and
 * pushed to each subscription, encrypted, signed with a cached VAPID token and limited by a pool
 * of delivery slots. Watchers retry with doubling back-off and end when their stop signal closes:
 * on the last unsubscribe, on 404/410 answers, on a session-version bump, or when Push is
 * destroyed. When both locks are held, pushSubMu comes first, then pushMu.
 */
#include "internal/webmail/push/push.hpp"

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/live/live.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace wm::webmail {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kPushFile = "push.json";
// Twelve hours in seconds; a cached token is reissued once six hours or less remain.
constexpr std::int64_t kTokenLifetime = 12 * 3600;
// One day in seconds, sent as the TTL header: how long the push service may keep an undelivered
// message.
constexpr const char* kTTL = "86400";

struct PushWatcher {
  // stop is only ever closed. That ends the async_receive waits in pushIdleOnce and
  // runPushWatcher, both during a login attempt and during back-off.
  PushWatcher(std::string m, asio::any_io_executor ex) : mailbox(std::move(m)), strand(ex), stop(ex, 1) {}
  const std::string mailbox;
  const asio::any_io_executor strand;
  LiveSignal stop;  // closed once, when the watcher is to end
  // Atomic because the EXISTS and EXPUNGE handlers read and change it with exchange and
  // compare_exchange.
  std::atomic<std::int64_t> last{-1};  // messages in INBOX; -1 unknown
};

}  // namespace

struct Push::State {
  State(Server& s, webpush::KeyPair k, PushOptions o) : srv(s), vapid(std::move(k)), opt(std::move(o)) {}
  Server& srv;
  const webpush::KeyPair vapid;
  const PushOptions opt;
  asio::any_io_executor ex;

  // Delivery slots: a channel of maxDeliveries places, made on first use on
  // the deliveries' executor.
  using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex slotsMu;
  std::shared_ptr<Slots> slots;
  // Created lazily under slotsMu, so concurrent first deliveries share one channel. A
  // maxDeliveries of 0 still gives one slot.
  std::shared_ptr<Slots> deliverySlots(const asio::any_io_executor& on) {
    std::lock_guard lk(slotsMu);
    if (!slots) slots = std::make_shared<Slots>(on, std::max<std::size_t>(opt.maxDeliveries, 1));
    return slots;
  }

  // VAPID tokens per push service (audience) and subject, reused while more
  // than half their lifetime is left: one signature per service, not one per
  // message. Few services exist; the table is emptied if it ever grows large.
  std::mutex tokenMu;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::int64_t>> tokens;
  // Example: a token made at now=1000 expires at 44200. It is reused while 44200-now > 21600, that
  // is until now reaches 22600. A failed signature is returned without being cached, and the table
  // is cleared at 256 entries.
  Result<std::string> tokenFor(const std::string& audience, const std::string& subject) {
    const std::int64_t now = opt.now();
    std::lock_guard lk(tokenMu);
    const auto key = std::make_pair(audience, subject);
    if (auto it = tokens.find(key); it != tokens.end() && it->second.second - now > kTokenLifetime / 2)
      return it->second.first;
    auto token = webpush::vapidToken(audience, now + kTokenLifetime, subject, vapid);
    if (!token) return token;
    if (tokens.size() >= 256) tokens.clear();
    tokens[key] = {*token, now + kTokenLifetime};
    return token;
  }

  std::mutex pushSubMu;  // every read-modify-write of a push.json; taken before pushMu
  mutable std::mutex pushMu;  // the watcher table
  std::map<std::string, std::shared_ptr<PushWatcher>> watchers;

  // "Locked" means the caller holds pushSubMu. A missing or unreadable file gives an empty list.
  std::vector<PushSub> loadSubsLocked(const std::string& mailbox) {
    auto text = readUserFile(srv.mail, mailbox, kPushFile);
    return text ? parseSubs(*text) : std::vector<PushSub>{};
  }
  Result<void> saveSubsLocked(const std::string& mailbox, const std::vector<PushSub>& subs) {
    return writeUserFile(srv.mail, mailbox, kPushFile, encodeSubs(subs));
  }

  // stop is closed before the entry is erased, so the running watcher ends and a later
  // ensureWatcher finds no entry and starts a fresh one.
  void stopWatcher(const std::string& mailbox) {
    std::lock_guard lk(pushMu);
    auto it = watchers.find(mailbox);
    if (it == watchers.end()) return;
    it->second->stop.close();
    watchers.erase(it);
  }
};

namespace {

using State = Push::State;

// The newest INBOX message's sender (display name, else address) and
// subject; an empty title when there is none or a step fails.
awaitable<std::pair<std::string, std::string>> latestEnvelope(std::shared_ptr<State> st, std::string mailbox) {
  // Opens its own master connection, selects INBOX read-only and fetches only the envelope of the
  // highest UID from SEARCH ALL. Once connected, it always logs out, whichever step failed.
  auto c = co_await authMaster(st->srv.imap, mailbox);
  if (!c) co_return std::pair<std::string, std::string>{};
  ImapConn conn = std::move(*c);
  std::pair<std::string, std::string> out;
  auto sel = co_await conn->select("INBOX", /*readOnly=*/true);
  if (sel && sel->exists > 0) {
    auto uids = co_await conn->uidSearch(imap::SearchKey::all());
    if (uids && !uids->empty()) {
      imap::FetchItems items;
      items.envelope = true;
      auto msgs = co_await conn->uidFetch({*std::max_element(uids->begin(), uids->end())}, items);
      if (msgs && !msgs->empty() && msgs->front().envelope) {
        const auto& env = *msgs->front().envelope;
        // An envelope with no From gets the generic title but keeps its subject.
        if (env.from.empty()) {
          out.first = "New mail";
        } else {
          const auto& a = env.from.front();
          out.first = !a.name.empty() ? a.name : a.address();
        }
        out.second = env.subject;
      }
    }
  }
  (void)co_await conn->logout();
  co_return out;
}

awaitable<void> sendPushTo(std::shared_ptr<State> st, std::string mailbox, std::string title, std::string body);

awaitable<void> notifyNewMail(std::shared_ptr<State> st, std::string mailbox, std::int64_t count) {
  auto [title, body] = co_await latestEnvelope(st, mailbox);
  // An empty title means some lookup step failed. The fallback uses the count instead: EXISTS
  // going from 3 to 5 gives "2 new message(s)".
  if (title.empty()) {
    title = "New mail";
    body = std::to_string(count) + " new message(s)";
  }
  co_await sendPushTo(st, mailbox, std::move(title), std::move(body));
}

// Runs one connection's life. Login is raced against stop. The handlers are installed before
// SELECT, so EXISTS lines in the SELECT reply find last=-1 and send nothing. selected tells the
// caller whether SELECT succeeded, which resets the back-off.
awaitable<IdleEnd> pushIdleOnce(std::shared_ptr<State> st, std::shared_ptr<PushWatcher> w, bool& selected) {
  selected = false;
  w->last = -1;
  auto attempt = co_await (authMaster(st->srv.imap, w->mailbox) || w->stop.async_receive(nothrow));
  if (attempt.index() == 1) co_return IdleEnd::stopped;
  auto& dialed = std::get<0>(attempt);
  if (!dialed) co_return IdleEnd::failed;
  std::shared_ptr<imap::Connection> conn(std::move(*dialed));

  imap::UnsolicitedHandler h;
  // exchange stores n and returns the previous count. A notification is sent only when the count
  // grew from a known value: 3 then EXISTS 5 notifies with 2, while 5 again or a lower count sends
  // nothing.
  h.onExists = [st, w = w.get()](std::uint32_t n) {
    std::int64_t prev = w->last.exchange(n);
    if (prev < 0 || prev >= static_cast<std::int64_t>(n)) return;
    // The notification runs as its own coroutine, so the handler returns without waiting for the
    // envelope fetch or the deliveries.
    asio::co_spawn(w->strand, notifyNewMail(st, w->mailbox, n - prev), logUnhandled);
  };
  h.onExpunge = [w = w.get()](std::uint32_t) {
    // Lowers the count by one unless it is 0 or unknown (-1). The CAS loop retries if an EXISTS
    // update raced in, so an expunge never drives the count negative or turns unknown into a
    // number.
    std::int64_t v = w->last.load();
    while (v > 0 && !w->last.compare_exchange_weak(v, v - 1)) {
    }
  };
  conn->setUnsolicitedHandler(std::move(h));

  auto sel = co_await conn->select("INBOX");
  if (!sel) {
    conn->close();
    co_return IdleEnd::failed;
  }
  // SELECT's EXISTS becomes the baseline; only growth past it triggers a push.
  w->last = sel->exists;
  selected = true;

  co_return co_await idleUntilStopped(std::move(conn), w->strand, w->stop);
}

// The delay starts at firstRetry and doubles after each wait, up to maxRetry. It goes back to
// firstRetry after any attempt that reached SELECT. With 300 ms, failures wait 300, 600, 1200 ms
// and so on, while a selected connection that later drops waits 300 again. Stop during login or a
// wait returns.
awaitable<void> runPushWatcher(std::shared_ptr<State> st, std::shared_ptr<PushWatcher> w) {
  asio::steady_timer t(w->strand);
  auto delay = st->opt.firstRetry;
  for (;;) {
    bool selected = false;
    if (co_await pushIdleOnce(st, w, selected) == IdleEnd::stopped) co_return;
    if (selected) delay = st->opt.firstRetry;
    t.expires_after(delay);
    auto v = co_await (t.async_wait(nothrow) || w->stop.async_receive(nothrow));
    if (v.index() == 1) co_return;
    delay = std::min(delay * 2, st->opt.maxRetry);
  }
}

// Starts the mailbox's watcher when it has none; nothing without a master
// secret (the watchers log in as the master user).
void ensureWatcher(const std::shared_ptr<State>& st, const std::string& mailbox, asio::any_io_executor fallback) {
  if (st->srv.imap.masterSecret.empty()) return;
  std::shared_ptr<PushWatcher> started;
  {
    std::lock_guard lk(st->pushMu);
    // operator[] inserts an empty pointer, which is checked and filled under the same lock, so
    // concurrent calls start at most one watcher per mailbox. The executor given to start() is
    // preferred over the caller's.
    auto& w = st->watchers[mailbox];
    if (w) return;
    w = std::make_shared<PushWatcher>(mailbox, asio::make_strand(st->ex ? st->ex : fallback));
    started = w;
  }
  // Spawned after the lock is released.
  asio::co_spawn(started->strand, runPushWatcher(st, started), logUnhandled);
}

awaitable<void> sendPushTo(std::shared_ptr<State> st, std::string mailbox, std::string title, std::string body) {
  std::vector<PushSub> subs;
  {
    // Loading, pruning and saving all happen under pushSubMu, so a subscribe cannot interleave and
    // be lost.
    std::lock_guard lk(st->pushSubMu);
    subs = st->loadSubsLocked(mailbox);
    // Subscriptions made before the last "log out everywhere" end here,
    // before anything is sent to them.
    const std::int64_t ver = sessionVer(st->srv, mailbox);
    // A pruned copy is compared against the original, so the file is rewritten only when a stale
    // entry was dropped; a sessionVer of 3 drops entries stamped 0 to 2.
    auto current = subs;
    current.erase(std::remove_if(current.begin(), current.end(), [&](const PushSub& s) { return s.ver < ver; }),
                  current.end());
    if (current.size() != subs.size()) {
      if (auto saved = st->saveSubsLocked(mailbox, current); !saved)
        log::logf("push: %s: cannot save push.json: %s", mailbox.c_str(), saved.error().text.c_str());
      if (current.empty()) st->stopWatcher(mailbox);  // pushSubMu, then pushMu
      subs = std::move(current);
    }
  }
  if (subs.empty()) co_return;
  const std::string payload = pushPayload(title, body);
  const std::string subject = "mailto:postmaster@" + st->srv.cfg->mailHostname();
  std::vector<std::string> gone;
  for (const auto& sub : subs) {
    if (!checkSub(sub)) continue;  // never connected to
    auto audience = vapidAudience(sub.endpoint);
    if (!audience) continue;
    auto token = st->tokenFor(*audience, subject);
    // Keys are accepted in both padded and unpadded base64url, chosen by a trailing '='. Entries
    // whose audience, token or keys fail are skipped without a delivery.
    auto p256dh = sub.keys.p256dh.ends_with('=') ? crypto::base64UrlDecodePadded(sub.keys.p256dh)
                                                  : crypto::base64UrlDecode(sub.keys.p256dh);
    auto auth = sub.keys.auth.ends_with('=') ? crypto::base64UrlDecodePadded(sub.keys.auth)
                                              : crypto::base64UrlDecode(sub.keys.auth);
    if (!token || !p256dh || !auth) continue;
    // A delivery slot for the encryption and the POST; given back however
    // the step ends.
    auto slots = st->deliverySlots(co_await asio::this_coro::executor);
    // Sending takes a slot and waits while all maxDeliveries are taken. An error from the channel
    // ends the whole delivery run, not just this entry.
    if (auto [ec] = co_await slots->async_send(boost::system::error_code{}, nothrow); ec) co_return;
    // Receiving one item in the destructor frees the slot on continue, co_return or an exception
    // alike.
    struct Release {
      std::shared_ptr<State::Slots> s;
      ~Release() { s->try_receive([](boost::system::error_code) {}); }
    } release{slots};
    // The encryption runs through srv.workers rather than inline in this coroutine.
    auto sealed = co_await st->srv.workers.run([&] { return webpush::encrypt(payload, *p256dh, *auth); });
    if (!sealed) continue;
    http::ClientRequest req;
    req.method = "POST";
    req.url = sub.endpoint;
    req.headers = {{"TTL", kTTL},
                   {"Content-Encoding", "aes128gcm"},
                   {"Content-Type", "application/octet-stream"},
                   {"Authorization", webpush::vapidAuthorization(*token, st->vapid.publicKey)}};
    req.body = std::move(*sealed);
    auto res = co_await http::fetch(std::move(req), st->opt.client);
    if (!res) {
      log::logf("push: %s: delivery failed: %s", mailbox.c_str(), res.error().text.c_str());
      continue;
    }
    // 404 and 410 mean the service no longer has the subscription, so its endpoint is removed
    // afterwards. Other statuses keep it.
    if (res->status == 404 || res->status == 410) gone.push_back(sub.endpoint);
  }
  if (gone.empty()) co_return;
  std::lock_guard lk(st->pushSubMu);
  // The file is read again rather than reusing subs, so subscriptions saved while deliveries were
  // running are kept.
  auto now = st->loadSubsLocked(mailbox);
  std::size_t left = now.size();
  // left takes the result of the last removeSub call, the count after every removal.
  for (const auto& e : gone) left = removeSub(now, e);
  if (auto saved = st->saveSubsLocked(mailbox, now); !saved)
    log::logf("push: %s: cannot save push.json: %s", mailbox.c_str(), saved.error().text.c_str());
  if (left == 0) st->stopWatcher(mailbox);  // pushSubMu, then pushMu
}

}  // namespace

awaitable<void> Push::sendPush(std::string mailbox, std::string title, std::string body) {
  co_await sendPushTo(st_, std::move(mailbox), std::move(title), std::move(body));
}

// Records the executor for later watchers, then starts one for each mailbox whose push.json lists
// subscriptions. If listing fails, it logs and starts none.
void Push::start(asio::any_io_executor ex) {
  st_->ex = ex;
  auto st = st_;
  auto listed = st->srv.mail.List();
  if (!listed) {
    log::logf("push: cannot list the mailboxes: %s", listed.error().text.c_str());
    return;
  }
  for (const auto& mb : *listed) {
    bool any;
    {
      std::lock_guard lk(st->pushSubMu);
      any = !st->loadSubsLocked(mb.address).empty();
    }
    if (any) ensureWatcher(st, mb.address, ex);
  }
}

// ---- routes -------------------------------------------------------------------

namespace {

struct UnsubscribeRequest {
  std::string endpoint;
};
BOOST_DESCRIBE_STRUCT(UnsubscribeRequest, (), (endpoint))

constexpr std::size_t kPushBodyLimit = 65536;

}  // namespace

void registerPushRoutes(http::Mux& m, Server& s, Push& push) {
  // Each route lambda holds a copy of the shared State, which keeps it alive for as long as the
  // routes exist.
  auto st = push.st_;
  m.handle("/api/push/key", requireSession(s, [st](Server&, http::Request&, http::ResponseWriter& w,
                                                   Session&) -> awaitable<void> {
    boost::json::object o;
    o["key"] = crypto::base64UrlEncode(st->vapid.publicKey);
    co_await writeJSON(w, 200, std::move(o));
  }));
  m.handle("/api/push/subscribe",
           requireSession(s, [st](Server&, http::Request& r, http::ResponseWriter& w,
                                  Session& sess) -> awaitable<void> {
             // An oversized body is answered the same way as a malformed one.
             auto sub = r.bodyTooLarge ? Result<PushSub>(makeError("bad request")) : requestBody<PushSub>(r);
             if (!sub || sub->endpoint.empty()) {
               co_await writeError(w, 400, "bad request");
               co_return;
             }
             // Stamped with the current session version, so a later "log out everywhere" bump
             // makes it stale in sendPushTo.
             sub->ver = sessionVer(st->srv, sess.Mailbox);
             if (auto ok = checkSub(*sub); !ok) {
               co_await writeError(w, 400, ok.error().text);
               co_return;
             }
             {
               std::lock_guard lk(st->pushSubMu);
               auto subs = st->loadSubsLocked(sess.Mailbox);
               if (auto up = upsertSub(subs, std::move(*sub)); !up) {
                 co_await writeError(w, 409, up.error().text);
                 co_return;
               }
               if (auto saved = st->saveSubsLocked(sess.Mailbox, subs); !saved) {
                 co_await srvErr(w, saved.error());
                 co_return;
               }
             }
             // The watcher is started only after the file is saved and the lock is released.
             ensureWatcher(st, sess.Mailbox, co_await asio::this_coro::executor);
             co_await writeJSON(w, 200, boost::json::object{{"ok", true}});
           }, Access::changes),
           kPushBodyLimit);
  m.handle("/api/push/unsubscribe",
           requireSession(s, [st](Server&, http::Request& r, http::ResponseWriter& w,
                                  Session& sess) -> awaitable<void> {
             auto req = r.bodyTooLarge ? Result<UnsubscribeRequest>(makeError("bad request"))
                                       : requestBody<UnsubscribeRequest>(r);
             if (!req) {
               co_await writeError(w, 400, "bad request");
               co_return;
             }
             {
               std::lock_guard lk(st->pushSubMu);
               auto subs = st->loadSubsLocked(sess.Mailbox);
               std::size_t left = removeSub(subs, req->endpoint);
               (void)st->saveSubsLocked(sess.Mailbox, subs);
               if (left == 0) st->stopWatcher(sess.Mailbox);  // under pushSubMu: no subscribe in between
             }
             co_await writeJSON(w, 200, boost::json::object{{"ok", true}});
           }, Access::changes),
           kPushBodyLimit);
}

Push::Push(Server& s, webpush::KeyPair vapid, PushOptions opt)
    : st_(std::make_shared<State>(s, std::move(vapid), std::move(opt))) {}

// Closes every watcher's stop and empties the table. The State itself can outlive Push through the
// route lambdas and the running coroutines that hold it.
Push::~Push() {
  std::lock_guard lk(st_->pushMu);
  for (auto& [_, w] : st_->watchers) w->stop.close();
  st_->watchers.clear();
}

const webpush::KeyPair& Push::vapid() const { return st_->vapid; }

// The number of mailboxes that currently have a watcher.
std::size_t Push::watching() const {
  std::lock_guard lk(st_->pushMu);
  return st_->watchers.size();
}

}  // namespace wm::webmail
