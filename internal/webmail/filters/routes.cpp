/*
 * Serves the filter settings and the one-off filter run. handleMailConfig reads the mailbox record
 * on the worker pool and answers its rules, vacation and sender lists. A same-site PUT first
 * clamps each list and stores them together with the Sieve script in one store Update.
 * handleRunFilter clamps a single rule and runs it over a folder on the session's IMAP connection.
 * It then publishes MailEvents for the flags or moves it caused, so other followers of the events
 * see the change.
 */
#include "internal/webmail/filters/routes.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/filters/runfilter.hpp"
#include "internal/webmail/filters/sieve.hpp"
#include "internal/webmail/session/session.hpp"

#include <unordered_map>

namespace wm::webmail {
namespace {

// Copies the four filter members, so GET and PUT answer the same shape.
MailConfig configOf(const model::Mailbox& mb) {
  return MailConfig{mb.rules, mb.vacation, mb.blocked, mb.allowed};
}

void publishRun(Server& s, const Session& sess, const std::string& folder, const filters::FilterRun& run) {
  // A "seen" run publishes one flagsChanged event per matched UID, with \Seen added, and no move
  // events.
  if (run.markedSeen) {
    for (auto uid : run.uids) {
      MailEvent e;
      e.kind = MailEvent::Kind::flagsChanged;
      e.mailbox = sess.Mailbox;
      e.folder = folder;
      e.uid = uid;
      e.flag = "\\Seen";
      e.added = true;
      s.events.publish(e);
    }
    return;
  }
  // dest stays empty when nothing matched, the action moved nothing or there was no trash folder,
  // and then no events are published.
  if (run.dest.empty()) return;
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> destOf;
  for (const auto& cu : run.copies) {
    if (!cu) continue;
    // Source and destination UIDs pair by position, up to the shorter list. For example, source
    // {4, 9} and dest {101, 102} map 9 to 102; batches the server gave no copy data for are
    // skipped.
    for (std::size_t i = 0; i < cu->source.size() && i < cu->dest.size(); ++i)
      destOf[cu->source[i]] = {cu->dest[i], cu->uidValidity};
  }
  for (auto uid : run.uids) {
    MailEvent e;
    e.kind = MailEvent::Kind::moved;
    e.mailbox = sess.Mailbox;
    e.folder = folder;
    e.uid = uid;
    e.dest = run.dest;
    // destUID is set only for UIDs the server reported; the others publish a move without it.
    if (auto it = destOf.find(uid); it != destOf.end()) e.destUID = it->second.first;
    s.events.publish(e);
  }
}

}  // namespace

awaitable<void> handleMailConfig(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess) {
  const std::string mailbox = sess.Mailbox;
  if (r.method == "PUT") {
    // Other-site PUTs are refused before the body is decoded.
    if (fromOtherSite(r)) {
      co_await writeError(w, 403, "This request came from another site and was refused.");
      co_return;
    }
    auto body = co_await decodeRequest<MailConfig>(s, r);
    if (!body) {
      co_await writeError(w, 400, "bad request");
      co_return;
    }
    // Each list is clamped before storing, and the answer reflects the clamped values rather than
    // the raw body.
    MailConfig next{filters::clampRules(body->rules), filters::clampVacation(body->vacation),
                    filters::clampSenders(body->blocked), filters::clampSenders(body->allowed)};
    // The record may lack (502 "not found") or the save may fail (its own
    // text); both before anything is written.
    bool found = true;
    // found is written inside the worker lambda and read only after run returns, so it tells a
    // missing record apart from a failed save.
    auto saved = co_await s.workers.run([&]() -> Result<model::Mailbox> {
      if (!s.mail.Get(mailbox)) {
        found = false;
        return makeError(errc::unavailable, "not found");
      }
      return s.mail.Update(
          mailbox,
          [&](model::Mailbox& mb) {
            mb.rules = next.rules;
            mb.vacation = next.vacation;
            mb.blocked = next.blocked;
            mb.allowed = next.allowed;
          },
          [](const model::Mailbox& mb) { return filters::writeMailboxSieve(mb); });
    });
    if (!saved) {
      // Both failures answer 502; a missing record gets "not found" rather than the error's own
      // text.
      co_await writeError(w, 502, found ? saved.error().text : "not found");
      co_return;
    }
    co_await writeJSON(w, 200, json::toJSON(configOf(*saved)));
    co_return;
  }
  // Every method other than PUT only reads the record.
  auto mb = co_await s.workers.run([&] { return s.mail.Get(mailbox); });
  if (!mb) {
    co_await writeError(w, 502, "not found");
    co_return;
  }
  co_await writeJSON(w, 200, json::toJSON(configOf(*mb)));
}

awaitable<Result<Answer>> handleRunFilter(Server& s, Session& sess, RunFilterRequest req) {
  const std::string folder(trim(req.folder));
  // The single rule goes through the same clamp as stored rules, and a rule the clamp drops leaves
  // the list empty and is refused with 400.
  auto rules = filters::clampRules({req.rule});
  if (folder.empty() || rules.empty()) co_return Answer::error(400, "invalid rule or folder");
  const model::MailRule rule = rules[0];
  // Refused before any IMAP work is done.
  if (rule.action == "keep" || rule.action == "redirect")
    co_return Answer::error(400, "this action can't be run on existing mail");
  filters::FilterRun run;
  // The connection callback stores its result in run, captured by reference, so run is filled only
  // when the folder run succeeds.
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(auto got, co_await filters::runFilterOnFolder(c, folder, rule));
    run = std::move(got);
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  // Events are published only after the whole IMAP run has succeeded.
  publishRun(s, sess, folder, run);
  boost::json::object o;
  // affected is the match count, even when the action moved nothing, for example fileinto a rule's
  // own folder.
  o["affected"] = run.matched;
  co_return Answer(std::move(o));
}

void registerFilterRoutes(http::Mux& m, Server& s) {
  // The settings route handles its methods itself, while the run route goes through typed with
  // Access::changes. Each route has its own body limit.
  m.handle("/api/mailconfig", requireSession(s, handleMailConfig), kMailConfigBodyLimit);
  m.handle("/api/runfilter", requireSession(s, typed<handleRunFilter>, Access::changes),
           kRunFilterBodyLimit);
}

}  // namespace wm::webmail
