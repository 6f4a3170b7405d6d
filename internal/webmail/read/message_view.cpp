#include "internal/webmail/read/message_view.hpp"

#include "internal/base/text.hpp"
#include "internal/base/quote.hpp"

#include "internal/base/json.hpp"
#include "internal/webmail/read/html_cap.hpp"
#include "internal/webmail/read/security.hpp"
#include "internal/webmail/read/summary.hpp"
#include "internal/webmail/read/trackers.hpp"
#include "internal/webmail/read/unsub_info.hpp"


namespace wm::webmail {
namespace bj = boost::json;
namespace {

bj::value addrList(const std::optional<std::vector<mime::Address>>& list) {
  if (!list) return nullptr;
  std::vector<addr> out;
  out.reserve(list->size());
  for (const auto& a : *list) out.push_back(addr{a.name, a.address});
  return json::toJSON(out);
}

// Printable in the sense of the quoting below: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Format characters, separators
// other than the space, private-use code points and non-characters are not.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0xA0 || cp == 0xAD) return false;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F))
    return false;
  if (cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xE0000) return false;
  if (cp == 0x061C || cp == 0x180E || (cp >= 0x1BCA0 && cp <= 0x1BCA3)) return false;
  return true;
}

}  // namespace

std::optional<std::uint32_t> uidParam(std::string_view s) {
  auto v = parseDigits<std::uint32_t>(s);
  if (v == 0u) return std::nullopt;
  return v;
}

bool receivedFolder(std::string_view folder) {
  std::string f = lowerASCII(folder);
  return f != "sent" && f != "drafts";
}

namespace {

awaitable<Result<imap::FetchedMessage>> fetchWhole(imap::Connection& c, std::string_view folder, std::uint32_t uid,
                                                   bool flags) {
  WM_CO_TRY_VOID(co_await c.select(folder));
  imap::FetchItems items;
  items.uid = true;
  items.flags = flags;
  items.sections.push_back(imap::FetchSection::whole());
  WM_CO_TRY(auto replies, co_await c.uidFetch({uid}, items));
  for (auto& m : replies) {
    for (auto& sec : m.sections) {
      if (!sec.nil) co_return std::move(m);
    }
  }
  co_return makeError("not found");
}

std::string takeBody(imap::FetchedMessage& m) {
  for (auto& sec : m.sections) {
    if (!sec.nil) return std::move(sec.data);
  }
  return {};
}

}  // namespace

awaitable<Result<std::string>> fetchRaw(imap::Connection& c, std::string_view folder, std::uint32_t uid) {
  WM_CO_TRY(auto m, co_await fetchWhole(c, folder, uid, false));
  co_return takeBody(m);
}

awaitable<Result<RawWithKeyword>> fetchRawWithKeyword(imap::Connection& c, std::string_view folder,
                                                      std::uint32_t uid, std::string_view keyword) {
  WM_CO_TRY(auto m, co_await fetchWhole(c, folder, uid, true));
  RawWithKeyword out;
  out.raw = takeBody(m);
  if (m.flags) {
    for (const auto& f : *m.flags) {
      if (lowerASCII(f) == lowerASCII(keyword)) out.hasKeyword = true;
    }
  }
  co_return out;
}

std::string quoteFilename(std::string_view name) { return quoteEscaped(name, printable); }

bj::object buildMessageResponse(const mime::ParsedMessage& m, const ViewInput& in) {
  const bool received = receivedFolder(in.folder);
  const std::int64_t date = m.date.value_or(kZeroTime);
  bj::object o;
  o.emplace("uid", in.uid);
  o.emplace("from", addrList(m.from));
  o.emplace("to", addrList(m.to));
  o.emplace("cc", addrList(m.cc));
  o.emplace("replyTo", addrList(m.replyTo));
  o.emplace("subject", m.subject);
  o.emplace("date", date);
  o.emplace("attachments", m.attachments.empty() ? bj::value(nullptr) : json::toJSON(m.attachments));
  o.emplace("messageId", m.messageID);
  o.emplace("references", m.references);
  if (!m.receiptTo.empty() && !in.mdnSent && in.settings.readReceipts != "never" && received)
    o.emplace("receiptTo", m.receiptTo);
  if (received) {
    o.emplace("security", json::toJSON(analyzeSecurity(in.raw, m.from, m.replyTo, in.mailHost)));
    if (auto unsub = parseUnsubscribe(in.raw)) o.emplace("unsubscribe", json::toJSON(*unsub));
    if (m.from && !m.from->empty() && in.unsubscribedAt) {
      std::int64_t at = in.unsubscribedAt(m.from->front().address);
      if (at >= 1 && at + 3600 < date) o.emplace("unsubStale", true);
    }
  }
  if (!m.html.empty()) {
    if (received) {
      auto hits = detectTrackers(m.html);
      if (!hits.empty()) o.emplace("trackers", json::toJSON(hits));
    }
    SafeHTML safe = sanitizeBoundedHTML(m.html, in.imagesParam || in.settings.showImages);
    o.emplace("html", std::move(safe.html));
    o.emplace("hasRemoteImages", safe.hadRemoteImages);
  } else {
    o.emplace("text", m.text);
  }
  o.emplace("isHTML", !m.html.empty());
  return json::sortedObject(o);
}

}  // namespace wm::webmail
