/*
 * Sorts a message into an inbox category from its From address, a few list and automation headers
 * and its subject. The rules are checked in a fixed order and the first match wins: a social
 * network domain (of the sender or of the List-Id), then a mailing-list forum, then a promotion,
 * then an automated update, else "" for primary. The helpers split the sender address, take the
 * identifier out of a List-Id, and test whole-label domain membership and substring lists. Every
 * comparison is made on lower-cased text.
 */
#include "internal/webmail/organise/categories.hpp"

#include "internal/base/text.hpp"
#include "internal/webmail/read/summary.hpp"
#include "platform/mime/address.hpp"

#include <algorithm>

namespace wm::webmail {
namespace {

const std::vector<std::string_view> kPromoNames = {
    "newsletter", "news", "marketing", "promo", "deals", "offers", "sale", "info", "hello", "team"};

const std::vector<std::string_view> kAutomatedNames = {
    "no-reply", "noreply", "donotreply", "notification", "notify", "updates", "update", "alert",
    "receipt", "billing", "support", "account", "mailer", "automated", "bot"};

const std::vector<std::string_view> kTransactionalWords = {
    "receipt", "invoice", "order", "confirmation", "confirmed", "shipped", "payment",
    "statement", "verify", "verification"};

}  // namespace

const std::vector<std::string_view>& socialDomains() {
  // Networks and messengers, with the separate domains their notifications
  // come from; subdomains ("mail.", "notify.") match through the dot rule.
  static const std::vector<std::string_view> kDomains = {
      "facebook.com",  "facebookmail.com", "instagram.com", "twitter.com",  "x.com",
      "linkedin.com",  "tiktok.com",       "pinterest.com", "reddit.com",   "redditmail.com",
      "snapchat.com",  "tumblr.com",       "discord.com",   "discordapp.com", "whatsapp.com",
      "telegram.org",  "quora.com",        "meetup.com",    "vk.com",       "mastodon.social",
      "youtube.com",
  };
  return kDomains;
}

std::string localOf(std::string_view address) {
  size_t at = address.find('@');
  return lowerASCII(at == std::string_view::npos ? address : address.substr(0, at));
}

// The list's identifier: what stands between "<" and ">" of a List-Id
// ("Name <list.example.com>"), else the whole value, trimmed.
std::string_view listIdentifier(std::string_view listId) {
  // rfind takes the last "<", so a display name that holds its own brackets is skipped. A "<" with
  // no ">" after it falls back to the whole trimmed value.
  const std::size_t open = listId.rfind('<');
  if (open != std::string_view::npos) {
    const std::size_t close = listId.find('>', open);
    if (close != std::string_view::npos) return trim(listId.substr(open + 1, close - open - 1));
  }
  return trim(listId);
}

// Whether host is domain or one of its subdomains (whole labels only).
bool inDomain(std::string_view host, std::string_view domain) {
  // The character before the suffix must be a dot: "mail.linkedin.com" is in "linkedin.com", but
  // "notlinkedin.com" is not. An empty host never matches a listed domain.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool containsAny(std::string_view text, const std::vector<std::string_view>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view e) { return text.find(e) != std::string_view::npos; });
}

std::string classifyCategory(const std::map<std::string, std::string>& headers,
                             const std::vector<addr>& from, std::string_view subject) {
  // Keys are looked up in lower case, and a missing header reads as empty.
  auto get = [&](const char* k) -> std::string_view {
    auto it = headers.find(k);
    return it == headers.end() ? std::string_view{} : std::string_view(it->second);
  };
  // With no From entry, sender, domain and local part are all empty, and none of the domain or
  // name lists matches them. Only headers and the subject can then decide.
  const std::string sender = from.empty() ? std::string() : lowerASCII(from.front().Addr);
  const std::string domain = lowerASCII(mime::domainOf(sender));
  const std::string local = localOf(sender);
  const std::string listId = lowerASCII(get("list-id"));
  const bool hasUnsub = !get("list-unsubscribe").empty();
  const std::string precedence = lowerASCII(get("precedence"));
  const bool autoSubmitted = !get("auto-submitted").empty();
  const std::string subj = lowerASCII(subject);

  const std::string_view list = listIdentifier(listId);
  for (std::string_view d : socialDomains()) {
    if (inDomain(domain, d) || inDomain(list, d)) return "social";
  }
  // A List-Id alone is not enough. It also needs Precedence: list, or "groups." or "list."
  // somewhere in the id; "<users.example.org>" on its own falls through.
  if (!listId.empty() && (precedence == "list" || listId.find("groups.") != std::string::npos ||
                          listId.find("list.") != std::string::npos)) {
    return "forums";
  }
  if (hasUnsub && (precedence == "bulk" || precedence == "list" || containsAny(local, kPromoNames))) {
    return "promotions";
  }
  // Only the presence of Auto-Submitted is tested, so even "Auto-Submitted: no" makes an update.
  if (autoSubmitted || containsAny(local, kAutomatedNames) ||
      containsAny(subj, kTransactionalWords) || precedence == "bulk" || hasUnsub) {
    return "updates";
  }
  return "";
}

}  // namespace wm::webmail
