#include "internal/webmail/settings/settings.hpp"

#include "internal/base/json.hpp"
#include "internal/webmail/read/html_cap.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"

#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace wm::webmail {
namespace {

void oneOf(std::string& v, std::initializer_list<std::string_view> allowed, std::string_view fallback) {
  if (std::find(allowed.begin(), allowed.end(), std::string_view(v)) == allowed.end()) v = fallback;
}

// Cut at a byte count, backing off to the start of a UTF-8 sequence.
void cutBytes(std::string& s, std::size_t max) {
  if (s.size() <= max) return;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// The decoded settings of each mailbox, with the stamp of the file they were
// read from. A load still walks to the file and opens it (so an edit by
// anything else is seen), but reads and decodes it only when its stamp
// changed. A file modified within the file system's timestamp granularity of
// when it was read could change again without a new stamp: such an entry is
// not trusted, and the file is read again until it is older than that.
struct CachedSettings {
  safedir::FileState stamp;
  long long readAtNs = 0;
  Settings settings;
};

constexpr long long kStampGranularityNs = 1'000'000'000;
constexpr std::size_t kMaxCachedMailboxes = 4096;

struct SettingsCache {
  std::mutex mu;  // never held across a suspension: loads and saves are synchronous
  std::unordered_map<std::string, CachedSettings> byMailbox;
};

SettingsCache& settingsCache() {
  static SettingsCache c;
  return c;
}

long long wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void forgetSettings(std::string_view mailbox) {
  auto& c = settingsCache();
  std::lock_guard lock(c.mu);
  c.byMailbox.erase(std::string(mailbox));
}

}  // namespace

void clamp(Settings& s) {
  oneOf(s.previewPane, {"right", "bottom", "off"}, "right");
  oneOf(s.density, {"slim", "regular", "relaxed"}, "regular");
  oneOf(s.conversationOrder, {"newest", "oldest"}, "newest");
  oneOf(s.markRead, {"immediate", "delay2", "delay5", "never"}, "immediate");
  s.checkPeriod = std::clamp<std::int64_t>(s.checkPeriod, 0, 3600);
  s.undoSend = std::clamp<std::int64_t>(s.undoSend, 0, 30);
  oneOf(s.readReceipts, {"ask", "always", "never"}, "ask");
  oneOf(s.composeFont, {"sans", "serif", "mono"}, "sans");
  s.composeSize = std::clamp<std::int64_t>(s.composeSize, 10, 28);
  cutBytes(s.signature, kMaxSignatureBytes);
  oneOf(s.signaturePlacement, {"above", "below"}, "above");
  if (s.listPageSize < 10) s.listPageSize = 50;
  if (s.listPageSize > 200) s.listPageSize = 200;
  oneOf(s.inboxLayout, {"categories", "splits", "simple"}, "categories");
  oneOf(s.language, {"", "en", "ru", "uk", "pl"}, "");
}

Settings settingsFromFile(std::string_view text) {
  Settings s;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return s;
  const auto& o = v->get_object();
  // Member by member, so that one member of the wrong type keeps only its
  // own default.
  boost::mp11::mp_for_each<boost::describe::describe_members<Settings, boost::describe::mod_public>>(
      [&](auto D) {
        const boost::json::value* m = json::findMember(o, D.name);
        if (!m) return;
        auto value = s.*D.pointer;
        if (json::fromJSON(*m, value)) s.*D.pointer = std::move(value);
      });
  if (!s.categories && s.inboxLayout == "categories") s.inboxLayout = "simple";
  clamp(s);
  return s;
}

Result<Settings> settingsFromBody(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return makeError("bad request");
  const auto& o = v->get_object();
  Settings s;
  Result<void> res;
  boost::mp11::mp_for_each<boost::describe::describe_members<Settings, boost::describe::mod_public>>(
      [&](auto D) {
        using Member = std::remove_reference_t<decltype(s.*D.pointer)>;
        s.*D.pointer = Member{};
        if (!res) return;
        if (const boost::json::value* m = json::findMember(o, D.name)) res = json::fromJSON(*m, s.*D.pointer);
      });
  if (!res) return makeError("bad request");
  return s;
}

Settings loadSettings(const mail::Manager& mail, std::string_view mailbox) {
  auto& c = settingsCache();
  const std::string key(mailbox);
  safedir::FileState stamp;  // no file's: read
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.byMailbox.find(key);
        it != c.byMailbox.end() && it->second.stamp.mtimeNs + kStampGranularityNs < it->second.readAtNs) {
      stamp = it->second.stamp;
    }
  }
  const safedir::FileState known = stamp;
  const long long readAt = wallNowNs();
  auto text = readUserFileUnlessSame(mail, mailbox, kSettingsFile, &stamp);
  if (!text) {
    forgetSettings(mailbox);
    return Settings{};
  }
  if (!*text) {
    std::lock_guard lock(c.mu);
    if (auto it = c.byMailbox.find(key); it != c.byMailbox.end() && it->second.stamp == known)
      return it->second.settings;
  }
  if (!*text) {  // the entry went meanwhile (a save): read it whole
    auto whole = readUserFile(mail, mailbox, kSettingsFile);
    return whole ? settingsFromFile(*whole) : Settings{};
  }
  Settings s = settingsFromFile(**text);
  std::lock_guard lock(c.mu);
  if (c.byMailbox.size() >= kMaxCachedMailboxes) c.byMailbox.clear();
  c.byMailbox[key] = CachedSettings{stamp, readAt, s};
  return s;
}

Result<void> saveSettings(const mail::Manager& mail, std::string_view mailbox, Settings s) {
  clamp(s);
  if (!s.signature.empty()) s.signature = sanitizeBoundedHTML(s.signature, true).html;
  forgetSettings(mailbox);
  auto written = writeUserFile(mail, mailbox, kSettingsFile, json::prettyJSON(json::toJSON(s)));
  forgetSettings(mailbox);
  return written;
}

}  // namespace wm::webmail
