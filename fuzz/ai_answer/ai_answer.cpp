// libFuzzer target for what an assistant provider answers: the answer text
// of both dialects and the error text of a failed answer, and the HTML of a
// message reduced to words for the provider.
//
// Properties checked:
// - an answer text has no white space at either end;
// - an error text starts with "AI provider error <status>" and carries at
//   most 300 bytes of the provider's message;
// - the words of HTML hold no "<" that starts a script or style element
//   (whatever the letter case), and collapsing white space is idempotent.

#include "internal/base/text.hpp"
#include "internal/webmail/ai/ai.hpp"
#include "internal/webmail/ai/assist.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using namespace wm::webmail::ai;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool messages : {false, true}) {
    if (auto a = answerText(messages, in)) check(wm::trim(*a).size() == a->size());
  }
  const int status = 400 + static_cast<int>(size % 200);
  const std::string err = providerErr(status, in);
  const std::string head = "AI provider error " + std::to_string(status);
  check(err.rfind(head, 0) == 0);
  check(err.size() <= head.size() + 2 + kMaxProviderMessage + 64);

  const std::string words = collapseSpace(stripHTML(in));
  check(collapseSpace(words) == words);
  const std::string lower = wm::lowerASCII(words);
  for (std::string_view tag : {"<script", "<style"}) {
    std::size_t at = lower.find(tag);
    while (at != std::string::npos) {
      const std::size_t after = at + tag.size();
      const char c = after < lower.size() ? lower[after] : ' ';
      // Only a longer tag name (e.g. "<scripts") may remain.
      check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
      at = lower.find(tag, at + 1);
    }
  }
  return 0;
}
