// /api/message, /api/raw and /api/attachment. Only the IMAP steps run under
// the session's connection lock; parsing, sanitising and the verdict run
// afterwards on the reader's worker threads. A message opened again finds its
// view in the view cache: the SELECT and the flags are still fetched, the
// bytes and the parsing are not.

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/read/image_proxy.hpp"
#include "internal/webmail/read/message_view.hpp"
#include "internal/webmail/read/messages.hpp"
#include "internal/webmail/read/unsub_info.hpp"
#include "internal/webmail/read/view_cache.hpp"
#include "internal/webmail/session/session.hpp"


#include <exception>

namespace wm::webmail {
namespace bj = boost::json;
namespace {

// Runs fetchRaw through use on the session's connection; op writes into raw by reference, and raw
// is read only after use has finished.
awaitable<Result<std::string>> fetchMessage(Session& sess, std::string folder, std::uint32_t uid) {
  std::string raw;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(raw, co_await fetchRaw(c, folder, uid));
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  co_return raw;
}


// The media type as a header value; anything that is not type/subtype in
// token characters is sent as application/octet-stream.
std::string mediaTypeHeader(const std::string& mime) {
  static const std::string_view tokenChars =
      "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto slash = mime.find('/');
  // Both type and subtype must be non-empty, so "text/" and "/plain" fail.
  bool ok = slash != std::string::npos && slash > 0 && slash + 1 < mime.size();
  for (size_t i = 0; ok && i < mime.size(); ++i)
    ok = i == slash || tokenChars.find(mime[i]) != std::string_view::npos;
  return ok ? mime : "application/octet-stream";
}

}  // namespace

awaitable<void> handleMessage(Server& s, ViewCache& cache, http::Request& r, http::ResponseWriter& w,
                              Session& sess) {
  // A missing, non-decimal or zero uid is answered with 400.
  auto uid = uidParam(r.query("uid"));
  if (!uid) co_return co_await writeError(w, 400, "missing uid");
  const mail::Manager& mail = s.mail;
  const std::string mailbox = sess.Mailbox;
  std::string folder = folderOr(r, "INBOX");

  ViewInput in;
  in.uid = *uid;
  in.folder = folder;
  in.imagesParam = r.query("images") == "1";
  in.mailHost = s.cfg->mailHostname();
  in.settings = loadSettings(mail, mailbox);
  // Captures mail and mailbox by reference; both live in this coroutine frame for as long as in is
  // used.
  in.unsubscribedAt = [&mail, &mailbox](std::string_view sender) {
    return unsubscribedAt(mail, mailbox, sender);
  };

  // The view is keyed by what it is computed from; UIDVALIDITY comes with the
  // SELECT, and a folder without one is never served from the cache.
  ViewKey key{mailbox, folder, 0, *uid, in.imagesParam || in.settings.showImages};
  // Records in key the UIDVALIDITY that openMessage passes, so the cache.put below uses the same
  // key; 0 never finds a cached view.
  KnownView known = [&](std::uint32_t uidValidity) -> std::shared_ptr<const MessageView> {
    key.uidValidity = uidValidity;
    return uidValidity != 0 ? cache.find(key) : nullptr;
  };
  OpenedMessage opened;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(opened, co_await openMessage(c, folder, *uid, "$MDNSent", known));
    co_return Result<void>{};
  };
  if (auto done = co_await use(sess, op); !done) co_return co_await srvErr(w, done.error());
  // $MDNSent, together with the settings, decides whether renderView offers receiptTo.
  in.mdnSent = opened.hasKeyword;

  std::shared_ptr<const MessageView> view = std::move(opened.view);
  if (!view) {
    // in.raw views the bytes held by opened, which outlives every use of in.
    in.raw = opened.raw;
    // Parsing and computeView run on a worker thread; the lambda's references stay valid because
    // the coroutine waits for the result.
    auto computed = co_await s.workers.run([&]() -> Result<std::shared_ptr<const MessageView>> {
      WM_TRY(auto parsed, mime::parseMessage(in.raw));
      return std::make_shared<const MessageView>(computeView(parsed, in));
    });
    if (!computed) co_return co_await srvErr(w, computed.error());
    view = std::move(*computed);
    // A view is stored only when the folder reported a UIDVALIDITY, so no cached view is keyed by
    // 0.
    if (key.uidValidity != 0) cache.put(key, view);
  }

  // As writeJSON writes an answer.
  std::string body = renderView(*view, in);
  body.push_back('\n');
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  co_await w.send(200, body);
}

awaitable<void> handleRaw(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto uid = uidParam(r.query("uid"));
  if (!uid) co_return co_await writeError(w, 400, "missing uid");
  auto fetched = co_await fetchMessage(sess, folderOr(r, "INBOX"), *uid);
  if (!fetched) co_return co_await srvErr(w, fetched.error());
  // Plain text shown inline with nosniff, so the browser displays the message source rather than
  // interpreting it.
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("Content-Disposition", "inline");
  w.setHeader("X-Content-Type-Options", "nosniff");
  co_await w.send(200, *fetched);
}

awaitable<void> handleAttachment(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto uid = uidParam(r.query("uid"));
  std::string part = r.query("part");
  // Both uid and part are required; either one missing gives 400.
  if (!uid || part.empty()) co_return co_await writeError(w, 400, "missing uid/part");
  auto fetched = co_await fetchMessage(sess, folderOr(r, "INBOX"), *uid);
  if (!fetched) co_return co_await srvErr(w, fetched.error());

  struct Download {
    bool found = false;
    std::string mime, filename, data;
  };
  auto got = co_await s.workers.run([&]() -> Result<Download> {
    WM_TRY(auto parsed, mime::parseMessage(*fetched));
    Download d;
    auto it = parsed.partData.find(part);
    // A part absent from partData leaves found false, which is answered with 404 below.
    if (it == parsed.partData.end()) return d;
    d.found = true;
    // Moves the bytes out of parsed, which is dropped when the lambda returns.
    d.data = std::move(it->second);
    // The last attachment entry with the same part sets mime and filename; with no entry they stay
    // empty, and the download goes out as application/octet-stream with an empty quoted filename.
    for (const auto& a : parsed.attachments) {
      if (a.part == part) {
        d.mime = a.mime;
        d.filename = a.filename;
      }
    }
    return d;
  });
  if (!got) co_return co_await srvErr(w, got.error());
  if (!got->found) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    co_await w.send(404, "404 page not found\n");
    co_return;
  }
  w.setHeader("Content-Type", mediaTypeHeader(got->mime));
  w.setHeader("Content-Disposition", "attachment; filename=" + quoteFilename(got->filename));
  w.setHeader("X-Content-Type-Options", "nosniff");
  co_await w.send(200, got->data);
}

// Ignores the server and the session: one ProxyOptions, built on the first call, serves every
// request.
awaitable<void> handleImageProxy(Server&, http::Request& r, http::ResponseWriter& w, Session&) {
  static const ProxyOptions production;
  co_await proxyImage(r, w, production);
}

}  // namespace wm::webmail
