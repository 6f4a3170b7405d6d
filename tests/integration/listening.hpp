#pragma once
// The port a started vexlo-webmail listens on, read from its log. Tests start
// the binary with VEXLO_WEBMAIL_PORT=0: the kernel picks the port at bind time
// and the binary names it in "vexlo-webmail listening on 127.0.0.1:<port>",
// written only once the socket listens. No test picks a "free" port that a
// parallel test could take before the binary binds it.

#include <charconv>
#include <string_view>

namespace wm::testing {

inline constexpr const char* kPortEnv = "VEXLO_WEBMAIL_PORT";
inline constexpr std::string_view kListeningOn = "vexlo-webmail listening on 127.0.0.1:";

// The port of the first complete listening line at or after `from`; 0 when
// there is none yet.
inline int listeningPort(std::string_view log, std::size_t from = 0) {
  if (from > log.size()) return 0;
  std::size_t at = log.find(kListeningOn, from);
  if (at == std::string_view::npos) return 0;
  std::size_t digits = at + kListeningOn.size();
  std::size_t end = log.find('\n', digits);
  if (end == std::string_view::npos) return 0;
  int port = 0;
  auto [ptr, ec] = std::from_chars(log.data() + digits, log.data() + end, port);
  if (ec != std::errc() || ptr != log.data() + end || port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace wm::testing
