#pragma once
// The check of a computed MAC, digest or code against the one received.

#include <string_view>

namespace wm::crypto {

// The computed value must exist (a MAC that could not be computed is empty,
// and "" equal to "" must never pass) and equal the received one, compared in
// time that depends only on the length.
bool macEqual(std::string_view computed, std::string_view received);

// Makes every HMAC fail (return empty) while on, as when the library fails:
// tests of the checks that use macEqual.
void failMACsForTest(bool on);

}  // namespace wm::crypto
