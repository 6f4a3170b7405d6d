#pragma once
// How far the sender of a received message can be trusted: the local mail
// server's own SPF, DKIM and DMARC results (from the Authentication-Results
// header it added, never one the sender wrote) plus look-alike domains,
// brand names in the display name and a Reply-To that leads elsewhere.
//
// "Same organisation" means the same registrable domain under the public
// suffix list (what DMARC calls the organisational domain): mail.paypal.co.uk
// and paypal.co.uk are one organisation, evil.co.uk and paypal.co.uk are not.

#include "platform/mime/message.hpp"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

struct SecurityInfo {
  std::string verdict;  // "verified", "caution", "unknown" or "spoof"
  std::string spf;      // lower-cased results of the trusted header; empty when absent
  std::string dkim;
  std::string dmarc;
  std::string signedBy;  // signing domain of another organisation than the From domain
  std::vector<std::string> reasons;
  std::vector<std::string> flags;  // "punycode", "homoglyph", "brand", "replyto-mismatch",
                                   // then "auth-pass" or "spoof"

  bool hasSecFlag(std::string_view flag) const;
};
BOOST_DESCRIBE_STRUCT(SecurityInfo, (), (verdict, spf, dkim, dmarc, signedBy, reasons, flags))

using AddressList = std::optional<std::vector<mime::Address>>;

// The verdict for a message: its raw bytes, its From and Reply-To lists, and
// the host name under which the local mail server writes its
// Authentication-Results headers.
SecurityInfo analyzeSecurity(std::string_view raw, const AddressList& from, const AddressList& replyTo,
                             std::string_view mailHost);

// ---- pieces, shared and exposed for tests ---------------------------------------

// The first Authentication-Results value whose authserv-id is the host (or
// the host followed by a space and more); nullopt when none.
std::optional<std::string> trustedAuthResults(std::string_view raw, std::string_view host);

// Both non-empty and of the same organisation (psl::organisationalDomain).
bool sameOrg(std::string_view a, std::string_view b);

}  // namespace wm::webmail
