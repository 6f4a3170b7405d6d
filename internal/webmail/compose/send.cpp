/*
 * Turns a composed message into an SMTP submission and keeps the mailbox's IMAP copies in step.
 * Handlers decode the JSON body, build the MIME bytes on the worker pool, and submit over SMTP
 * with the owner's credentials or the master login. They then use the session's IMAP connection
 * through use or useLocked for the Sent copy, draft storage and deletion, and the $MDNSent
 * keyword. handleSend takes the session lock before answering, so the follow-up IMAP steps run
 * before the session's next request. Stored copies are announced as appended events on the
 * server's event bus.
 */
#include "internal/webmail/compose/send.hpp"

#include "internal/base/text.hpp"
#include "internal/base/json.hpp"
#include "internal/webmail/compose/addr.hpp"
#include "internal/webmail/compose/identity.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/read/folders.hpp"
#include "internal/webmail/read/messages.hpp"
#include "internal/webmail/session/session.hpp"
#include "platform/mime/encode.hpp"
#include "platform/mime/message.hpp"
#include "platform/smtp/smtp.hpp"

#include <boost/json/object.hpp>

#include <ctime>

namespace wm::webmail {
namespace {

// Sent as the User-Agent of read receipts.
constexpr const char* kUserAgent = "Kestrune Webmail 1.0";
// IMAP keyword set once a receipt for the message has gone out; a later receipt request for it
// answers OK without sending again.
constexpr const char* kMDNSent = "$MDNSent";

// A subject as the message writer writes it: as it stands when it is plain
// printable ASCII without an unbreakable run, else as encoded words.
std::string subjectValue(std::string_view subject) {
  // A run of more than 900 characters without space or tab has no place to fold, so the subject is
  // sent as encoded words instead, which break into short words.
  constexpr std::size_t kMaxRawWord = 900;
  std::size_t run = 0;
  bool longWord = false;
  for (char c : subject) {
    // Blanks reset the count; "ab cd" never gets past 2.
    run = (c == ' ' || c == '\t') ? 0 : run + 1;
    if (run > kMaxRawWord) longWord = true;
  }
  if (mime::isPrintableASCII(subject) && !longWord) return std::string(subject);
  return mime::encodeWords(subject);
}

// "Mon, 2 Jan 2006 15:04:05 -0700": the header date with the day's leading
// zero dropped.
std::string displayDate(std::int64_t unixSeconds) {
  std::string d = mime::formatDate(unixSeconds);
  // "Mon, 02 Jan ..." has its '0' at index 5 and becomes "Mon, 2 Jan ...".
  if (d.size() > 5 && d[5] == '0') d.erase(5, 1);
  return d;
}

// Deletes one UID of the selected folder: \Deleted, then UID EXPUNGE of that
// UID alone where the server offers UIDPLUS, so messages that someone else
// marked for deletion in the same folder are left alone.
awaitable<Result<void>> deleteUID(imap::Connection& c, std::string folder, std::uint32_t uid) {
  WM_CO_TRY(auto sel, co_await c.ensureSelected(folder));
  (void)sel;
  WM_CO_TRY(auto stored, co_await c.uidStore({uid}, imap::StoreMode::add, {"\\Deleted"}, true));
  (void)stored;
  // Without UIDPLUS a plain EXPUNGE removes every message flagged \Deleted in the folder.
  if (c.capabilities().has("UIDPLUS")) co_return co_await c.uidExpunge({uid});
  co_return co_await c.expunge();
}

struct draftExtra {
  // UID of the draft's previous save, which appendDraft removes after storing the new one.
  std::uint32_t PrevUID = 0;
};
BOOST_DESCRIBE_STRUCT(draftExtra, (), (PrevUID))

struct uidRequest {
  std::uint32_t uid = 0;
};
BOOST_DESCRIBE_STRUCT(uidRequest, (), (uid))

struct receiptRequest {
  std::string folder;
  std::uint32_t uid = 0;
};
BOOST_DESCRIBE_STRUCT(receiptRequest, (), (folder, uid))

awaitable<void> answerOK(http::ResponseWriter& w) {
  boost::json::object o;
  o.emplace("ok", true);
  co_await writeJSON(w, 200, std::move(o));
}

}  // namespace

// ---- submission -------------------------------------------------------------

awaitable<Result<void>> submitTo(SubmitEndpoint ep, SubmitAuth auth, std::string from,
                                 std::vector<std::string> rcpts, std::string_view data) {
  smtp::SendParams p;
  p.host = std::move(ep.host);
  p.port = ep.port;
  p.tlsServerName = std::move(ep.tlsServerName);
  p.authzid = std::move(auth.authzid);
  p.user = std::move(auth.user);
  p.password = std::move(auth.password);
  p.from = std::move(from);
  p.recipients = std::move(rcpts);
  p.data = data;
  co_return co_await smtp::sendMail(std::move(p));
}

Result<SubmitAuth> sessionAuth(const Server& s, const Session& sess) {
  // An owner session authenticates as itself with an empty authzid.
  if (!sess.master) return SubmitAuth{{}, sess.Mailbox, sess.password};
  if (s.masterSecret.empty()) return makeError(kNoMaster);
  // A master session authorizes as the mailbox while authenticating as the master user.
  return SubmitAuth{sess.Mailbox, kMasterUser, s.masterSecret};
}

awaitable<Result<void>> submit(Server& s, Session& sess, std::string from,
                               std::vector<std::string> rcpts, std::string_view data) {
  WM_CO_TRY(SubmitAuth auth, sessionAuth(s, sess));
  SubmitEndpoint ep;
  ep.tlsServerName = s.cfg->mailHostname();
  co_return co_await submitTo(std::move(ep), std::move(auth), std::move(from), std::move(rcpts),
                              data);
}

awaitable<Result<void>> submitMaster(Server& s, std::string mailbox, std::string from,
                                     std::vector<std::string> rcpts, std::string_view data) {
  // Fails before any connection when no master secret is set.
  if (s.masterSecret.empty()) co_return makeError("not found");
  SubmitEndpoint ep;
  ep.tlsServerName = s.cfg->mailHostname();
  SubmitAuth auth{std::move(mailbox), kMasterUser, s.masterSecret};
  co_return co_await submitTo(std::move(ep), std::move(auth), std::move(from), std::move(rcpts),
                              data);
}

awaitable<Result<std::string>> sendMessage(Server& s, Session& sess, const compose::outgoing& o) {
  // Bcc recipients are added to the envelope here, so they receive the message along with To and
  // Cc.
  std::vector<std::string> all = o.To;
  all.insert(all.end(), o.Cc.begin(), o.Cc.end());
  all.insert(all.end(), o.Bcc.begin(), o.Bcc.end());
  std::vector<std::string> rcpts = compose::envelopeAddrs(all);
  // Refused before the identity check and before any MIME is built.
  if (rcpts.empty()) co_return makeError(kNoRecipients);
  // An identity the mailbox may not use ends the send here, before any work on the pool.
  WM_CO_TRY(Sender sender, resolveIdentity(s.mail, sess.Mailbox, o.From));
  // Building a message of up to 25 MiB (base64 of attachments) is work for
  // the pool, not for a request thread.
  WM_CO_TRY(std::string msg, co_await s.workers.run([&] {
    return compose::buildMIME(sender.address, sender.name, o);
  }));
  // The identity's address is the envelope sender.
  WM_CO_TRY_VOID(co_await submit(s, sess, sender.address, std::move(rcpts), msg));
  // The exact submitted bytes are returned so the Sent copy matches what went out.
  co_return msg;
}

// ---- IMAP copies ------------------------------------------------------------

awaitable<Result<void>> appendMessage(imap::Connection& c, std::string folder,
                                      std::string_view message, std::vector<std::string> flags) {
  // The assigned UID is dropped; callers that need it call c.append themselves.
  WM_CO_TRY(auto uid, co_await c.append(folder, message, flags));
  (void)uid;
  co_return Result<void>{};
}

namespace {

// Announces a new message in a folder of the session's mailbox; handleSaveDraft passes a UID
// validity of 0.
void publishAppended(Server& s, const Session& sess, std::string folder, const imap::AppendUid& a) {
  MailEvent e;
  e.kind = MailEvent::Kind::appended;
  e.mailbox = sess.Mailbox;
  e.folder = std::move(folder);
  e.uid = a.uid;
  e.uidValidity = a.uidValidity;
  s.events.publish(e);
}

}  // namespace

awaitable<Result<SavedDraft>> appendDraft(imap::Connection& c, std::string_view message,
                                          std::uint32_t prevUID) {
  WM_CO_TRY(std::string drafts, co_await findSpecialFolder(c, "drafts"));
  if (drafts.empty()) co_return makeError(errc::unavailable, "not found");
  // Drafts are stored \Seen as well as \Draft.
  WM_CO_TRY(imap::AppendUid added, co_await c.append(drafts, message, {"\\Draft", "\\Seen"}));
  // The new copy is stored before the old one goes, so the Drafts folder holds a copy at every
  // step; an equal UID is not deleted.
  if (prevUID != 0 && prevUID != added.uid) {
    WM_CO_TRY_VOID(co_await deleteUID(c, drafts, prevUID));
  }
  co_return SavedDraft{added.uid, std::move(drafts)};
}

awaitable<Result<void>> deleteDraft(imap::Connection& c, std::uint32_t uid) {
  WM_CO_TRY(std::string drafts, co_await findSpecialFolder(c, "drafts"));
  // No Drafts folder means nothing to delete, which counts as success.
  if (drafts.empty()) co_return Result<void>{};
  co_return co_await deleteUID(c, std::move(drafts), uid);
}

awaitable<void> removeSentDraft(Session& sess, std::uint32_t uid) {
  // 0 means the message did not come from a saved draft.
  if (uid == 0) co_return;
  ImapOp op = [uid](imap::Connection& c) { return deleteDraft(c, uid); };
  (void)co_await use(sess, std::move(op));
}

// ---- read receipts ----------------------------------------------------------

Result<std::string> buildMDN(std::string_view mailbox, std::string_view receiptTo,
                             std::string_view subject, std::string_view messageID) {
  // One timestamp serves both the Date header and the body text, so they agree.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  mime::MimeHeader h;
  h.set("Date", mime::formatDate(now));
  h.set("From", mime::formatAddr({"", std::string(mailbox)}));
  h.set("To", mime::formatAddr({"", std::string(receiptTo)}));
  h.set("Subject", subjectValue("Read: " + std::string(subject)));
  h.set("Message-Id", mime::genMessageID(mailbox));
  h.set("User-Agent", kUserAgent);
  // Marks the receipt as an automatic reply.
  h.set("Auto-Submitted", "auto-replied");

  std::string buf;
  mime::MultipartWriter w(buf);
  const std::string_view type = "multipart/report; report-type=disposition-notification";
  h.set("Content-Type", std::string(type));
  h.set("Mime-Version", "1.0");
  h.set("Content-Type", w.contentType(type));
  WM_TRY_VOID(mime::writeHeader(buf, h));
  // The blank line ends the top-level header before the first part.
  buf += "\r\n";

  mime::MimeHeader textHead;
  textHead.set("Content-Type", "text/plain; charset=utf-8");
  WM_TRY_VOID(w.createPart(textHead));
  w.body() += "This is a return receipt for the mail you sent to " + std::string(mailbox) +
              ".\r\n\r\nThe recipient displayed the message on " + displayDate(now) + ".\r\n";

  mime::MimeHeader reportHead;
  reportHead.set("Content-Type", "message/disposition-notification");
  WM_TRY_VOID(w.createPart(reportHead));
  std::string& report = w.body();
  report += "Reporting-UA: Kestrune Webmail; 1.0\r\n";
  report += "Final-Recipient: rfc822;" + std::string(mailbox) + "\r\n";
  // Left out when the original had no Message-ID.
  if (!messageID.empty()) report += "Original-Message-ID: " + std::string(messageID) + "\r\n";
  report += "Disposition: manual-action/MDN-sent-manually; displayed\r\n";
  // Finishes the multipart writer and returns the whole message as the result.
  return compose::closeAndBytes(w, buf);
}

awaitable<Result<void>> sendMDN(Server& s, Session& sess, std::string receiptTo,
                                std::string subject, std::string messageID) {
  // Blank or empty addresses fail before anything is built.
  const std::string to(trim(receiptTo));
  if (to.empty()) co_return makeError("no receipt address");
  WM_CO_TRY(std::string msg, buildMDN(sess.Mailbox, to, subject, messageID));
  // The mailbox itself is the envelope sender, and the receipt address is the only recipient.
  co_return co_await submit(s, sess, sess.Mailbox, {to}, msg);
}

// ---- routes -------------------------------------------------------------------

awaitable<void> handleSend(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto req = co_await decodeRequest<compose::outgoing>(s, r);
  // A body that fails to decode into an outgoing message gets 400.
  if (!req) {
    co_await writeError(w, 400, "bad request");
    co_return;
  }
  const compose::outgoing& o = *req;
  auto sent = co_await sendMessage(s, sess, o);
  if (!sent) {
    // statusFor picks the HTTP status from the error, e.g. for a forbidden sender.
    co_await writeError(w, statusFor(sent.error()), "could not send: " + sent.error().text);
    co_return;
  }
  // The message is out: nothing below may turn the answer into a failure.
  std::vector<std::string> typed = o.To;
  typed.insert(typed.end(), o.Cc.begin(), o.Cc.end());
  typed.insert(typed.end(), o.Bcc.begin(), o.Bcc.end());
  (void)addRecents(s.mail, sess.Mailbox, typed);

  // The draft removal and the Sent copy (about as long as the submission
  // itself) need not hold up the answer, but the client's next request on
  // this session must see them: the session's lock is taken before the
  // answer goes out, so that request queues behind them. The handler stays in
  // flight until they are done, so a graceful shutdown lets them finish.
  auto held = co_await sess.mu.lock();
  // The answer is flushed while the lock is held, so the client is not waiting on the IMAP steps
  // below.
  co_await answerOK(w);
  (void)co_await w.flush();
  // Without the lock the draft removal and Sent copy are skipped; the client already has its OK.
  if (!held) co_return;
  // The draft is removed before the Sent copy is stored.
  if (o.DraftUID != 0) {
    const std::uint32_t uid = o.DraftUID;
    ImapOp removal = [uid](imap::Connection& c) { return deleteDraft(c, uid); };
    (void)co_await useLocked(sess, held, std::move(removal));
  }
  const std::string& bytes = *sent;
  std::string sentFolder;
  imap::AppendUid stored;
  // Captures locals by reference; sentFolder and stored are read only after useLocked has
  // returned.
  ImapOp copy = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(sentFolder, co_await findSpecialFolder(c, "sent"));
    // No Sent folder means no copy and, below, no appended event.
    if (sentFolder.empty()) co_return Result<void>{};
    WM_CO_TRY(stored, co_await c.append(sentFolder, bytes, {"\\Seen"}));
    co_return Result<void>{};
  };
  if (auto done = co_await useLocked(sess, held, std::move(copy)); done && !sentFolder.empty())
    publishAppended(s, sess, std::move(sentFolder), stored);
}

awaitable<void> handleSaveDraft(Server& s, http::Request& r, http::ResponseWriter& w,
                                Session& sess) {
  compose::outgoing o;
  draftExtra extra;
  // An oversized body gets 400 without being parsed.
  bool ok = !r.bodyTooLarge;
  if (ok) {
    // Drafts carry their attachments: decode and build on the pool.
    auto decoded = co_await s.workers.run([&] {
      auto v = json::parse(r.body);
      // The same JSON value is decoded twice: into the message, and into draftExtra for PrevUID.
      return v && v->is_object() && json::fromJSON(*v, o) && json::fromJSON(*v, extra);
    });
    ok = decoded && *decoded;
  }
  if (!ok) {
    co_await writeError(w, 400, "bad request");
    co_return;
  }
  // A draft is kept even with a sender the user may not send as.
  auto sender = resolveIdentity(s.mail, sess.Mailbox, o.From);
  // Falls back to the mailbox address with no display name.
  Sender from = sender ? *sender : Sender{sess.Mailbox, {}};
  auto msg = co_await s.workers.run([&] { return compose::buildMIME(from.address, from.name, o); });
  if (!msg) {
    co_await srvErr(w, msg.error());
    co_return;
  }
  SavedDraft saved;
  const std::string& bytes = *msg;
  const std::uint32_t prev = extra.PrevUID;
  // saved is filled inside the IMAP operation and read after use returns.
  ImapOp op = [&bytes, prev, &saved](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(saved, co_await appendDraft(c, bytes, prev));
    co_return Result<void>{};
  };
  if (auto done = co_await use(sess, std::move(op)); !done) {
    co_await srvErr(w, done.error());
    co_return;
  }
  // appendDraft does not report UID validity, so the event carries 0; saved.uid is 0 when the
  // server gave no APPENDUID.
  publishAppended(s, sess, saved.folder, imap::AppendUid{0, saved.uid});
  boost::json::object out;
  out.emplace("uid", saved.uid);
  out.emplace("folder", saved.folder);
  co_await writeJSON(w, 200, std::move(out));
}

awaitable<void> handleDeleteDraft(Server&, http::Request& r, http::ResponseWriter& w,
                                  Session& sess) {
  auto req = requestBody<uidRequest>(r);
  // UID 0 is refused, since deleteDraft would otherwise act on it.
  if (!req || req->uid == 0) {
    co_await writeError(w, 400, "bad request");
    co_return;
  }
  const std::uint32_t uid = req->uid;
  ImapOp op = [uid](imap::Connection& c) { return deleteDraft(c, uid); };
  if (auto done = co_await use(sess, std::move(op)); !done) {
    co_await srvErr(w, done.error());
    co_return;
  }
  co_await answerOK(w);
}

awaitable<void> handleReceipt(Server& s, http::Request& r, http::ResponseWriter& w,
                              Session& sess) {
  auto req = requestBody<receiptRequest>(r);
  // Refused by folder name alone, compared in lowercase.
  if (!req || req->uid == 0 || lowerASCII(req->folder) == "sent" ||
      lowerASCII(req->folder) == "drafts") {
    co_await writeError(w, 400, "bad request");
    co_return;
  }
  const std::string folder = req->folder;
  const std::uint32_t uid = req->uid;

  bool already = false;
  std::string raw;
  ImapOp fetch = [&](imap::Connection& c) -> awaitable<Result<void>> {
    // Checked first, so an already-answered message is never fetched or parsed.
    WM_CO_TRY(already, co_await hasKeyword(c, folder, uid, kMDNSent));
    if (already) co_return Result<void>{};
    WM_CO_TRY(auto sel, co_await c.ensureSelected(folder));
    (void)sel;
    imap::FetchItems items;
    // The empty section name asks for the whole message.
    items.sections.push_back(imap::FetchSection::whole());
    WM_CO_TRY(auto msgs, co_await c.uidFetch({uid}, items));
    for (const auto& m : msgs) {
      // Skips fetch responses for other UIDs.
      if (m.uid != uid) continue;
      if (const auto* sec = m.section("")) {
        raw = sec->data;
        co_return Result<void>{};
      }
    }
    // The UID is not in the folder or returned no body.
    co_return makeError("not found");
  };
  if (auto done = co_await use(sess, std::move(fetch)); !done) {
    co_await srvErr(w, done.error());
    co_return;
  }
  if (already) {
    co_await answerOK(w);
    co_return;
  }
  // Parsing a message of any size runs on the pool.
  auto parsed = co_await s.workers.run([&] { return mime::parseMessage(raw); });
  if (!parsed || parsed->receiptTo.empty()) {
    co_await writeError(w, 400, "no receipt requested");
    co_return;
  }
  if (auto sent = co_await sendMDN(s, sess, parsed->receiptTo, parsed->subject, parsed->messageID);
      !sent) {
    // 502: the receipt could not be submitted.
    co_await writeError(w, 502, "could not send receipt: " + sent.error().text);
    co_return;
  }
  // Runs only after a successful submission; its result is ignored because the receipt is already
  // out.
  ImapOp mark = [folder, uid](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(auto sel, co_await c.ensureSelected(folder));
    (void)sel;
    WM_CO_TRY(auto stored, co_await c.uidStore({uid}, imap::StoreMode::add, {kMDNSent}, true));
    (void)stored;
    co_return Result<void>{};
  };
  (void)co_await use(sess, std::move(mark));
  co_await answerOK(w);
}

}  // namespace wm::webmail
