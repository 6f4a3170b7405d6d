/*
 * Serves two session routes over one Unsub object: POST /api/unsubscribe fetches the named
 * message's raw text over IMAP, reads its unsubscribe options and acts on one of them, and GET
 * /api/unsubscribed returns the recorded senders, newest first. MIME parsing and record access run
 * on the server's worker pool. The handlers capture the Unsub by reference, so it must outlive the
 * mux.
 */
#include "internal/webmail/unsub/unsub.hpp"

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/webmail/compose/send.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/read/message_view.hpp"
#include "internal/webmail/read/unsub_info.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/store.hpp"
#include "platform/mime/message.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <ctime>

namespace wm::webmail {
namespace {

// Body of POST /api/unsubscribe; a missing body or uid 0 is answered 400 before any IMAP work.
struct UnsubReq {
  std::string folder;
  std::uint32_t uid = 0;
};
BOOST_DESCRIBE_STRUCT(UnsubReq, (), (folder, uid))

constexpr std::size_t kUnsubBodyLimit = 4096;

Answer outcome(std::string_view method, const UnsubOutcome& o) {
  boost::json::object out;
  out.emplace("ok", o.ok);
  out.emplace("method", method);
  out.emplace("message", o.message);
  return Answer(std::move(out));
}

awaitable<Result<Answer>> unsubscribeRoute(Unsub& f, Session& sess, http::Request& r) {
  Server& s = f.srv;
  auto body = co_await decodeRequest<UnsubReq>(s, r);
  if (!body || body->uid == 0) co_return Answer::error(400, "bad request");
  std::string raw;
  // Runs on the session's IMAP connection and only fills raw, captured by reference; all parsing
  // happens after use returns.
  ImapOp op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    // The folder brought up to date on its own first: Dovecot answers a
    // UID FETCH sent in one write with the NOOP from the view before that
    // NOOP, so a message that arrived since the connection last looked
    // would not be found.
    WM_CO_TRY_VOID(co_await c.ensureSelected(body->folder));
    WM_CO_TRY(raw, co_await fetchRaw(c, body->folder, body->uid));
    co_return Result<void>{};
  };
  if (auto st = co_await use(sess, op); !st) co_return st.error();
  const auto info = parseUnsubscribe(raw);
  if (!info) co_return Answer::error(400, kUnsubNoOption);
  // The first From address, or empty when the message does not parse, has no From, or the worker
  // run fails; an empty sender still lets the unsubscribe go ahead but skips the record.
  auto from = co_await s.workers.run([&raw] {
    auto m = mime::parseMessage(raw);
    return m && m->from && !m->from->empty() ? m->from->front().address : std::string();
  });
  const std::string sender = from ? *from : std::string();

  std::string method;
  UnsubOutcome done;
  // One-click wins over mailto, and mailto over the plain link; the link is not acted on: it
  // answers ok=false with the URL to open and records nothing.
  if (info->oneClick) {
    method = "one-click";
    done = co_await oneClickPost(info->http, f.oneClick);
  } else if (!info->mailto.empty()) {
    method = "email";
    done = co_await f.sendUnsubMail(sess, info->mailto);
  } else {
    auto a = outcome("link", UnsubOutcome{false, kUnsubOpenPage});
    a.body.as_object().emplace("open", info->http);
    co_return a;
  }
  // Only a success with a known sender is recorded, stamped with f.now(); the record's own result
  // is discarded.
  if (done.ok && !sender.empty()) {
    const std::int64_t at = f.now();
    (void)co_await s.workers.run([&] { recordUnsub(s.mail, sess.Mailbox, sender, method, at); });
  }
  co_return outcome(method, done);
}

// The senders left, newest first: {"unsubscribed": [{sender, at, method}]}.
awaitable<Result<Answer>> unsubscribedRoute(Unsub& f, Session& sess) {
  Server& s = f.srv;
  WM_CO_TRY(auto list, co_await s.workers.run([&] { return newestUnsubsFirst(loadUnsubs(s.mail, sess.Mailbox)); }));
  boost::json::object out;
  out.emplace("unsubscribed", json::toJSON(list));
  co_return Answer(std::move(out));
}

}  // namespace

Unsub::Unsub(Server& s, OneClickOptions oc, std::function<std::int64_t()> clock)
    : srv(s), oneClick(std::move(oc)), now(std::move(clock)) {
  if (!now) now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

// An unparsable mailto target and a mail that cannot be built both answer kUnsubBadAddress; a
// submit failure is logged and answers kUnsubMailFailed.
awaitable<UnsubOutcome> Unsub::sendUnsubMail(Session& sess, std::string target) {
  auto mail = parseUnsubMailto(target);
  if (!mail) co_return UnsubOutcome{false, kUnsubBadAddress};
  auto message = buildUnsubMail(sess.Mailbox, *mail);
  if (!message) co_return UnsubOutcome{false, kUnsubBadAddress};
  auto sent = co_await submit(srv, sess, sess.Mailbox, {mail->address}, *message);
  if (!sent) {
    log::logf("unsubscribe: mail of %s to %s not sent: %s", sess.Mailbox.c_str(), mail->address.c_str(),
              sent.error().text.c_str());
    co_return UnsubOutcome{false, kUnsubMailFailed};
  }
  co_return UnsubOutcome{true, kUnsubMailSent};
}

void registerUnsubRoutes(http::Mux& m, Unsub& f) {
  SessionHandler h = [&f](Server&, http::Request& r, http::ResponseWriter& w, Session& sess) -> awaitable<void> {
    co_await writeAnswer(w, co_await unsubscribeRoute(f, sess, r));
  };
  // Unsubscribing needs Access::changes and caps the body at 4096 bytes; the list route takes
  // requireSession's defaults.
  m.handle("/api/unsubscribe", requireSession(f.srv, std::move(h), Access::changes), kUnsubBodyLimit);
  SessionHandler list = [&f](Server&, http::Request&, http::ResponseWriter& w, Session& sess) -> awaitable<void> {
    co_await writeAnswer(w, co_await unsubscribedRoute(f, sess));
  };
  m.handle("/api/unsubscribed", requireSession(f.srv, std::move(list)));
}

}  // namespace wm::webmail
