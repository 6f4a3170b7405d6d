#pragma once
// Opening one message: the whole message fetched over IMAP, parsed, and
// answered as the JSON message view (sanitised HTML, trackers, sender
// verdict, unsubscribe data), as the raw text, or as one attachment.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/settings/settings.hpp"
#include "platform/http/http.hpp"
#include "platform/imap/client.hpp"
#include "platform/mime/message.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wm::webmail {

struct Server;
class Session;

// The Unix seconds written for a message without a usable Date header (the
// zero time, 0001-01-01 00:00:00 UTC).
inline constexpr std::int64_t kZeroTime = -62135596800;

// SELECT the folder (read-write) and UID FETCH (UID BODY.PEEK[]) of one
// message: its bytes, or "not found" when the server returns no body.
awaitable<Result<std::string>> fetchRaw(imap::Connection& c, std::string_view folder, std::uint32_t uid);

// fetchRaw that also asks for the message's flags in the same UID FETCH, so
// opening a message costs one command: the bytes, and whether `keyword` is
// set (compared without regard to case).
struct RawWithKeyword {
  std::string raw;
  bool hasKeyword = false;
};
awaitable<Result<RawWithKeyword>> fetchRawWithKeyword(imap::Connection& c, std::string_view folder,
                                                      std::uint32_t uid, std::string_view keyword);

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

// filename="..." value of Content-Disposition: double-quoted with backslash
// escapes for quotes, backslashes and every non-printable character.
std::string quoteFilename(std::string_view name);

// Routes (any method).
awaitable<void> handleMessage(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleRaw(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleAttachment(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);

}  // namespace wm::webmail
