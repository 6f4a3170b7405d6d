#pragma once
// RFC 5322 mailboxes: reading one mailbox as a person or a client typed it,
// writing mailboxes into header fields, and Message-IDs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::mime {

// One mailbox: display name (decoded UTF-8, may be empty) and address
// (local@domain; the local part alone without a domain).
struct Address {
  std::string name;
  std::string address;

  bool operator==(const Address&) const = default;
};

// The text after the last '@'; "localhost" when there is no '@' or nothing
// follows it.
std::string domainOf(std::string_view address);

// "<" + 32 lowercase hex digits from the secure source + "@" + domainOf(address) + ">".
std::string genMessageID(std::string_view address);

// Trims the text and parses it as one RFC 5322 mailbox (a bare addr-spec, or
// a display name followed by an address in angle brackets; comments allowed;
// encoded words in the name decoded). When that fails the name is empty and
// the address is the trimmed text itself. A quoted local part comes back
// without its quotes ("a b"@x gives a b@x); formatAddr quotes it again.
Address parseAddr(std::string_view text);

// The parse of parseAddr without the fallback: nothing when the trimmed text
// is not one mailbox (or not valid UTF-8).
std::optional<Address> parseMailbox(std::string_view text);

// RFC 5322 form of one mailbox for a header field: "<addr>" without a name; a
// printable-ASCII name as a phrase, quoted when it is not plain atoms; any
// other name as RFC 2047 Q-encoded UTF-8 words. The local part is quoted when
// it is not a dot-atom; text that is no valid addr-spec is written as one
// quoted string so that it cannot add structure to the field.
std::string formatAddr(const Address& a);

// Entries of formatAddr joined by ", ".
std::string formatAddrList(const std::vector<Address>& list);

}  // namespace wm::mime
