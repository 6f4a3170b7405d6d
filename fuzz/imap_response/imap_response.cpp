// IMAP response parser: no crash, no hang, and the same responses (or the
// same error) whether the input arrives whole or split at a point chosen by
// the input itself. Every parsed response also goes through the typed
// decoders.

#include "platform/imap/decode.hpp"
#include "platform/imap/parser.hpp"
#include "platform/imap/test_dump.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void decodeAll(const std::string& input) {
  wm::imap::Limits limits;
  limits.maxTextBytes = 1 << 16;
  limits.maxLiteralBytes = 1 << 16;
  limits.maxResponseBytes = 1 << 17;
  limits.maxNodes = 1 << 14;
  wm::imap::ResponseParser parser(limits);
  std::string buf = input;
  std::size_t start = 0;
  while (start < buf.size()) {
    wm::imap::Response r;
    std::size_t used = 0;
    auto res = parser.parse(std::span<char>(buf.data() + start, buf.size() - start), r, used);
    if (res != wm::imap::ResponseParser::Result::done) return;
    start += used;
    (void)wm::imap::decodeFetch(r);
    (void)wm::imap::decodeList(r);
    (void)wm::imap::decodeStatus(r);
    std::vector<std::uint32_t> uids;
    (void)wm::imap::decodeSearch(r, uids);
    (void)wm::imap::decodeAppendUid(r);
    (void)wm::imap::decodeCopyUid(r);
    (void)wm::imap::decodeCapabilities(r.args);
    for (wm::imap::Value v : r.args) {
      (void)wm::imap::decodeBodyStructure(v);
      (void)wm::imap::decodeEnvelope(v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  wm::imap::Limits limits;
  limits.maxTextBytes = 1 << 16;
  limits.maxLiteralBytes = 1 << 16;
  limits.maxResponseBytes = 1 << 17;
  limits.maxNodes = 1 << 14;
  const std::string whole = wm::imap::testing::feed(input, {}, limits);
  const std::string split = wm::imap::testing::feed(input, {cut}, limits);
  if (whole != split) std::abort();
  decodeAll(input);
  return 0;
}
