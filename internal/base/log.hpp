#pragma once
// The one process-wide logger: standard error, every line prefixed with the
// local time as "YYYY/MM/DD HH:MM:SS ". Secrets never reach it.

#include <functional>
#include <string>
#include <string_view>

namespace wm::log {

// printf-style line; a newline is added when missing.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs the line and ends the process with status 1.
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Local-time prefix for a Unix time ("2026/03/01 09:05:07 ").
std::string timePrefix(long long unixSeconds);

// Tests may capture lines instead of writing to stderr; pass {} to restore.
void setSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace wm::log
