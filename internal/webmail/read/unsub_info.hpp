#pragma once
// List-Unsubscribe information of a message (RFC 2369, one-click RFC 8058)
// and the mailbox's record of the senders its owner has left
// (unsubscribed.json).

#include "internal/base/error.hpp"
#include "internal/mail/manager.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

inline constexpr const char* kUnsubFile = "unsubscribed.json";

struct UnsubInfo {
  std::string http;     // first https URI of List-Unsubscribe
  std::string mailto;   // first mailto URI without its scheme (address and query)
  bool oneClick = false;  // https URI and List-Unsubscribe-Post asks for one-click
};
BOOST_DESCRIBE_STRUCT(UnsubInfo, (), (http, mailto, oneClick))

struct UnsubRecord {
  std::string sender;  // trimmed, lower-cased
  std::int64_t at = 0;  // Unix seconds
  std::string method;  // "one-click" or "email"
};
BOOST_DESCRIBE_STRUCT(UnsubRecord, (), (sender, at, method))

// The way out a message offers; nullopt when it has neither an https nor a
// mailto URI (plain http is ignored).
std::optional<UnsubInfo> parseUnsubscribe(std::string_view raw);

// Replaces the sender's record by one with the time `at` (Unix seconds; 0:
// the current time); write errors are ignored. The read-modify-write of one
// mailbox's file is serialised across threads, so concurrent records of
// different senders all stay.
void recordUnsub(const mail::Manager& mail, std::string_view mailbox, std::string_view sender,
                 std::string_view method, std::int64_t at = 0);
// Every record; empty when the file is missing or unreadable.
std::vector<UnsubRecord> loadUnsubs(const mail::Manager& mail, std::string_view mailbox);
// The records as the owner reads them: newest first (equal times by sender).
std::vector<UnsubRecord> newestUnsubsFirst(std::vector<UnsubRecord> records);
// When the owner left this sender; 0 when never.
std::int64_t unsubscribedAt(const mail::Manager& mail, std::string_view mailbox, std::string_view sender);

}  // namespace wm::webmail
