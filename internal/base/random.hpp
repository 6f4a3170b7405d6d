#pragma once
// The system's cryptographically secure random source.

#include <cstddef>
#include <string>

namespace wm::random {

// Fills buf with secure random bytes; false when the source fails.
bool fill(void* buf, size_t n);
std::string bytes(size_t n);          // n raw bytes (aborts the process if the source fails)
std::string hex(size_t nBytes);       // 2*nBytes lowercase hexadecimal digits
std::string digits(size_t n);         // n decimal digits

}  // namespace wm::random
