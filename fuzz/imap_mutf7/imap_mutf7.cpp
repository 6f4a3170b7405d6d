// Modified UTF-7 mailbox names: no crash; decode(encode(s)) == s for valid
// UTF-8; encode(decode(x)) == x whenever decoding accepts x (the decoder
// accepts only the canonical form).

#include "platform/imap/mutf7.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  if (auto enc = wm::imap::encodeMailboxName(s)) {
    for (unsigned char c : *enc) {
      if (c < 0x20 || c > 0x7e) std::abort();
    }
    auto back = wm::imap::decodeMailboxName(*enc);
    if (!back || *back != s) std::abort();
  }
  if (auto dec = wm::imap::decodeMailboxName(s)) {
    auto again = wm::imap::encodeMailboxName(*dec);
    if (!again || *again != s) std::abort();
  }
  return 0;
}
