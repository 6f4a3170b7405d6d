/*
 * Finds messages by Message-ID over IMAP and acts on them. A UID SEARCH on the Message-ID header
 * narrows the folder. An envelope fetch then keeps only the UIDs whose bare id equals the one
 * asked for, and the highest of these is the result. Move, raw fetch and wake build on that lookup
 * and treat 0 as no message. messageIDOf reads an id straight from raw header text.
 */
#include "internal/webmail/sched/msgid.hpp"

#include "internal/base/text.hpp"
#include "internal/webmail/read/actions.hpp"

#include <algorithm>

namespace wm::webmail {
namespace {

bool isWSP(char ch) { return ch == ' ' || ch == '\t'; }

imap::FetchItems envelopeItems() {
  imap::FetchItems items;
  items.envelope = true;
  items.flags = true;
  return items;
}

bool hasFlag(const imap::FetchedMessage& m, std::string_view flag) {
  if (!m.flags) return false;
  return std::any_of(m.flags->begin(), m.flags->end(), [&](const std::string& f) { return iequals(f, flag); });
}

}  // namespace

// Trims, strips one pair of enclosing angle brackets, then trims again: " < a@b > " gives "a@b".
std::string bareMessageID(std::string_view raw) {
  std::string_view s = trim(raw);
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = trim(s.substr(1, s.size() - 2));
  return std::string(s);
}

std::optional<std::string> messageIDOf(std::string_view message) {
  static constexpr std::string_view kName = "message-id:";
  std::size_t pos = 0;
  // Walks header lines only up to the first empty one, so a Message-ID in the body is never read.
  while (pos < message.size()) {
    std::size_t eol = message.find('\n', pos);
    if (eol == std::string_view::npos) eol = message.size();
    std::string_view line = message.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header section
    if (line.size() > kName.size() && iequals(line.substr(0, kName.size()), kName)) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && isWSP(v.front())) v.remove_prefix(1);
      // The id must begin with '<' after leading blanks. For "Message-ID: <a@b>", close is 4 and
      // the id is "a@b". The check close > 1 rejects "<>".
      if (!v.empty() && v.front() == '<') {
        const auto close = v.find('>');
        // An id with a second "<" or a line break before its ">" is
        // malformed: no id.
        if (close != std::string_view::npos && close > 1 &&
            v.substr(1, close - 1).find_first_of("<\r\n") == std::string_view::npos)
          return std::string(v.substr(1, close - 1));
      }
    }
    pos = eol + 1;
  }
  return std::nullopt;
}

imap::SearchKey messageIDKey(std::string_view id, bool skipDeleted) {
  // The search key carries the id in angle brackets, as it appears in headers.
  auto key = imap::SearchKey::header("Message-ID", "<" + std::string(id) + ">");
  if (skipDeleted) return std::move(key) && imap::SearchKey::undeleted();
  return key;
}

std::vector<std::uint32_t> exactMatches(const std::vector<imap::FetchedMessage>& fetched, std::string_view id) {
  std::vector<std::uint32_t> out;
  // An empty id matches nothing. UID 0, or a message without a uid or envelope, is never returned.
  if (id.empty()) return out;
  for (const auto& m : fetched)
    if (m.uid && *m.uid != 0 && m.envelope && bareMessageID(m.envelope->messageId) == id) out.push_back(*m.uid);
  // Sorted ascending, so back() is the highest UID, which IMAP gives to the most recently added
  // copy.
  std::sort(out.begin(), out.end());
  return out;
}

awaitable<Result<std::uint32_t>> findByMessageID(imap::Connection& c, std::string_view folder, std::string_view id,
                                                 bool skipDeleted) {
  if (id.empty()) co_return makeError(errc::invalid_argument, "empty Message-ID");
  WM_CO_TRY_VOID(co_await c.ensureSelected(folder, imap::Access::write));
  // An IMAP header search matches substrings, so hits may include other ids until exactMatches
  // filters them.
  WM_CO_TRY(auto hits, co_await c.uidSearch(messageIDKey(id, skipDeleted)));
  if (hits.empty()) co_return std::uint32_t{0};
  WM_CO_TRY(auto fetched, co_await c.uidFetch(hits, envelopeItems()));
  if (skipDeleted)
    std::erase_if(fetched, [](const imap::FetchedMessage& m) { return hasFlag(m, "\\Deleted"); });
  auto exact = exactMatches(fetched, id);
  co_return exact.empty() ? std::uint32_t{0} : exact.back();
}

awaitable<Result<void>> moveByMessageID(imap::Connection& c, std::string_view folder, std::string_view dest,
                                        std::string_view id) {
  WM_CO_TRY(auto uid, co_await findByMessageID(c, folder, id));
  // No matching message is not an error, and nothing is moved.
  if (uid == 0) co_return Result<void>{};
  WM_CO_TRY_VOID(co_await moveMessage(c, folder, dest, uid));
  co_return Result<void>{};
}

awaitable<Result<RawByID>> fetchRawByMessageID(imap::Connection& c, std::string_view folder, std::string_view id) {
  WM_CO_TRY(auto uid, co_await findByMessageID(c, folder, id, /*skipDeleted=*/true));
  // A default RawByID means no message with that id.
  if (uid == 0) co_return RawByID{};
  imap::FetchItems items;
  items.sections.push_back(imap::FetchSection::whole());
  WM_CO_TRY(auto fetched, co_await c.uidFetch({uid}, items));
  for (const auto& m : fetched) {
    if (!m.uid || *m.uid != uid) continue;
    if (const auto* sec = m.section(""); sec && !sec->nil) co_return RawByID{uid, sec->data};
  }
  co_return RawByID{};  // expunged meanwhile
}

awaitable<Result<std::string>> fetchMessageID(imap::Connection& c, std::string_view folder, std::uint32_t uid) {
  WM_CO_TRY(auto ff, co_await c.uidFetchIn(folder, {uid}, envelopeItems()));
  for (const auto& m : ff.messages)
    if (m.uid && *m.uid == uid && m.envelope) co_return bareMessageID(m.envelope->messageId);
  co_return makeError(errc::not_found, "not found");
}

awaitable<Result<std::uint32_t>> wakeOne(imap::Connection& c, std::string_view id, std::string_view dest) {
  WM_CO_TRY(auto uid, co_await findByMessageID(c, kSnoozedFolder, id));
  if (uid == 0) co_return std::uint32_t{0};
  // The flag change comes before the move, since uid names the message only inside the snoozed
  // folder.
  WM_CO_TRY_VOID(co_await storeFlags(c, kSnoozedFolder, uid, "\\Seen", false));
  WM_CO_TRY_VOID(co_await moveMessage(c, kSnoozedFolder, dest, uid));
  co_return uid;
}

}  // namespace wm::webmail
