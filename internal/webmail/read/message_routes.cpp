// /api/message, /api/raw and /api/attachment. Only the IMAP steps run under
// the session's connection lock; parsing, sanitising and the verdict run
// afterwards on the reader's worker threads.

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/read/image_proxy.hpp"
#include "internal/webmail/read/message_view.hpp"
#include "internal/webmail/read/messages.hpp"
#include "internal/webmail/read/unsub_info.hpp"
#include "internal/webmail/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>

namespace wm::webmail {
namespace bj = boost::json;
namespace {

asio::thread_pool& workers() {
  static asio::thread_pool pool(2);
  return pool;
}

// Runs work on the worker threads and resumes on the caller's executor.
template <class T>
awaitable<Result<T>> offload(std::function<Result<T>()> work) {
  auto task = [work = std::move(work)]() -> awaitable<Result<T>> { co_return work(); };
  auto [failure, result] = co_await asio::co_spawn(workers().get_executor(), std::move(task), nothrow);
  if (failure) co_return makeError("internal error");
  co_return std::move(result);
}

struct Fetched {
  std::string raw;
  bool mdnSent = false;
};

awaitable<Result<Fetched>> fetchMessage(Session& sess, std::string folder, std::uint32_t uid, bool withMDN) {
  Fetched out;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    if (!withMDN) {
      WM_CO_TRY(out.raw, co_await fetchRaw(c, folder, uid));
      co_return Result<void>{};
    }
    // The flags come with the body: one FETCH instead of a second round trip.
    WM_CO_TRY(auto got, co_await fetchRawWithKeyword(c, folder, uid, "$MDNSent"));
    out.raw = std::move(got.raw);
    out.mdnSent = got.hasKeyword;
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  co_return out;
}

// The media type as a header value; anything that is not type/subtype in
// token characters is sent as application/octet-stream.
std::string mediaTypeHeader(const std::string& mime) {
  static const std::string_view tokenChars =
      "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto slash = mime.find('/');
  bool ok = slash != std::string::npos && slash > 0 && slash + 1 < mime.size();
  for (size_t i = 0; ok && i < mime.size(); ++i)
    ok = i == slash || tokenChars.find(mime[i]) != std::string_view::npos;
  return ok ? mime : "application/octet-stream";
}

}  // namespace

awaitable<void> handleMessage(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto uid = uidParam(r.query("uid"));
  if (!uid) co_return co_await writeError(w, 400, "missing uid");
  std::string folder = folderOr(r, "INBOX");
  auto fetched = co_await fetchMessage(sess, folder, *uid, true);
  if (!fetched) co_return co_await srvErr(w, fetched.error());

  ViewInput in;
  in.uid = *uid;
  in.folder = folder;
  in.raw = fetched->raw;
  in.mdnSent = fetched->mdnSent;
  in.imagesParam = r.query("images") == "1";
  in.mailHost = s.cfg->mailHostname();
  const mail::Manager& mail = s.mail;
  const std::string mailbox = sess.Mailbox;
  in.unsubscribedAt = [&mail, &mailbox](std::string_view sender) {
    return unsubscribedAt(mail, mailbox, sender);
  };
  std::function<Result<bj::object>()> work = [&]() -> Result<bj::object> {
    WM_TRY(auto parsed, mime::parseMessage(in.raw));
    in.settings = loadSettings(mail, mailbox);
    return buildMessageResponse(parsed, in);
  };
  auto view = co_await offload<bj::object>(std::move(work));
  if (!view) co_return co_await srvErr(w, view.error());
  co_await writeJSON(w, 200, std::move(*view));
}

awaitable<void> handleRaw(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto uid = uidParam(r.query("uid"));
  if (!uid) co_return co_await writeError(w, 400, "missing uid");
  auto fetched = co_await fetchMessage(sess, folderOr(r, "INBOX"), *uid, false);
  if (!fetched) co_return co_await srvErr(w, fetched.error());
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("Content-Disposition", "inline");
  w.setHeader("X-Content-Type-Options", "nosniff");
  co_await w.send(200, fetched->raw);
}

awaitable<void> handleAttachment(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto uid = uidParam(r.query("uid"));
  std::string part = r.query("part");
  if (!uid || part.empty()) co_return co_await writeError(w, 400, "missing uid/part");
  auto fetched = co_await fetchMessage(sess, folderOr(r, "INBOX"), *uid, false);
  if (!fetched) co_return co_await srvErr(w, fetched.error());

  struct Download {
    bool found = false;
    std::string mime, filename, data;
  };
  std::function<Result<Download>()> work = [&]() -> Result<Download> {
    WM_TRY(auto parsed, mime::parseMessage(fetched->raw));
    Download d;
    auto it = parsed.partData.find(part);
    if (it == parsed.partData.end()) return d;
    d.found = true;
    d.data = std::move(it->second);
    for (const auto& a : parsed.attachments) {
      if (a.part == part) {
        d.mime = a.mime;
        d.filename = a.filename;
      }
    }
    return d;
  };
  auto got = co_await offload<Download>(std::move(work));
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

awaitable<void> handleImageProxy(Server&, http::Request& r, http::ResponseWriter& w, Session&) {
  static const ProxyOptions production;
  co_await proxyImage(r, w, production);
}

}  // namespace wm::webmail
