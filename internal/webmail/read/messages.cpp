#include "internal/webmail/read/messages.hpp"

#include "internal/base/text.hpp"
#include "internal/webmail/organise/categories.hpp"
#include "internal/webmail/read/mail_date.hpp"
#include "platform/http/http.hpp"
#include "platform/mime/header.hpp"
#include "platform/mime/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <unordered_map>

namespace wm::webmail {
namespace {

std::vector<addr> addrList(const std::vector<imap::Address>& list) {
  std::vector<addr> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(addr{a.name, a.address()});
  return out;
}

std::string stripBrackets(std::string_view id) {
  id = trim(id);
  if (!id.empty() && id.front() == '<') id.remove_prefix(1);
  if (!id.empty() && id.back() == '>') id.remove_suffix(1);
  return std::string(id);
}

// The ids of an In-Reply-To value without brackets, joined by single spaces.
std::string inReplyToIds(std::string_view raw) {
  std::string out;
  auto add = [&](std::string_view id) {
    if (id.empty()) return;
    if (!out.empty()) out += ' ';
    out.append(id);
  };
  if (raw.find('<') != std::string_view::npos) {
    size_t i = 0;
    while ((i = raw.find('<', i)) != std::string_view::npos) {
      size_t e = raw.find('>', i + 1);
      if (e == std::string_view::npos) break;
      add(raw.substr(i + 1, e - i - 1));
      i = e + 1;
    }
    return out;
  }
  size_t i = 0;
  while (i < raw.size()) {
    while (i < raw.size() && std::isspace(static_cast<unsigned char>(raw[i]))) ++i;
    size_t b = i;
    while (i < raw.size() && !std::isspace(static_cast<unsigned char>(raw[i]))) ++i;
    add(raw.substr(b, i - b));
  }
  return out;
}

bool hasAttachment(const imap::BodyPart& p) {
  if (p.isMultipart()) {
    return std::any_of(p.parts.begin(), p.parts.end(), [](const imap::BodyPart& c) { return hasAttachment(c); });
  }
  return iequals(p.disposition, "attachment");
}

void walkText(const imap::BodyPart& p, const imap::BodyPart*& plain, const imap::BodyPart*& html) {
  if (p.isMultipart()) {
    for (const auto& c : p.parts) walkText(c, plain, html);
    return;
  }
  if (p.type == "text" && p.subtype == "plain" && !plain) plain = &p;
  if (p.type == "text" && p.subtype == "html" && !html) html = &p;
}

std::string charsetOf(const imap::BodyPart& p) {
  // Parameter names compare without regard to case, which covers "CHARSET".
  return std::string(p.param("charset"));
}

bool isHeaderFields(std::string_view name) {
  return istartsWith(name, "HEADER.FIELDS");
}

imap::FetchItems pageItems() {
  imap::FetchItems it;
  it.uid = true;
  it.flags = true;
  it.envelope = true;
  it.internalDate = true;
  it.bodyStructure = true;
  it.sections = {
      imap::FetchSection::partial("1", 0, 2048),
      imap::FetchSection::partial("1.1", 0, 2048),
      imap::FetchSection::headerFields(
          {"References", "List-Id", "List-Unsubscribe", "Precedence", "Auto-Submitted"}),
  };
  return it;
}

}  // namespace

// ---- request parameters -------------------------------------------------------

std::string folderOr(const http::Request& r, std::string_view def) {
  std::string f = r.query("folder");
  if (f.empty()) return std::string(def);
  return f;
}

int pageSizeOr(const http::Request& r) {
  auto v = parseDecimal(r.query("size"));
  if (!v || *v < 10) return 50;
  if (*v > 200) return 200;
  return static_cast<int>(*v);
}

std::int64_t pageOr(const http::Request& r) {
  auto v = parseDecimal(r.query("page"));
  if (!v || *v < 0) return 0;
  return *v;
}

// ---- summaries --------------------------------------------------------------------

messageHeader headerFromEnvelope(const imap::FetchedMessage& m) {
  messageHeader h;
  h.UID = m.uid.value_or(0);
  std::optional<std::int64_t> date;
  if (m.envelope) {
    const auto& e = *m.envelope;
    h.From = addrList(e.from);
    h.To = addrList(e.to);
    h.Subject = e.subject;
    h.MessageID = stripBrackets(e.messageId);
    h.InReplyTo = inReplyToIds(e.inReplyTo);
    if (!trim(e.date).empty()) date = parseMailDate(e.date);
  }
  if (!date && m.internalDate) date = m.internalDate;
  h.Date = date.value_or(0);
  if (m.flags) {
    for (const auto& f : *m.flags) {
      if (iequals(f, "\\Seen")) h.Seen = true;
      else if (iequals(f, "\\Flagged")) h.Flagged = true;
      else if (f.starts_with("Lbl")) h.Labels.push_back(f);
    }
  }
  if (m.body) h.HasAttachments = hasAttachment(*m.body);
  return h;
}

previewPart firstTextPart(const imap::BodyPart& body) {
  const imap::BodyPart* plain = nullptr;
  const imap::BodyPart* html = nullptr;
  walkText(body, plain, html);
  const imap::BodyPart* p = plain ? plain : html;
  if (!p) return previewPart{"1", "", "", false};
  return previewPart{p->partNumber, p->encoding, charsetOf(*p), p == html};
}

namespace {

// The part with an IMAP section number; nullptr when there is none.
const imap::BodyPart* partByNumber(const imap::BodyPart& body, std::string_view number) {
  if (!body.isMultipart()) return number == "1" ? &body : nullptr;
  const imap::BodyPart* cur = &body;
  while (!number.empty()) {
    size_t dot = number.find('.');
    auto idx = parseDecimal(number.substr(0, dot));
    if (!idx || *idx < 1 || !cur->isMultipart() || static_cast<size_t>(*idx) > cur->parts.size()) return nullptr;
    cur = &cur->parts[static_cast<size_t>(*idx) - 1];
    number = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  }
  return cur;
}

// The chosen part's bytes cut out of a fetched ancestor section ("1" or
// "1.1") when the part itself lies deeper than the sections a page fetches.
std::optional<std::string_view> nestedPreview(const imap::FetchedMessage& m, const previewPart& p) {
  if (!m.body) return std::nullopt;
  const imap::FetchedSection* best = nullptr;
  for (const auto& s : m.sections) {
    if (isHeaderFields(s.name)) continue;
    if (p.number.size() > s.name.size() + 1 && p.number.starts_with(s.name) && p.number[s.name.size()] == '.' &&
        (!best || s.name.size() > best->name.size())) {
      best = &s;
    }
  }
  if (!best) return std::nullopt;
  const imap::BodyPart* cur = partByNumber(*m.body, best->name);
  std::string_view data = best->data;
  std::string_view rest = std::string_view(p.number).substr(best->name.size() + 1);
  while (!rest.empty()) {
    if (!cur || !cur->isMultipart() || cur->param("boundary").empty()) return std::nullopt;
    size_t dot = rest.find('.');
    auto idx = parseDecimal(rest.substr(0, dot));
    if (!idx || *idx < 1 || static_cast<size_t>(*idx) > cur->parts.size()) return std::nullopt;
    auto child = mime::multipartChild(data, cur->param("boundary"), static_cast<int>(*idx));
    if (!child) return std::nullopt;
    data = *child;
    cur = &cur->parts[static_cast<size_t>(*idx) - 1];
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return data;
}

}  // namespace

void applyBodySections(messageHeader& h, const imap::FetchedMessage& m, const previewPart& p) {
  for (const auto& s : m.sections) {
    if (isHeaderFields(s.name)) {
      auto fields = mime::parseHeaderBlock(s.data);
      if (auto it = fields.find("references"); it != fields.end()) {
        h.References = parseReferencesHeader(it->second);
      }
      h.Category = classifyCategory(fields, h.From, h.Subject);
    } else if (h.Snippet.empty() && s.name == p.number) {
      h.Snippet = snippetFromPart(s.data, p.encoding, p.charset, p.html);
    }
  }
  if (h.Snippet.empty()) {
    // A text part nested deeper than the fetched sections (text inside an
    // alternative inside a related inside a mixed) is cut out of its
    // fetched ancestor.
    if (auto nested = nestedPreview(m, p)) {
      h.Snippet = snippetFromPart(*nested, p.encoding, p.charset, p.html);
      return;
    }
  }
  // Section 1 stands in for the chosen part, unless section 1 is itself a
  // multipart: its raw bytes are boundaries and part headers, not text.
  const imap::BodyPart* first = m.body ? partByNumber(*m.body, "1") : nullptr;
  if (h.Snippet.empty() && !(first && first->isMultipart())) {
    for (const auto& s : m.sections) {
      if (s.name == "1") {
        h.Snippet = snippetFromPart(s.data, p.encoding, p.charset, p.html);
        break;
      }
    }
  }
}

// ---- IMAP ---------------------------------------------------------------------------

namespace {

// The UIDs of one page (newest first) of all `uids`; out.total counts all.
std::vector<std::uint32_t> pageSlice(std::vector<std::uint32_t>& uids, std::int64_t page, std::int64_t size,
                                     messagePage& out) {
  out.total = uids.size();
  if (uids.empty()) return {};
  std::sort(uids.begin(), uids.end(), std::greater<>());
  if (page < 0) page = 0;
  if (size < 1) size = 1;
  // page * size >= total, without overflowing for absurd page numbers.
  if (static_cast<std::uint64_t>(page) >= (out.total + static_cast<std::uint64_t>(size) - 1) /
                                              static_cast<std::uint64_t>(size)) {
    return {};
  }
  const size_t offset = static_cast<size_t>(page * size);
  const size_t end = std::min(out.total, offset + static_cast<size_t>(size));
  return std::vector<std::uint32_t>(uids.begin() + static_cast<std::ptrdiff_t>(offset),
                                    uids.begin() + static_cast<std::ptrdiff_t>(end));
}

// The summaries of the page's FETCH replies, in the order of `want`.
void fillPage(messagePage& out, const std::vector<imap::FetchedMessage>& fetched,
              const std::vector<std::uint32_t>& want) {
  std::unordered_map<std::uint32_t, messageHeader> byUid;
  byUid.reserve(fetched.size());
  for (const auto& m : fetched) {
    if (!m.uid) continue;
    messageHeader h = headerFromEnvelope(m);
    const previewPart p = m.body ? firstTextPart(*m.body) : previewPart{"1", "", "", false};
    applyBodySections(h, m, p);
    byUid[*m.uid] = std::move(h);
  }
  out.messages.reserve(want.size());
  for (std::uint32_t u : want) {
    auto it = byUid.find(u);
    if (it != byUid.end()) out.messages.push_back(std::move(it->second));
  }
}

const imap::FetchItems& pageFetchItems() {
  static const imap::FetchItems kItems = pageItems();
  return kItems;
}

}  // namespace

awaitable<Result<messagePage>> fetchPage(imap::Connection& c, std::vector<std::uint32_t> uids,
                                         std::int64_t page, std::int64_t size) {
  messagePage out;
  const std::vector<std::uint32_t> want = pageSlice(uids, page, size, out);
  if (want.empty()) co_return out;
  auto fetched = co_await c.uidFetch(want, pageFetchItems());
  if (!fetched) co_return fetched.error();
  fillPage(out, *fetched, want);
  co_return out;
}

// ---- the folder's UID list, kept between pages ---------------------------------
//
// Paging through a large folder must not pay for a SELECT and a full UID
// SEARCH on every page. The connection keeps its folder selected (a NOOP
// brings it up to date) and the UID list of the last page is kept here per
// connection. It is reused only when it is provably the folder's current
// list:
//   - same connection (serial), folder name and UIDVALIDITY;
//   - then either UIDNEXT is known and unchanged and EXISTS equals the list's
//     length (nothing arrived, so nothing can have been expunged either);
//   - or the UIDs above the list's highest, asked with UID SEARCH, number
//     exactly EXISTS minus the list's length: any expunge would leave the
//     sum short, so the list plus those UIDs is the whole folder.
// Anything else falls back to UID SEARCH ALL.
// With a kept list the page it gives is fetched in the same write as the
// NOOP: one round trip when nothing changed.

namespace {

struct uidListEntry {
  std::uint64_t conn = 0;
  std::string folder;
  std::uint32_t uidValidity = 0;
  std::optional<std::uint32_t> uidNext;
  std::vector<std::uint32_t> uids;  // ascending
};

class uidListCache {
 public:
  std::optional<uidListEntry> take(std::uint64_t conn, const std::string& folder) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->conn == conn && it->folder == folder) {
        uidListEntry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }
  void put(uidListEntry e) {
    std::lock_guard lock(mu_);
    // One folder per connection: the one being paged through.
    std::erase_if(entries_, [&](const uidListEntry& x) { return x.conn == e.conn; });
    entries_.push_front(std::move(e));
    while (entries_.size() > kMaxEntries) entries_.pop_back();
  }

 private:
  static constexpr size_t kMaxEntries = 64;
  std::mutex mu_;
  std::list<uidListEntry> entries_;
};

uidListCache& uidLists() {
  static uidListCache cache;
  return cache;
}

// Nothing arrived and (so) nothing left: UIDNEXT known and unchanged, and
// EXISTS the kept list's length.
bool unchanged(const uidListEntry& kept, const imap::SelectedMailbox& sel) {
  return sel.uidNext && kept.uidNext == sel.uidNext && sel.exists == kept.uids.size();
}

// The current UID list of the selected folder, ascending, from a kept list
// when that is provably current.
awaitable<Result<std::vector<std::uint32_t>>> currentUIDs(imap::Connection& c, std::optional<uidListEntry> kept,
                                                          const imap::SelectedMailbox& sel) {
  if (kept && kept->uidValidity == sel.uidValidity && sel.exists >= kept->uids.size()) {
    if (unchanged(*kept, sel)) co_return std::move(kept->uids);
    const std::uint32_t top = kept->uids.empty() ? 0 : kept->uids.back();
    if (top < UINT32_MAX) {
      auto newer = co_await c.uidSearch(imap::SearchKey::uidsFrom(top + 1));
      if (!newer) co_return newer.error();
      std::erase_if(*newer, [&](std::uint32_t u) { return u <= top; });
      if (newer->size() == sel.exists - kept->uids.size()) {
        std::sort(newer->begin(), newer->end());
        kept->uids.insert(kept->uids.end(), newer->begin(), newer->end());
        co_return std::move(kept->uids);
      }
    }
  }
  auto all = co_await c.uidSearch(imap::SearchKey::all());
  if (!all) co_return all.error();
  std::sort(all->begin(), all->end());
  co_return std::move(*all);
}

}  // namespace

awaitable<Result<messagePage>> listMessages(imap::Connection& c, std::string_view folder,
                                            std::int64_t page, int size) {
  const std::string name(folder);
  std::optional<uidListEntry> kept = uidLists().take(c.serial(), name);
  std::optional<imap::SelectedMailbox> sel;
  if (kept) {
    // The page the kept list gives is fetched together with the NOOP (or
    // SELECT) that brings the folder's state up to date; it is the answer
    // when that state shows the list is still current. Otherwise the list is
    // brought up to date below and the page fetched again.
    std::vector<std::uint32_t> uids = kept->uids;
    messagePage out;
    const std::vector<std::uint32_t> want = pageSlice(uids, page, size, out);
    auto got = co_await c.uidFetchIn(name, want, pageFetchItems());
    if (!got) co_return got.error();
    if (got->selected.uidValidity == kept->uidValidity && unchanged(*kept, got->selected)) {
      fillPage(out, got->messages, want);
      uidLists().put(std::move(*kept));
      co_return out;
    }
    sel = std::move(got->selected);
  } else {
    auto now = co_await c.ensureSelected(name, imap::Access::read);
    if (!now) co_return now.error();
    sel = std::move(*now);
  }
  auto uids = co_await currentUIDs(c, std::move(kept), *sel);
  if (!uids) co_return uids.error();
  uidLists().put(uidListEntry{c.serial(), name, sel->uidValidity, sel->uidNext, *uids});
  co_return co_await fetchPage(c, std::move(*uids), page, size);
}

awaitable<Result<bool>> hasKeyword(imap::Connection& c, std::string_view folder, std::uint32_t uid,
                                   std::string_view keyword) {
  const std::string name(folder), want(keyword);
  imap::FetchItems it;
  it.uid = true;
  it.flags = true;
  auto fetched = co_await c.uidFetchIn(name, {uid}, it);
  if (!fetched) co_return fetched.error();
  for (const auto& m : fetched->messages) {
    if (m.uid != uid || !m.flags) continue;
    for (const auto& f : *m.flags) {
      if (iequals(f, want)) co_return true;
    }
  }
  co_return false;
}

}  // namespace wm::webmail
