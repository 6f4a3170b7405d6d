#pragma once
// Message summaries and folder pages.
//
// messageHeader is the one summary record of every list-shaped answer
// (folder pages, IMAP search, conversations, indexed search, follow-ups);
// threadMsg is the same summary naming the folder that holds the copy.
// fetchPage turns a folder's UIDs into one page of summaries with a short text
// preview in a single UID FETCH; nothing is stored.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/read/summary.hpp"
#include "platform/imap/client.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wm::http {
struct Request;
}

namespace wm::webmail {

// ---- page of a folder -------------------------------------------------------

struct messagePage {
  std::vector<messageHeader> messages;
  std::size_t total = 0;  // all UIDs given, also those not on the page
};

// The query parameter "folder" when present and non-empty, else def.
std::string folderOr(const http::Request& r, std::string_view def);
// Page size: not a number, absent or below 10 gives 50; above 200 gives 200.
int pageSizeOr(const http::Request& r);
// Zero-based page number: not a number, absent or negative gives 0.
std::int64_t pageOr(const http::Request& r);

// The folder made current (a NOOP when the connection has it selected, else
// SELECT), its UID list (kept between pages of the same connection while it
// provably stays current, else UID SEARCH ALL), then one UID FETCH of the
// page (sent with the NOOP when a kept list gives it).
awaitable<Result<messagePage>> listMessages(imap::Connection& c, std::string_view folder,
                                            std::int64_t page, int size);

// One page (newest UID first) of the given UIDs of the selected folder, in one
// UID FETCH. UIDs the server sends nothing for (expunged meanwhile) are left
// out; total still counts them. A FETCH error fails the whole page.
awaitable<Result<messagePage>> fetchPage(imap::Connection& c, std::vector<std::uint32_t> uids,
                                         std::int64_t page, std::int64_t size);

// The folder made current and one UID's flags fetched, pipelined; true when a flag equals the
// keyword without regard to case. IMAP failures are errors.
awaitable<Result<bool>> hasKeyword(imap::Connection& c, std::string_view folder, std::uint32_t uid,
                                   std::string_view keyword);

// ---- building summaries -------------------------------------------------------

// Summary of one FETCH reply without snippet, references and category.
messageHeader headerFromEnvelope(const imap::FetchedMessage& m);

// The part a preview is made from.
struct previewPart {
  std::string number;    // IMAP part number ("1", "1.2")
  std::string encoding;  // transfer encoding as sent
  std::string charset;
  bool html = false;
};

// First text/plain part in pre-order (message/rfc822 not entered), else the
// first text/html, else part 1 as plain text without encoding or charset.
previewPart firstTextPart(const imap::BodyPart& body);

// Applies the fetched sections of one reply: header fields give references and
// category, the chosen part's section gives the snippet (falling back on
// section 1).
void applyBodySections(messageHeader& h, const imap::FetchedMessage& m, const previewPart& p);

// Preview text of at most 2048 raw bytes of a part: tolerant transfer decoding
// (mime::decodeCTE), charset conversion (mime::toUTF8), tags removed (HTML),
// character references decoded, white space collapsed, cut at 140 code points
// with "…".
std::string snippetFromPart(std::string_view raw, std::string_view encoding,
                            std::string_view charset, bool html);

// Every <id> of a References header (the field name before a colon dropped),
// angle brackets kept, joined by single spaces.
std::string parseReferencesHeader(std::string_view value);

}  // namespace wm::webmail

