// /api/contacts, /api/contacts/import and /api/contacts/export.vcf.

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/contacts/book.hpp"
#include "internal/webmail/contacts/routes.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/session/session.hpp"


namespace wm::webmail {
namespace {

// The body of PUT /api/contacts. BOOST_DESCRIBE lets decodeRequest map the JSON member "contacts"
// into it.
struct contactsPut {
  std::vector<Contact> contacts;
};
BOOST_DESCRIBE_STRUCT(contactsPut, (), (contacts))

constexpr const char* kFull = "The address book holds at most 5000 contacts; nothing was saved.";

// {"contacts": list} of the stored book, null before the first save.
awaitable<Result<Answer>> storedAnswer(ContactBooks& b, const std::string& mailbox) {
  // Loads the book on the worker pool. A book never saved answers null rather than an empty list,
  // and load errors pass through as the Result's error.
  co_return co_await b.srv.workers.run([&]() -> Result<Answer> {
    WM_TRY(auto file, loadContacts(b.srv.mail, mailbox));
    boost::json::object o;
    o.emplace("contacts", file.exists ? json::toJSON(file.contacts) : boost::json::value(nullptr));
    return Answer(std::move(o));
  });
}

// A PUT is refused from other sites before its body is decoded. The save runs under the mailbox's
// lock. Both GET and a successful PUT then answer the reloaded book, so the client sees the
// cleaned contacts as stored.
awaitable<Result<Answer>> contactsRoute(ContactBooks& b, Session& sess, http::Request& r) {
  if (r.method == "PUT") {
    if (fromOtherSite(r))
      co_return Answer::error(403, "This request came from another site and was refused.");
    auto body = co_await decodeRequest<contactsPut>(b.srv, r);
    if (!body) co_return Answer::error(400, "bad request");
    auto guard = co_await b.lock(sess.Mailbox);
    if (!guard) co_return makeError(errc::unavailable, "the address book is busy");
    auto saved = co_await b.srv.workers.run(
        [&] { return saveContacts(b.srv.mail, sess.Mailbox, std::move(body->contacts)); });
    if (!saved) co_return saved.error();
  }
  co_return co_await storedAnswer(b, sess.Mailbox);
}

// Parsing runs before the lock is taken. An empty parse answers 400. A book that would become full
// answers 507, and nothing is saved.
awaitable<Result<Answer>> importRoute(ContactBooks& b, Session& sess, http::Request& r) {
  if (r.bodyTooLarge) co_return Answer::error(400, "bad request");
  auto parsed = co_await b.srv.workers.run([&r] { return parseVCards(r.body); });
  if (!parsed) co_return parsed.error();
  if (parsed->empty()) co_return Answer::error(400, "no contacts found in file");
  auto guard = co_await b.lock(sess.Mailbox);
  if (!guard) co_return makeError(errc::unavailable, "the address book is busy");
  auto done = co_await b.srv.workers.run(
      [&] { return importContacts(b.srv.mail, sess.Mailbox, std::move(*parsed)); });
  if (!done) co_return done.error();
  if (done->full) co_return Answer::error(507, kFull);
  boost::json::object o;
  o.emplace("added", done->added);
  o.emplace("contacts", std::move(done->storedJSON));
  co_return Answer(std::move(o));
}

// The whole file is built before any header is set, so a load failure can still answer with an
// error.
awaitable<void> exportRoute(ContactBooks& b, http::Request&, http::ResponseWriter& w,
                            Session& sess) {
  auto text = co_await b.srv.workers.run([&]() -> Result<std::string> {
    WM_TRY(auto file, loadContacts(b.srv.mail, sess.Mailbox));
    std::string out;
    for (const auto& c : file.contacts) vcard::appendCard(out, contactToCard(c));
    return out;
  });
  if (!text) {
    co_await srvErr(w, text.error());
    co_return;
  }
  w.setHeader("Content-Type", "text/vcard; charset=utf-8");
  w.setHeader("Content-Disposition", "attachment; filename=\"contacts.vcf\"");
  co_await w.send(200, *text);
}

// Turns a function of (books, session, request) that returns Result<Answer> into a session handler
// that writes that Result.
template <auto Fn>
SessionHandler answering(ContactBooks& b) {
  return [&b](Server&, http::Request& r, http::ResponseWriter& w, Session& sess) -> awaitable<void> {
    co_await writeAnswer(w, co_await Fn(b, sess, r));
  };
}

}  // namespace

// Only the import route asks for Access::changes. The export route is given no body limit.
void registerContactsWebRoutes(http::Mux& m, ContactBooks& b) {
  Server& s = b.srv;
  m.handle("/api/contacts", requireSession(s, answering<contactsRoute>(b)), kContactsBodyLimit);
  m.handle("/api/contacts/import", requireSession(s, answering<importRoute>(b), Access::changes),
           kContactsBodyLimit);
  m.handle("/api/contacts/export.vcf",
           requireSession(s, [&b](Server&, http::Request& r, http::ResponseWriter& w,
                                  Session& sess) { return exportRoute(b, r, w, sess); }));
}

}  // namespace wm::webmail
