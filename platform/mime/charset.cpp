#include "platform/mime/charset.hpp"

#include "internal/base/text.hpp"
#include "platform/mime/init.hpp"

#include <gmime/gmime.h>

#include <memory>

namespace wm::mime {
namespace {

struct GFree {
  void operator()(char* p) const { g_free(p); }
};

}  // namespace

std::string toUTF8(std::string_view charset, std::string_view bytes) {
  std::string cs = lowerASCII(trim(charset));
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") {
    return std::string(bytes);
  }
  if (cs.find('\0') != std::string::npos) return std::string(bytes);
  ensureInit();
  const char* from = g_mime_charset_iconv_name(cs.c_str());
  if (!from) return std::string(bytes);
  iconv_t cd = g_mime_iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
  std::unique_ptr<char, GFree> out(g_mime_iconv_strndup(cd, bytes.data(), bytes.size()));
  g_mime_iconv_close(cd);
  if (!out || out.get()[0] == '\0') return std::string(bytes);
  return std::string(out.get());
}

}  // namespace wm::mime
