// /api/ai/config and the assistant's features.

#include "internal/webmail/ai/routes.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/ai/assist.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/index/query.hpp"
#include "internal/webmail/index/sync.hpp"
#include "internal/webmail/read/message_view.hpp"
#include "internal/webmail/session/session.hpp"
#include "platform/mime/message.hpp"

#include <boost/describe/class.hpp>
#include <boost/json.hpp>

#include <cstdint>

namespace wm::webmail::ai {
namespace bj = boost::json;

namespace {

// Body limits in bytes, handed to the mux per route. Rewrite's 65,536 is well above
// kMaxRewriteBytes (24,000), so a text just over 24,000 bytes still fits in the body and is
// refused by the handler's own check with kTooLong.
constexpr std::size_t kRefBodyLimit = 4096;
constexpr std::size_t kReplyBodyLimit = 8192;
constexpr std::size_t kRewriteBodyLimit = 65536;
constexpr std::size_t kAskBodyLimit = 4096;
// The search is run with this number, and the excerpts it yields are numbered from [1] upward.
constexpr std::size_t kAskHits = 6;
constexpr std::string_view kOtherSite = "This request came from another site and was refused.";
constexpr std::string_view kTooLong = "The text is too long for the assistant (at most 24,000 bytes).";

// A uid missing from the body keeps the default 0, which the handlers reject, so both an absent
// uid and an explicit 0 give 400.
struct msgRefRequest {
  std::string folder;
  std::uint32_t uid = 0;
};
BOOST_DESCRIBE_STRUCT(msgRefRequest, (), (folder, uid))

struct replyRequest {
  std::string folder;
  std::uint32_t uid = 0;
  std::string instructions;
};
BOOST_DESCRIBE_STRUCT(replyRequest, (), (folder, uid, instructions))

struct rewriteRequest {
  std::string text;
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(rewriteRequest, (), (text, mode))

struct askRequest {
  std::string question;
};
BOOST_DESCRIBE_STRUCT(askRequest, (), (question))

using Feature = awaitable<Result<Answer>> (*)(Assistant&, Session&, const http::Request&, const Target&);

// Leaves the call slot when the request ends, however it ends.
struct Slot {
  Assistant& a;
  std::string mailbox;
  ~Slot() { a.leave(mailbox); }
};

// The feature guard: 403 unless the assistant is ready for the mailbox, 429
// beyond the mailbox's running calls, else the feature with its provider.
SessionHandler aiOn(Assistant& a, Feature f) {
  // The lambda keeps a reference to the Assistant, so the Assistant must outlive the registered
  // routes.
  return [&a, f](Server&, http::Request& r, http::ResponseWriter& w, Session& sess) -> awaitable<void> {
    // The mailbox's settings are read on every request, so a saved configuration takes effect on
    // the next call.
    auto target = a.ready(sess.Mailbox);
    if (!target) {
      co_await writeError(w, 403, std::string(kNotReady));
      co_return;
    }
    // The slot is asked for only after the readiness check, so a request refused with 403 never
    // takes a slot.
    if (!a.enter(sess.Mailbox)) {
      co_await writeError(w, 429, std::string(kTooMany));
      co_return;
    }
    // Built only after enter succeeded, so its destructor's leave matches exactly one enter,
    // whether f returns normally, with an error or by an exception.
    Slot slot{a, sess.Mailbox};
    // The provider call happens inside f while the slot is held, so the slot counts the whole
    // call.
    co_await writeAnswer(w, co_await f(a, sess, r, *target));
  };
}

// The answer of a provider call: {"text": answer}, or 502 with its error.
Answer aiRespond(Result<std::string> answer) {
  // A failed call becomes 502 with the call's error text; a timed-out call, for example, answers
  // with kUnreachable.
  if (!answer) return Answer::error(502, answer.error().text);
  bj::object o;
  o.emplace("text", *answer);
  return Answer(std::move(o));
}

// The message as the provider sees it: fetched under the session's lock
// (released when use returns), parsed and reduced to text on the workers.
awaitable<Result<std::string>> messageText(Assistant& a, Session& sess, std::string folder, std::uint32_t uid) {
  // raw is filled inside op, which use runs under the session's lock; parsing and the provider
  // call come after use returned, so the lock is not held while they run.
  std::string raw;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(raw, co_await fetchRaw(c, folder, uid));
    co_return Result<void>{};
  };
  // A failure to take the connection or to fetch ends here with that error, before any parsing.
  WM_CO_TRY_VOID(co_await use(sess, op));
  // The lambda captures raw by reference; the co_await keeps this frame, and so raw, alive until
  // the worker has finished.
  co_return co_await a.srv.workers.run([&]() -> Result<std::string> {
    auto m = mime::parseMessage(raw);
    if (!m) return m.error();
    std::string from;
    // The first From address only; with no From header or an empty list the user text starts with
    // "From: " and nothing after it.
    if (m->from && !m->from->empty()) from = m->from->front().address;
    return messageUserText(from, m->subject, m->text, m->html);
  });
}

template <class T>
Result<T> decodeBody(const http::Request& r) {
  return requestBody<T>(r);
}

awaitable<Result<Answer>> handleAISummarizeOrTasks(Assistant& a, Session& sess, const http::Request& r,
                                                   const Target& t, std::string_view prompt) {
  auto ref = decodeBody<msgRefRequest>(r);
  // A body that does not decode (a uid sent as the string "7", for example) or a zero uid gives
  // 400 before any IMAP or provider work.
  if (!ref || ref->uid == 0) co_return Answer::error(400, "bad request");
  WM_CO_TRY(std::string text, co_await messageText(a, sess, ref->folder, ref->uid));
  co_return aiRespond(co_await callAI(t, std::string(prompt), std::move(text), a.call));
}

awaitable<Result<Answer>> handleAISummarize(Assistant& a, Session& sess, const http::Request& r,
                                            const Target& t) {
  co_return co_await handleAISummarizeOrTasks(a, sess, r, t, kSummarizePrompt);
}

awaitable<Result<Answer>> handleAITasks(Assistant& a, Session& sess, const http::Request& r, const Target& t) {
  co_return co_await handleAISummarizeOrTasks(a, sess, r, t, kTasksPrompt);
}

// The instructions are not checked here; replyUserText trims them, cuts them to 200 bytes and
// falls back when they are empty.
awaitable<Result<Answer>> handleAIReply(Assistant& a, Session& sess, const http::Request& r, const Target& t) {
  auto req = decodeBody<replyRequest>(r);
  if (!req || req->uid == 0) co_return Answer::error(400, "bad request");
  WM_CO_TRY(std::string text, co_await messageText(a, sess, req->folder, req->uid));
  co_return aiRespond(co_await callAI(t, std::string(kReplyPrompt), replyUserText(req->instructions, text), a.call));
}

awaitable<Result<Answer>> handleAIRewrite(Assistant& a, Session&, const http::Request& r, const Target& t) {
  auto req = decodeBody<rewriteRequest>(r);
  // Only the emptiness check trims: the text itself reaches the provider with its surrounding
  // white space.
  if (!req || trim(req->text).empty()) co_return Answer::error(400, "bad request");
  // The whole text or nothing: a client replacing the draft with the answer
  // must not lose what a cut left out.
  if (req->text.size() > kMaxRewriteBytes) co_return Answer::error(400, std::string(kTooLong));
  co_return aiRespond(
      co_await callAI(t, std::string(kRewritePrompt), rewriteUserText(req->mode, req->text), a.call));
}

awaitable<Result<Answer>> handleAIAsk(Assistant& a, Session& sess, const http::Request& r, const Target& t) {
  auto req = decodeBody<askRequest>(r);
  if (!req || trim(req->question).empty()) co_return Answer::error(400, "bad request");
  // The "still indexing" answer is a 200 with an empty answer, no sources and indexing set; it is
  // used with no indexer, an index that is not ready, or one that is still building.
  const auto indexing = [] {
    bj::object o;
    o.emplace("answer", "");
    o.emplace("sources", bj::array());
    o.emplace("indexing", true);
    return Answer(std::move(o));
  };
  if (!a.index) co_return indexing();
  WM_CO_TRY(auto idx, co_await a.index->index(sess.Mailbox));
  const auto st = idx->state();
  if (!st.ready || st.building) co_return indexing();
  // The sync's outcome is not checked: the search runs over whatever the index holds afterwards.
  co_await a.index->syncForSearch(sess.Mailbox);  // mail that just arrived, within a short wait
  const index::QNode query = index::buildAskQuery(req->question, sess.Mailbox);
  // The search runs on the worker pool rather than on the coroutine's executor.
  WM_CO_TRY(auto hits, co_await a.srv.workers.run([&] { return idx->search(query, false, 0, kAskHits); }));

  std::string lines;
  bj::array sources;
  std::size_t n = 0;
  for (const auto& m : hits.messages) {
    std::string sender;
    if (!m.From.empty()) sender = m.From.front().Name.empty() ? m.From.front().Addr : m.From.front().Name;
    // n is incremented before use, so excerpts are numbered from 1, matching the "[1]" citations
    // that kAskPrompt asks for; sources are pushed in the same order, so excerpt [k] is
    // sources[k-1].
    lines += excerptLine(++n, sender, m.Subject, m.Date, m.Snippet);
    bj::object src;
    src.emplace("uid", m.UID);
    src.emplace("folder", m.Folder);
    src.emplace("subject", m.Subject);
    src.emplace("from", sender);
    src.emplace("date", m.Date);
    sources.push_back(std::move(src));
  }
  bj::object o;
  // No hits means a fixed answer with status 200 and no provider call.
  if (sources.empty()) {
    o.emplace("answer", kNothingFound);
    o.emplace("sources", bj::array());
    co_return Answer(std::move(o));
  }
  auto answer = co_await callAI(t, std::string(kAskPrompt), askUserText(req->question, lines), a.call);
  // As in aiRespond a failed call is a 502, but a successful answer goes under "answer", together
  // with its sources.
  if (!answer) co_return Answer::error(502, answer.error().text);
  o.emplace("answer", *answer);
  o.emplace("sources", std::move(sources));
  co_return Answer(std::move(o));
}

// The key itself is never part of the answer; only whether one is stored.
bj::object configAnswer(Assistant& a, const aiConfig& c) {
  bj::object o;
  o.emplace("provider", c.provider);
  o.emplace("model", c.model);
  o.emplace("baseURL", c.baseURL);
  o.emplace("hasKey", !c.apiKey.empty());
  o.emplace("configured", configured(c));
  // Mailboxes without a provider of their own use the host's.
  o.emplace("hostProvider", c.provider.empty() && hostTarget(*a.srv.cfg).has_value());
  return o;
}

awaitable<void> handleAIConfig(Assistant& a, http::Request& r, http::ResponseWriter& w, Session& sess) {
  Server& s = a.srv;
  // The other-site check comes first, so a cross-site request is refused with kOtherSite even when
  // the feature is turned off.
  if (fromOtherSite(r)) {
    co_await writeError(w, 403, std::string(kOtherSite));
    co_return;
  }
  if (!s.cfg->aiEnabled()) {
    co_await writeError(w, 403, std::string(kTurnedOff));
    co_return;
  }
  // Any other method skips the save and only reports the stored settings.
  if (r.method == "PUT") {
    auto body = requestBody<aiConfig>(r);
    if (!body) {
      co_await writeError(w, 400, "bad request");
      co_return;
    }
    // Normalises the sent fields; the tests show "Anthropic" stored as "anthropic" and " sk-9\n"
    // as "sk-9".
    aiConfig next = cleanSettings(std::move(*body));
    // A named provider with a blank key keeps the stored key, so the client can change the model
    // without sending the key again; with no provider named this branch is skipped.
    if (!next.provider.empty() && next.apiKey.empty()) {
      // Keeping the stored key needs the stored record: a file that cannot
      // be read is an error here, never "no key".
      auto stored = loadAIConfig(s.mail, s.secretsKey, sess.Mailbox);
      // A missing record loads as an empty one, but one that cannot be read is a 502, so the save
      // never replaces a stored key with nothing.
      if (!stored) {
        co_await writeError(w, 502, stored.error().text);
        co_return;
      }
      next.apiKey = stored->apiKey;
    }
    // The file write runs on the worker pool; next and sess are captured by reference and stay
    // alive across the co_await.
    auto saved = co_await s.workers.run(
        [&] { return saveAIConfig(s.mail, s.secretsKey, sess.Mailbox, next); });
    if (!saved) {
      co_await writeError(w, 502, saved.error().text);
      co_return;
    }
  }
  // Reloads after a save, so the answer shows what was stored; a record that fails to load is
  // reported as empty settings.
  auto c = loadAIConfig(s.mail, s.secretsKey, sess.Mailbox);
  co_await writeJSON(w, 200, configAnswer(a, c ? *c : aiConfig{}));
}

}  // namespace

// With the feature off there is never a target; own settings that fail to load count as none,
// which leaves the host's provider as the choice.
std::optional<Target> Assistant::ready(std::string_view mailbox) const {
  if (!srv.cfg->aiEnabled()) return std::nullopt;
  auto own = loadAIConfig(srv.mail, srv.secretsKey, mailbox);
  return chooseTarget(own ? *own : aiConfig{}, hostTarget(*srv.cfg));
}

// mu_ guards running_ across concurrent handlers. operator[] starts a new mailbox at 0; with the
// limit of 2, counts 0 and 1 are let in, and at 2 the next request is refused.
bool Assistant::enter(const std::string& mailbox) {
  std::lock_guard lk(mu_);
  int& n = running_[mailbox];
  if (n >= kMaxCallsPerMailbox) return false;
  ++n;
  return true;
}

// The entry is erased at zero, so running_ holds only mailboxes with calls running; an unknown
// mailbox is ignored.
void Assistant::leave(const std::string& mailbox) {
  std::lock_guard lk(mu_);
  auto it = running_.find(mailbox);
  if (it == running_.end()) return;
  if (--it->second <= 0) running_.erase(it);
}

void registerAIRoutes(http::Mux& m, Assistant& a) {
  Server& s = a.srv;
  // The config route does its own other-site check in handleAIConfig, while the features pass
  // Access::changes to requireSession.
  m.handle("/api/ai/config",
           requireSession(s,
                          [&a](Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
                            return handleAIConfig(a, r, w, sess);
                          }),
           kConfigBodyLimit);
  // Captures by reference and is used only while the routes are registered.
  const auto feature = [&](const char* path, Feature f, std::size_t limit) {
    m.handle(path, requireSession(s, aiOn(a, f), Access::changes), limit);
  };
  feature("/api/ai/summarize", handleAISummarize, kRefBodyLimit);
  feature("/api/ai/reply", handleAIReply, kReplyBodyLimit);
  feature("/api/ai/rewrite", handleAIRewrite, kRewriteBodyLimit);
  feature("/api/ai/tasks", handleAITasks, kRefBodyLimit);
  feature("/api/ai/ask", handleAIAsk, kAskBodyLimit);
}

}  // namespace wm::webmail::ai
