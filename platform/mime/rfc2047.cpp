/*
 * Decodes RFC 2047 header text through GMime, and returns plain ASCII text without "=?" at once,
 * without initializing the library.
 */
#include "platform/mime/rfc2047.hpp"

#include "platform/mime/init.hpp"

#include <gmime/gmime.h>

#include <memory>

namespace wm::mime {
namespace {

bool needsDecoding(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return s.find("=?") != std::string_view::npos;
}

struct GFree {
  void operator()(char* p) const { g_free(p); }
};

}  // namespace

std::string decodeHeaderText(std::string_view raw) {
  if (!needsDecoding(raw)) return std::string(raw);
  ensureInit();
  // The GMime call takes a C string, so the text is cut at the first NUL.
  std::string copy(raw.substr(0, raw.find('\0')));
  std::unique_ptr<char, GFree> out(g_mime_utils_header_decode_text(nullptr, copy.c_str()));
  // When GMime returns null, the NUL-cut copy is returned undecoded.
  if (!out) return copy;
  return std::string(out.get());
}

}  // namespace wm::mime
