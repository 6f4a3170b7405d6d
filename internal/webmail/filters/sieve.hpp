#pragma once
// Filter rules, sender lists and the vacation reply as one Sieve script in the
// mailbox's maildir, which the mail server runs on every delivery.
//
// Every value a user sends goes through the clamps before it is stored, and
// the script is built so that whatever a clamped record holds compiles:
// cuts fall on UTF-8 character boundaries, NUL and other control characters
// (TAB excepted) are dropped, redirect targets are one plain local@domain,
// and quoted strings escape backslashes and double quotes. A script the
// mail server cannot compile would silently stop every rule, the blocked
// list and the vacation reply.

#include "internal/base/error.hpp"
#include "internal/model/records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail::filters {

inline constexpr std::size_t kMaxRules = 60;
inline constexpr std::size_t kMaxConds = 10;
inline constexpr std::size_t kMaxValueBytes = 200;     // condition value, argument, subject, sender entry
inline constexpr std::size_t kMaxMessageBytes = 8000;  // vacation message
inline constexpr std::size_t kMaxDateBytes = 10;
inline constexpr std::size_t kMaxSenders = 500;
inline constexpr std::int64_t kDefaultDays = 7;
inline constexpr std::int64_t kMaxDays = 90;

inline constexpr const char* kScriptFile = ".dovecot.sieve";
inline constexpr const char* kCompiledFile = ".dovecot.svbin";

// The longest prefix of s of at most n bytes that does not end inside a UTF-8
// sequence.
std::string_view utf8Prefix(std::string_view s, std::size_t n);

// s with invalid UTF-8 replaced, NUL and control characters (below 0x20 and
// DEL) removed except TAB.
std::string dropControls(std::string_view s);

// Whether s is one plain address: a dot-atom local part, "@", and a domain of
// letters, digits and hyphens in dot-separated labels (at least two).
bool plainAddress(std::string_view s);

std::vector<model::MailCond> clampConds(const std::vector<model::MailCond>& in);
std::vector<model::MailRule> clampRules(const std::vector<model::MailRule>& in);
std::optional<model::Vacation> clampVacation(const std::optional<model::Vacation>& in);
std::vector<std::string> clampSenders(const std::vector<std::string>& in);

// The script for the record; empty when there is nothing to write.
std::string renderSieve(const model::Mailbox& mb);

// Writes the rendered script into the maildir (mode 0600, owned by the
// mailbox's uid and gid when the uid is above 0), or removes it when there
// is nothing to write; the compiled form is removed in both cases. The walk
// from the maildir's parent never follows a symbolic link.
Result<void> writeMailboxSieve(const model::Mailbox& mb);

}  // namespace wm::webmail::filters
