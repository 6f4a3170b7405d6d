#pragma once
// The reader's sanitising of HTML from mail, within the bounds of
// platform/html/bound.hpp (size and nesting depth).

#include "internal/webmail/read/safe_html.hpp"

#include <string_view>

namespace wm::webmail {

// sanitizeHTML of html::boundHTML(html); hadRemoteImages looks at the whole input.
SafeHTML sanitizeBoundedHTML(std::string_view html, bool allowImages);

}  // namespace wm::webmail
