// Fuzzes parseMessage. Properties checked on every input:
// - no crash (and no sanitizer report);
// - attachment part ids run att1, att2, ... in order over partData, every
//   listed attachment downloads, and its size is the size of its bytes;
// - the texts shown to the user are valid UTF-8;
// - parsing is deterministic.

#include "platform/mime/message.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = wm::mime::parseMessage(raw);
  if (!parsed) return 0;
  const auto& m = *parsed;

  size_t n = 0;
  for (const auto& [id, bytes] : m.partData) {
    (void)bytes;
    ++n;
    if (id.rfind("att", 0) != 0) fail("part id prefix");
  }
  for (size_t i = 1; i <= n; ++i)
    if (!m.partData.count("att" + std::to_string(i))) fail("part ids not consecutive");
  size_t last = 0;
  for (const auto& a : m.attachments) {
    auto it = m.partData.find(a.part);
    if (it == m.partData.end()) fail("listed attachment without data");
    if (static_cast<size_t>(a.size) != it->second.size()) fail("attachment size");
    size_t ordinal = std::stoul(a.part.substr(3));
    if (ordinal <= last) fail("attachments out of order");
    last = ordinal;
    if (!validUTF8(a.filename)) fail("filename not UTF-8");
  }
  if (!validUTF8(m.html) || !validUTF8(m.text) || !validUTF8(m.subject)) fail("text not UTF-8");
  for (const auto* list : {&m.from, &m.to, &m.cc, &m.replyTo}) {
    if (!*list) continue;
    if ((*list)->empty()) fail("present but empty address list");
    for (const auto& a : **list)
      if (!validUTF8(a.name) || !validUTF8(a.address)) fail("address not UTF-8");
  }

  auto again = wm::mime::parseMessage(raw);
  if (!again || again->html != m.html || again->text != m.text || again->partData != m.partData)
    fail("not deterministic");
  return 0;
}
