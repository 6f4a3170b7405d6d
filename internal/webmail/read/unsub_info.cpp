/*
 * Reads a message's List-Unsubscribe and List-Unsubscribe-Post fields into its first https and
 * mailto ways out. It also keeps each mailbox's record of left senders as a JSON array in a user
 * file. Recording is a locked load, replace and write of that array, while lookups load it without
 * the lock. Senders are always compared by the same trimmed, lower-cased key.
 */
#include "internal/webmail/read/unsub_info.hpp"

#include "internal/base/text.hpp"
#include "internal/base/json.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/mime/header.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <ctime>

namespace wm::webmail {
namespace {

// White space around senders and URIs: line ends, spaces and tabs.
constexpr std::string_view kLineSpace = " \t\r\n";

std::string senderKey(std::string_view sender) { return lowerASCII(trim(sender, kLineSpace)); }

// The lock of one mailbox's record file (a fixed set picked by the mailbox's
// name: two mailboxes may share one, one mailbox always gets the same).
std::mutex& recordLock(std::string_view mailbox) {
  static std::array<std::mutex, 32> locks;
  // The array is static, so every call for one mailbox name gets the same one of 32 mutexes.
  return locks[std::hash<std::string_view>{}(mailbox) % locks.size()];
}

}  // namespace

std::optional<UnsubInfo> parseUnsubscribe(std::string_view raw) {
  auto values = mime::headerValues(raw, "List-Unsubscribe");
  if (values.empty()) return std::nullopt;
  // Values of repeated fields are joined with commas so they scan as one list.
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) joined += ',';
    joined += values[i];
  }
  UnsubInfo info;
  size_t pos = 0;
  while (true) {
    size_t open = joined.find('<', pos);
    if (open == std::string::npos) break;
    size_t close = joined.find('>', open + 1);
    // A '<' with no later '>' ends the scan, but URIs found before it still count.
    if (close == std::string::npos) break;
    std::string_view uri = trim(std::string_view(joined).substr(open + 1, close - open - 1), kLineSpace);
    pos = close + 1;
    if (istartsWith(uri, "https://")) {
      if (info.http.empty()) info.http = std::string(uri);
    } else if (istartsWith(uri, "mailto:")) {
      if (info.mailto.empty()) info.mailto = std::string(uri.substr(7));
    }
  }
  if (!info.http.empty()) {
    std::string post;
    for (const auto& v : mime::headerValues(raw, "List-Unsubscribe-Post")) {
      if (!post.empty()) post += ' ';
      post += v;
    }
    // One-click is looked for only when an https URI exists. Any Post value containing
    // "one-click", in any case, sets it.
    info.oneClick = lowerASCII(post).find("one-click") != std::string::npos;
  }
  if (info.http.empty() && info.mailto.empty()) return std::nullopt;
  return info;
}

std::vector<UnsubRecord> loadUnsubs(const mail::Manager& mail, std::string_view mailbox) {
  auto text = readUserFile(mail, mailbox, kUnsubFile);
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v) return {};
  std::vector<UnsubRecord> out;
  if (!json::fromJSON(*v, out)) return {};
  return out;
}

void recordUnsub(const mail::Manager& mail, std::string_view mailbox, std::string_view sender,
                 std::string_view method, std::int64_t at) {
  std::string key = senderKey(sender);
  if (at == 0) at = static_cast<std::int64_t>(std::time(nullptr));
  // Held across the load and the write, so two writers cannot both read the old array and lose
  // each other's record.
  std::lock_guard held(recordLock(mailbox));
  auto records = loadUnsubs(mail, mailbox);
  // Removes every record with the same key, then appends the new one, so a re-recorded sender
  // moves to the end.
  std::erase_if(records, [&](const UnsubRecord& r) { return senderKey(r.sender) == key; });
  records.push_back(UnsubRecord{key, at, std::string(method)});
  (void)writeUserFile(mail, mailbox, kUnsubFile, json::prettyJSON(json::toJSON(records)));
}

std::vector<UnsubRecord> newestUnsubsFirst(std::vector<UnsubRecord> records) {
  std::sort(records.begin(), records.end(), [](const UnsubRecord& a, const UnsubRecord& b) {
    return a.at != b.at ? a.at > b.at : a.sender < b.sender;
  });
  return records;
}

std::int64_t unsubscribedAt(const mail::Manager& mail, std::string_view mailbox, std::string_view sender) {
  std::string key = senderKey(sender);
  for (const auto& r : loadUnsubs(mail, mailbox))
    if (senderKey(r.sender) == key) return r.at;
  return 0;
}

}  // namespace wm::webmail
