/*
 * Writes timestamped log lines. logf and fatalf both format through emit. emit sizes the printf
 * output first, adds the local-time prefix and makes sure the line ends in a newline. Then, under
 * gMu, it hands the line to the test sink if one is set, or else writes and flushes it to stderr.
 */
#include "internal/base/log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace wm::log {
namespace {

std::mutex gMu;
std::function<void(std::string_view)> gSink;

void emit(const char* fmt, va_list ap) {
  va_list copy;
  // vsnprintf consumes a va_list, so the sizing pass uses a copy and ap stays usable for the real
  // write.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string body(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The +1 lets vsnprintf write its terminating zero into the slot std::string keeps past size().
  if (n > 0) std::vsnprintf(body.data(), body.size() + 1, fmt, ap);
  std::string line = timePrefix(static_cast<long long>(std::time(nullptr))) + body;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(gMu);
  if (gSink) {
    gSink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string timePrefix(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(fmt, ap);
  va_end(ap);
}

void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(fmt, ap);
  va_end(ap);
  std::exit(1);
}

void setSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(gMu);
  gSink = std::move(sink);
}

}  // namespace wm::log
