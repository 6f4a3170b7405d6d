#pragma once
// Opening one message: the whole message fetched over IMAP, parsed, and
// answered as the JSON message view (sanitised HTML, trackers, sender
// verdict, unsubscribe data), as the raw text, or as one attachment. A view
// computed once can be kept (view_cache.hpp): opening the message again then
// fetches only its flags.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/settings/settings.hpp"
#include "platform/http/http.hpp"
#include "platform/imap/client.hpp"
#include "platform/mime/message.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

struct Server;
class ViewCache;
class Session;

// The Unix seconds written for a message without a usable Date header (the
// zero time, 0001-01-01 00:00:00 UTC).
inline constexpr std::int64_t kZeroTime = -62135596800;

// The folder made current (a NOOP when the connection has it selected, else
// SELECT) and UID FETCH (UID BODY.PEEK[]) of one message, pipelined: its
// bytes, or "not found" when the server returns no body.
awaitable<Result<std::string>> fetchRaw(imap::Connection& c, std::string_view folder, std::uint32_t uid);

struct MessageView;

// Opening a message: the folder made current (a NOOP when the connection has
// it selected already, else SELECT) and one UID FETCH with the message's
// flags, pipelined. `known` is asked, with the folder's UIDVALIDITY, for a
// view of the message computed before; when it has one only the flags are
// fetched, otherwise the bytes too (with a folder that had to be selected
// first, in a second FETCH). "not found" when the server returns no body (or,
// for a known view, no such message).
struct OpenedMessage {
  std::uint32_t uidValidity = 0;
  std::shared_ptr<const MessageView> view;  // from `known`; null when `raw` holds the bytes
  std::string raw;
  bool hasKeyword = false;  // `keyword` among the flags (compared without regard to case)
};
using KnownView = std::function<std::shared_ptr<const MessageView>(std::uint32_t uidValidity)>;
awaitable<Result<OpenedMessage>> openMessage(imap::Connection& c, std::string_view folder, std::uint32_t uid,
                                             std::string_view keyword, const KnownView& known);

// Decimal, unsigned 32-bit, not 0; nullopt otherwise.
std::optional<std::uint32_t> uidParam(std::string_view s);

// Whether the folder gets the sender verdict, tracker scan and unsubscribe
// data: every folder but those whose path is "sent" or "drafts" in any case.
bool receivedFolder(std::string_view folder);

struct ViewInput {
  std::uint32_t uid = 0;
  std::string_view folder;
  std::string_view raw;
  bool mdnSent = false;      // "$MDNSent" set on the message
  bool imagesParam = false;  // images=1 in the request
  Settings settings;
  std::string mailHost;      // authserv-id of the local mail server
  // When the owner left the sender of the first From address (0: never);
  // asked only when needed.
  std::function<std::int64_t(std::string_view sender)> unsubscribedAt;
};

// The view answer, members in name order.
boost::json::object buildMessageResponse(const mime::ParsedMessage& m, const ViewInput& in);

// The same answer in two parts. The fixed part depends only on the message's
// bytes, its folder and uid, the mail host and whether remote images are shown
// (the request's or the setting's), so it is computed once per message and
// may be kept (see ViewCache). The members that can change between two opens
// of the same message are added on every answer from what the fixed part
// keeps: "receiptTo" ($MDNSent, the read-receipt setting) and "unsubStale"
// (the unsubscribed-senders record).
struct MessageView {
  struct Member {
    std::string name;
    std::string encoded;  // "name":value, as the answer writes it
  };
  std::vector<Member> members;  // the fixed members, in name order
  bool received = false;        // receivedFolder(folder)
  std::string receiptTo;        // Disposition-Notification-To; empty when none
  std::string sender;           // first From address; empty when none
  std::int64_t date = kZeroTime;

  // Memory held, for the cache's accounting.
  std::size_t bytes() const;
};

// The fixed part; uses uid, folder, raw, mailHost, imagesParam and
// settings.showImages of `in`.
MessageView computeView(const mime::ParsedMessage& m, const ViewInput& in);

// The answer body (encoded, no trailing newline): the fixed members and the
// fresh ones from mdnSent, settings.readReceipts and unsubscribedAt of `in`.
// Byte for byte encodeJSON(buildMessageResponse(m, in)).
std::string renderView(const MessageView& v, const ViewInput& in);

// filename="..." value of Content-Disposition: double-quoted with backslash
// escapes for quotes, backslashes and every non-printable character.
std::string quoteFilename(std::string_view name);

// Routes (any method).
// The views of messages opened lately are kept in `views`, shared by every
// session: a view is only found again by a session that has the message's
// folder selected (and up to date) on its own connection and is fetching
// its flags.
awaitable<void> handleMessage(Server& s, ViewCache& views, http::Request& r, http::ResponseWriter& w,
                              Session& sess);
awaitable<void> handleRaw(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleAttachment(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);

}  // namespace wm::webmail
