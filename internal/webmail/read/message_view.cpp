#include "internal/webmail/read/message_view.hpp"

#include "internal/base/text.hpp"
#include "internal/base/quote.hpp"

#include "internal/base/json.hpp"
#include "internal/webmail/read/html_cap.hpp"
#include "internal/webmail/read/security.hpp"
#include "internal/webmail/read/summary.hpp"
#include "internal/webmail/read/trackers.hpp"
#include "internal/webmail/read/unsub_info.hpp"

#include <algorithm>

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

awaitable<Result<imap::FetchedMessage>> fetchWhole(imap::Connection& c, std::uint32_t uid, bool flags) {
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

bool hasFlag(const imap::FetchedMessage& m, std::string_view flag) {
  if (!m.flags) return false;
  const std::string want = lowerASCII(flag);
  for (const auto& f : *m.flags) {
    if (lowerASCII(f) == want) return true;
  }
  return false;
}

}  // namespace

awaitable<Result<std::string>> fetchRaw(imap::Connection& c, std::string_view folder, std::uint32_t uid) {
  imap::FetchItems items;
  items.uid = true;
  items.sections.push_back(imap::FetchSection::whole());
  WM_CO_TRY(auto got, co_await c.uidFetchIn(folder, {uid}, items));
  for (auto& m : got.messages) {
    if (m.uid == uid) {
      for (auto& sec : m.sections) {
        if (!sec.nil) co_return std::move(sec.data);
      }
    }
  }
  co_return makeError("not found");
}

awaitable<Result<OpenedMessage>> openMessage(imap::Connection& c, std::string_view folder, std::uint32_t uid,
                                             std::string_view keyword, const KnownView& known) {
  OpenedMessage out;
  // With the folder still selected its UIDVALIDITY is known before the
  // FETCH goes out, and so is whether a view is kept: the NOOP and the FETCH
  // of the flags (and of the bytes when no view is kept) travel together.
  // Otherwise the SELECT and the flags go first and the bytes follow when
  // no view is kept.
  std::optional<std::uint32_t> expected;
  if (const auto& cur = c.selected(); cur && cur->name == folder && !c.ended()) expected = cur->uidValidity;
  if (expected && known) out.view = known(*expected);
  imap::FetchItems items;
  items.uid = true;
  items.flags = true;
  const bool withBody = expected && !out.view;
  if (withBody) items.sections.push_back(imap::FetchSection::whole());
  WM_CO_TRY(auto got, co_await c.uidFetchIn(folder, {uid}, items));
  out.uidValidity = got.selected.uidValidity;
  if (!expected || *expected != out.uidValidity) out.view = known ? known(out.uidValidity) : nullptr;
  imap::FetchedMessage* m = nullptr;
  for (auto& r : got.messages) {
    // Unsolicited FETCH responses (flag changes of other messages) may come along.
    if (r.uid == uid) m = &r;
  }
  if (!m) co_return makeError("not found");
  out.hasKeyword = hasFlag(*m, keyword);
  if (out.view) co_return out;
  if (withBody && *expected == out.uidValidity) {
    bool any = false;
    for (const auto& sec : m->sections) any = any || !sec.nil;
    if (!any) co_return makeError("not found");
    out.raw = takeBody(*m);
    co_return out;
  }
  WM_CO_TRY(auto whole, co_await fetchWhole(c, uid, true));
  out.raw = takeBody(whole);
  out.hasKeyword = hasFlag(whole, keyword);
  co_return out;
}

std::string quoteFilename(std::string_view name) { return quoteEscaped(name, printable); }

namespace {

// The members that depend only on the message, its folder and uid, the mail
// host and whether images are shown.
bj::object fixedMembers(const mime::ParsedMessage& m, const ViewInput& in) {
  const bool received = receivedFolder(in.folder);
  bj::object o;
  o.emplace("uid", in.uid);
  o.emplace("from", addrList(m.from));
  o.emplace("to", addrList(m.to));
  o.emplace("cc", addrList(m.cc));
  o.emplace("replyTo", addrList(m.replyTo));
  o.emplace("subject", m.subject);
  o.emplace("date", m.date.value_or(kZeroTime));
  o.emplace("attachments", m.attachments.empty() ? bj::value(nullptr) : json::toJSON(m.attachments));
  o.emplace("messageId", m.messageID);
  o.emplace("references", m.references);
  if (received) {
    o.emplace("security", json::toJSON(analyzeSecurity(in.raw, m.from, m.replyTo, in.mailHost)));
    if (auto unsub = parseUnsubscribe(in.raw)) o.emplace("unsubscribe", json::toJSON(*unsub));
  }
  if (!m.html.empty()) {
    if (received) {
      auto hits = detectTrackers(m.html);
      if (!hits.empty()) o.emplace("trackers", json::toJSON(hits));
    }
    SafeHTML safe = sanitizeBoundedHTML(m.html, in.imagesParam || in.settings.showImages, m.inlinedBytes);
    o.emplace("html", std::move(safe.html));
    o.emplace("hasRemoteImages", safe.hadRemoteImages);
  } else {
    o.emplace("text", m.text);
  }
  o.emplace("isHTML", !m.html.empty());
  return o;
}

// The members read afresh on every open: whether to offer a read receipt
// ($MDNSent and the owner's setting) and whether the sender still writes
// after the owner left the list.
bj::object freshMembers(bool received, std::string_view receiptTo, std::string_view sender, std::int64_t date,
                        const ViewInput& in) {
  bj::object o;
  if (!receiptTo.empty() && !in.mdnSent && in.settings.readReceipts != "never" && received)
    o.emplace("receiptTo", receiptTo);
  if (received && !sender.empty() && in.unsubscribedAt) {
    std::int64_t at = in.unsubscribedAt(sender);
    if (at >= 1 && at + 3600 < date) o.emplace("unsubStale", true);
  }
  return o;
}

std::string firstSender(const mime::ParsedMessage& m) {
  return m.from && !m.from->empty() ? m.from->front().address : std::string();
}

// "name":value of each member, in name order (the order of sortedObject).
std::vector<MessageView::Member> encodeMembers(const bj::object& o) {
  std::vector<const bj::key_value_pair*> sorted;
  sorted.reserve(o.size());
  for (const auto& kv : o) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  std::vector<MessageView::Member> out;
  out.reserve(sorted.size());
  for (const auto* kv : sorted) {
    std::string encoded = json::encodeJSON(bj::value(kv->key()));
    encoded.push_back(':');
    json::appendJSON(encoded, kv->value());
    encoded.shrink_to_fit();  // kept in the view cache: no slack from growing
    out.push_back({std::string(kv->key()), std::move(encoded)});
  }
  return out;
}

}  // namespace

bj::object buildMessageResponse(const mime::ParsedMessage& m, const ViewInput& in) {
  bj::object o = fixedMembers(m, in);
  bj::object fresh =
      freshMembers(receivedFolder(in.folder), m.receiptTo, firstSender(m), m.date.value_or(kZeroTime), in);
  for (auto& kv : fresh) o.emplace(kv.key(), std::move(kv.value()));
  return json::sortedObject(o);
}

std::size_t MessageView::bytes() const {
  std::size_t n = sizeof(MessageView) + receiptTo.capacity() + sender.capacity();
  for (const auto& mem : members) n += sizeof(Member) + mem.name.capacity() + mem.encoded.capacity();
  return n;
}

MessageView computeView(const mime::ParsedMessage& m, const ViewInput& in) {
  MessageView v;
  v.members = encodeMembers(fixedMembers(m, in));
  v.received = receivedFolder(in.folder);
  v.receiptTo = m.receiptTo;
  v.sender = firstSender(m);
  v.date = m.date.value_or(kZeroTime);
  return v;
}

std::string renderView(const MessageView& v, const ViewInput& in) {
  auto fresh = encodeMembers(freshMembers(v.received, v.receiptTo, v.sender, v.date, in));
  std::size_t size = 2;
  for (const auto& mem : v.members) size += mem.encoded.size() + 1;
  for (const auto& mem : fresh) size += mem.encoded.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  // Both lists are in name order: merge them.
  auto a = v.members.begin();
  auto b = fresh.begin();
  bool first = true;
  while (a != v.members.end() || b != fresh.end()) {
    const bool takeFresh = a == v.members.end() || (b != fresh.end() && b->name < a->name);
    const auto& mem = takeFresh ? *b++ : *a++;
    if (!first) out.push_back(',');
    first = false;
    out += mem.encoded;
  }
  out.push_back('}');
  return out;
}

}  // namespace wm::webmail
