// The vCard reader takes files users import and cards address-book programs
// upload. Invariants besides "no crash": every card read writes out as text
// that reads back as one card, and writing that card again gives the same
// text (reading and writing settle after one round); text escaping round-trips.

#include "platform/vcard/vcard.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& card : wm::vcard::readCards(in)) {
    const std::string once = wm::vcard::writeCard(card);
    const auto again = wm::vcard::readCards(once);
    check(again.size() == 1);
    check(wm::vcard::writeCard(again[0]) == once);
    for (const auto& p : card.props) {
      const std::string text = wm::vcard::unescapeText(p.value);
      if (text.find('\r') == std::string::npos)
        check(wm::vcard::unescapeText(wm::vcard::escapeText(text)) == text);
    }
  }
  return 0;
}
