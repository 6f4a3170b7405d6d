#include "platform/mime/charset.hpp"

#include "internal/base/text.hpp"
#include "platform/mime/init.hpp"

#include <gmime/gmime.h>

#include <cerrno>
#include <iconv.h>
#include <memory>

namespace wm::mime {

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
  // The whole input, NUL bytes included (a NUL is text like any other here).
  std::string out(bytes.size() * 2 + 16, '\0');
  std::size_t used = 0;
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  bool flushing = false;
  for (;;) {
    char* dst = out.data() + used;
    std::size_t dstLeft = out.size() - used;
    const std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &dst, &dstLeft)
                                   : iconv(cd, &in, &inLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // write what a stateful charset still holds
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (flushing) {
      break;
    } else if (errno == EILSEQ && inLeft > 0) {
      ++in;  // an invalid sequence: skip a byte and go on
      --inLeft;
    } else {
      flushing = true;  // EINVAL: an incomplete sequence at the end
    }
  }
  g_mime_iconv_close(cd);
  out.resize(used);
  if (out.empty()) return std::string(bytes);
  return out;
}

}  // namespace wm::mime
