/*
 * Keeps label definitions as pretty-printed JSON in a per-mailbox user file, and attaches labels
 * to messages as IMAP keywords. cleanLabels normalises a client's list before saveLabels writes
 * the whole list. loadLabels reads it back and reports any read or parse failure as absent.
 * applyLabel selects the folder, checks its keyword capacity before adding, stores the keyword,
 * then confirms the server kept it.
 */
#include "internal/webmail/labels/labels.hpp"

#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/read/messages.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace wm::webmail {
namespace {

// At most n bytes, never ending inside a UTF-8 sequence.
std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// IMAP system flags begin with a backslash; any other non-empty flag counts as a keyword that
// takes a folder slot.
bool isKeyword(std::string_view f) { return !f.empty() && f[0] != '\\'; }

}  // namespace

std::string newLabelID() { return "Lbl" + random::hex(5); }

bool isLabelID(std::string_view id) { return id.starts_with("Lbl"); }

std::vector<label> cleanLabels(std::vector<label> sent) {
  std::vector<label> out;
  for (auto& l : sent) {
    // A bare "Lbl" is kept as it is, and duplicate ids are not merged.
    if (l.id.size() < 3 || !l.id.starts_with("Lbl")) l.id = newLabelID();
    auto name = trim(l.name);
    if (name.empty()) continue;
    l.name = cutBytes(name, kLabelNameBytes);
    l.color = cutBytes(l.color, kLabelColorBytes);
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<std::vector<label>> loadLabels(const mail::Manager& mail, std::string_view mailbox) {
  auto text = readUserFile(mail, mailbox, kLabelsFile);
  if (!text) return std::nullopt;
  auto jv = json::parse(*text);
  if (!jv) return std::nullopt;
  std::vector<label> out;
  if (!json::fromJSON(*jv, out)) return std::nullopt;
  return out;
}

Result<void> saveLabels(const mail::Manager& mail, std::string_view mailbox,
                        const std::vector<label>& labels) {
  return writeUserFile(mail, mailbox, kLabelsFile, json::prettyJSON(json::toJSON(labels)));
}

awaitable<Result<void>> applyLabel(imap::Connection& c, std::string_view folder,
                                   std::uint32_t uid, std::string_view labelID, bool add) {
  WM_CO_TRY(auto sel, co_await c.ensureSelected(folder));
  if (add) {
    const bool known = std::any_of(sel.flags.begin(), sel.flags.end(),
                                   [&](const std::string& f) { return f == labelID; });
    const auto keywords = static_cast<std::size_t>(
        std::count_if(sel.flags.begin(), sel.flags.end(), [](const std::string& f) { return isKeyword(f); }));
    // A keyword the folder already lists needs no new slot. With 26 keywords present, re-adding
    // one of them goes ahead and a 27th is refused. Removals are never checked.
    if (!known && keywords >= kFolderKeywordLimit)
      co_return makeError(errc::conflict, "This folder cannot hold more labels (at most " +
                                              std::to_string(kFolderKeywordLimit) + ").");
  }
  WM_CO_TRY(auto replies, co_await c.uidStore({uid}, add ? imap::StoreMode::add : imap::StoreMode::remove,
                                              {std::string(labelID)}));
  if (!add) co_return Result<void>{};
  // A server that runs out of keyword slots may accept the STORE and drop
  // the keyword: the flags it answers with must hold it.
  std::optional<bool> kept;
  for (const auto& m : replies)
    if (m.uid == uid && m.flags)
      kept = std::any_of(m.flags->begin(), m.flags->end(),
                         [&](const std::string& f) { return f == labelID; });
  // No FETCH reply carried this message's flags, so they are read back separately.
  if (!kept) {
    WM_CO_TRY(bool has, co_await hasKeyword(c, folder, uid, labelID));
    kept = has;
  }
  if (!*kept) co_return makeError(errc::conflict, "The server did not keep this label on the message.");
  co_return Result<void>{};
}

}  // namespace wm::webmail
