#pragma once
// Modified UTF-7 mailbox names (RFC 3501 section 5.1.3) to and from UTF-8.

#include "internal/base/error.hpp"

#include <string>
#include <string_view>

namespace wm::imap {

// UTF-8 to the wire form. Fails on invalid UTF-8 (overlong forms,
// surrogates, code points above U+10FFFF, cut sequences).
Result<std::string> encodeMailboxName(std::string_view utf8);

// Wire form to UTF-8. Strict: only the canonical encoding is accepted (no
// printable ASCII inside a shifted run, no non-zero padding bits, no adjacent
// shifted runs, no unpaired surrogates, no raw control or 8-bit bytes), so
// that encodeMailboxName(decodeMailboxName(x)) == x whenever decoding works.
Result<std::string> decodeMailboxName(std::string_view mutf7);

}  // namespace wm::imap
