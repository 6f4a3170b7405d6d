#pragma once
// Public suffix list lookups (the list compiled into libpsl).

#include <string>
#include <string_view>

namespace wm::psl {

// The registrable domain of a lower-case host name: its public suffix plus
// one more label, what DMARC calls the organisational domain
// ("mail.paypal.co.uk" -> "paypal.co.uk"). The host itself when it has none:
// a public suffix ("co.uk"), a single label, an address. Internationalised
// labels may be given as punycode or UTF-8.
std::string organisationalDomain(std::string_view host);

}  // namespace wm::psl
