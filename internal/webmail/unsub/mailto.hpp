#pragma once
// The unsubscribe e-mail of a List-Unsubscribe mailto target (RFC 6068):
// the target read into one plain recipient address and a clean subject, and
// the message built from them.

#include "internal/base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace wm::webmail {

inline constexpr const char* kUnsubBadAddress = "Invalid unsubscribe address.";
inline constexpr std::size_t kMaxSubjectBytes = 200;

struct UnsubMail {
  std::string address;  // one addr-spec, ASCII, no white space
  std::string subject;  // UTF-8, no control characters, at most kMaxSubjectBytes
};

// Reads a mailto target (what follows "mailto:"): the address before the
// first "?", percent-decoded and trimmed, must be exactly one plain addr-spec
// (dot-atom local part without "%" or "!", a host name of letters, digits and
// hyphens); anything else fails with kUnsubBadAddress. The subject is the
// first "subject" field of the query (name without regard to case),
// percent-decoded ("+" stays "+"); "unsubscribe" when there is none, when it
// is empty after cleaning or not UTF-8, or when the query does not decode.
Result<UnsubMail> parseUnsubMailto(std::string_view target);

// The message: From the mailbox, To the address, the subject (encoded words
// when not printable ASCII), a plain-text body; CRLF line ends.
Result<std::string> buildUnsubMail(std::string_view mailbox, const UnsubMail& m);

}  // namespace wm::webmail
