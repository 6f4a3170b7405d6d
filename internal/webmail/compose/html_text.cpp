// htmlToText: the plain-text alternative derived from an HTML body.

#include "internal/webmail/compose/mime_build.hpp"

#include "internal/base/utf8.hpp"
#include "platform/html/charref.hpp"

namespace wm::compose {

std::string htmlToText(std::string_view html) {
  // First every exact "<br>" becomes a line feed, then every tag goes; the
  // order matters for text such as "<a <br> b>".
  std::string breaks;
  breaks.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    const size_t br = html.find("<br>", i);
    if (br == std::string_view::npos) {
      breaks.append(html.substr(i));
      break;
    }
    breaks.append(html.substr(i, br - i));
    breaks += '\n';
    i = br + 4;
  }
  std::string stripped;
  stripped.reserve(breaks.size());
  for (size_t i = 0; i < breaks.size();) {
    const size_t lt = breaks.find('<', i);
    const size_t gt = lt == std::string::npos ? lt : breaks.find('>', lt);
    if (gt == std::string::npos) {
      stripped.append(breaks, i);  // a '<' without a later '>' is text
      break;
    }
    stripped.append(breaks, i, lt - i);
    i = gt + 1;
  }
  return std::string(trimUnicodeSpace(wm::html::decodeEntities(stripped)));
}

}  // namespace wm::compose
