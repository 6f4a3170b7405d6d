#pragma once
// The recipient lists of a compose request: entries as the client sent them,
// read as mailboxes for the header and as bare addresses for the SMTP
// envelope. Reading and writing one mailbox is platform/mime/address.hpp.

#include "platform/mime/address.hpp"

#include <string>
#include <vector>

namespace wm::compose {

// Entries trimmed of surrounding white space, empty ones dropped, order kept.
std::vector<std::string> nonEmpty(const std::vector<std::string>& list);

// nonEmpty, then mime::parseAddr on each entry (no de-duplication).
std::vector<mime::Address> toAddrs(const std::vector<std::string>& list);

// Bare addresses for the SMTP envelope: nonEmpty, mime::parseAddr, empty
// addresses dropped, duplicates (compared without regard to ASCII case)
// dropped keeping the first spelling and position.
std::vector<std::string> envelopeAddrs(const std::vector<std::string>& list);

}  // namespace wm::compose
