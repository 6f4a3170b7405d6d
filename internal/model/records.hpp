#pragma once
// Records of the host suite's state store that this program reads: mailboxes
// and forwarding addresses, and the filter rules, sender lists and vacation
// reply that a mailbox record carries.
//
// Each record maps to and from TOML in field order. Keys a record does not
// know (written by a newer host suite) are kept in `extra` and written back
// after the known ones, so saving a record never drops the suite's data.

#include "internal/base/error.hpp"
#include "internal/config/toml_types.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::model {

// One condition of a filter rule.
struct MailCond {
  std::string field;  // "from", "to", "cc", "subject" or "any"
  std::string op;     // "contains", "notcontains", "is" or "isnot"
  std::string value;
};
BOOST_DESCRIBE_STRUCT(MailCond, (), (field, op, value))

// One filter rule.
struct MailRule {
  std::string match;            // "any" or "all"
  std::vector<MailCond> conds;
  std::string action;           // "fileinto", "redirect", "discard", "seen" or "keep"
  std::string arg;              // folder for "fileinto", address for "redirect"
  bool stop = false;
};
BOOST_DESCRIBE_STRUCT(MailRule, (), (match, conds, action, arg, stop))

// The vacation auto-reply.
struct Vacation {
  bool enabled = false;
  std::string subject;
  std::string message;
  std::int64_t days = 0;
  std::string from;   // YYYY-MM-DD or empty
  std::string until;  // YYYY-MM-DD or empty
};
BOOST_DESCRIBE_STRUCT(Vacation, (), (enabled, subject, message, days, from, until))

// A mailbox record, kind "mailboxes".
struct Mailbox {
  std::string address;
  std::string local;
  std::string domain;
  std::string owner;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string maildir;
  std::string passHash;  // carried, never used here
  std::int64_t quotaMb = 0;
  std::optional<config::DateTime> created;
  std::optional<Vacation> vacation;
  std::vector<MailRule> rules;
  std::vector<std::string> blocked;
  std::vector<std::string> allowed;

  config::TomlTable extra;  // keys of the host suite this program does not know
};

// A forwarding record, kind "forwards".
struct Forward {
  std::string source;
  std::string local;
  std::string domain;
  std::string owner;
  std::vector<std::string> dests;
  bool keepLocal = false;
  std::optional<config::DateTime> created;

  config::TomlTable extra;
};

inline constexpr const char* kMailboxKind = "mailboxes";
inline constexpr const char* kForwardKind = "forwards";

// The record as TOML text: known keys in the host suite's order, then the
// carried unknown ones (the form the state store writes).
std::string encodeTOML(const Mailbox& m);
std::string encodeTOML(const Forward& f);

// Reads a record from TOML text over the values already in the record (an
// absent key leaves its field as it is; a key of another type is an error).
// `path` names the text in parse errors.
Result<void> decodeTOML(std::string_view text, std::string_view path, Mailbox& m);
Result<void> decodeTOML(std::string_view text, std::string_view path, Forward& f);

}  // namespace wm::model
