#pragma once
// The message summary records of every list-shaped answer: addr,
// messageHeader, and threadMsg (a summary naming the folder of its copy),
// with their JSON forms.

#include "internal/base/json.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wm::webmail {

// A display name and an address. JSON: {"name", "addr"}.
struct addr {
  std::string Name;  // display name, encoded words decoded; may be empty
  std::string Addr;  // "mailbox@host", or the mailbox alone without a host
};

// One message in a list. JSON members in field order: uid, from, to, subject,
// date, seen, flagged, hasAttachments, snippet, messageId, inReplyTo,
// references, labels, category; empty from/to/labels are written as null.
struct messageHeader {
  std::uint32_t UID = 0;
  std::vector<addr> From;
  std::vector<addr> To;
  std::string Subject;
  std::int64_t Date = 0;        // Unix seconds; envelope date, else INTERNALDATE, else 0
  bool Seen = false;
  bool Flagged = false;
  bool HasAttachments = false;
  std::string Snippet;          // at most 140 code points plus "…"
  std::string MessageID;        // without angle brackets
  std::string InReplyTo;        // ids without angle brackets, joined by single spaces
  std::string References;       // ids with angle brackets, joined by single spaces
  std::vector<std::string> Labels;  // keywords beginning with "Lbl", in server order
  std::string Category;         // classifyCategory: "social", "forums", "promotions", "updates" or ""
};

// A summary plus the path of the folder holding this copy; JSON: the members
// of messageHeader followed by "folder".
struct threadMsg : messageHeader {
  std::string Folder;
};

inline threadMsg withFolder(messageHeader h, std::string folder) {
  threadMsg t;
  static_cast<messageHeader&>(t) = std::move(h);
  t.Folder = std::move(folder);
  return t;
}

}  // namespace wm::webmail

// JSON forms with the API's member names.
namespace wm::json {
template <> boost::json::value toJSON<webmail::addr>(const webmail::addr& v);
template <> boost::json::value toJSON<webmail::messageHeader>(const webmail::messageHeader& v);
template <> boost::json::value toJSON<webmail::threadMsg>(const webmail::threadMsg& v);
template <> Result<void> fromJSON<webmail::addr>(const boost::json::value& jv, webmail::addr& out);
template <> Result<void> fromJSON<webmail::messageHeader>(const boost::json::value& jv,
                                                          webmail::messageHeader& out);
template <> Result<void> fromJSON<webmail::threadMsg>(const boost::json::value& jv,
                                                      webmail::threadMsg& out);
}  // namespace wm::json
