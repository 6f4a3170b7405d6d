/*
 * Normalises, sanitises, stores and reloads the screener settings and split definitions kept as
 * JSON files in a mailbox. Saving runs the lists through normSenders or sanitizeSplits before
 * writing pretty JSON. Loading falls back to defaults when a file is missing or will not decode:
 * an empty, disabled screener, or nullopt for splits. cut keeps every byte limit from splitting a
 * UTF-8 character.
 */
#include "internal/webmail/screener/screener.hpp"

#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"

namespace wm::webmail {
namespace {

// The longest prefix of at most n bytes that ends on a character boundary.
std::string cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t k = n;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return std::string(s.substr(0, k));
}

}  // namespace

std::vector<std::string> normSenders(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    std::string e = lowerASCII(trim(raw));
    if (e.empty()) continue;
    bool seen = false;
    // Duplicates are found by a linear scan over the entries already kept, so the first spelling's
    // position wins.
    for (const auto& k : out)
      if (k == e) seen = true;
    if (!seen) out.push_back(std::move(e));
  }
  return out;
}

std::string newSplitID() { return "Spl" + random::hex(5); }

std::vector<Split> sanitizeSplits(std::vector<Split> in) {
  std::vector<Split> out;
  for (auto& s : in) {
    // name views s.name's buffer, but cut builds a new string before the assignment replaces it.
    const std::string_view name = trim(s.name);
    if (name.empty()) continue;
    s.name = cut(name, 40);
    // "xyz" and "Sp" get fresh ids, while "SplKeep" is kept. Ids are not checked for uniqueness
    // across splits.
    if (s.id.size() < 3 || s.id.compare(0, 3, "Spl") != 0) s.id = newSplitID();
    // The comparison is case-sensitive, so "ANY" becomes "all".
    if (s.match != "any") s.match = "all";
    s.color = cut(s.color, 16);
    s.icon = cut(s.icon, 24);
    for (auto& c : s.conds) {
      c.field = cut(c.field, 16);
      c.op = cut(c.op, 16);
      c.value = cut(c.value, 200);
    }
    out.push_back(std::move(s));
  }
  return out;
}

ScreenerConfig loadScreener(const mail::Manager& mail, std::string_view mailbox) {
  auto text = readUserFile(mail, mailbox, kScreenerFile);
  if (!text) return {};
  auto v = json::parse(*text);
  ScreenerConfig c;
  // A file that fails to parse or decode reads as the default, disabled screener, the same result
  // as a missing file.
  if (!v || !json::fromJSON(*v, c)) return {};
  return c;
}

Result<void> saveScreener(const mail::Manager& mail, std::string_view mailbox, ScreenerConfig c) {
  c.approved = normSenders(c.approved);
  c.screened = normSenders(c.screened);
  return writeUserFile(mail, mailbox, kScreenerFile, json::prettyJSON(json::toJSON(c)));
}

std::optional<std::vector<Split>> loadSplits(const mail::Manager& mail, std::string_view mailbox) {
  auto text = readUserFile(mail, mailbox, kSplitsFile);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  std::optional<std::vector<Split>> out;
  // Any read or decode failure gives nullopt, the same result as a file never written.
  if (!v || !json::fromJSON(*v, out)) return std::nullopt;
  return out;
}

Result<void> saveSplits(const mail::Manager& mail, std::string_view mailbox, std::vector<Split> s) {
  return writeUserFile(mail, mailbox, kSplitsFile, json::prettyJSON(json::toJSON(sanitizeSplits(std::move(s)))));
}

}  // namespace wm::webmail
