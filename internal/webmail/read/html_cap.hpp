#pragma once
// The reader's sanitising of HTML from mail, within the bounds of
// platform/html/bound.hpp (size and nesting depth).

#include "internal/webmail/read/safe_html.hpp"

#include <cstddef>
#include <string_view>

namespace wm::webmail {

// sanitizeHTML of html::boundHTML(html); hadRemoteImages looks at the whole
// input. `inlinedBytes` raises the size bound by that much: the bytes of the
// data URIs a message's own images were written in as (mime::ParsedMessage),
// which are attribute values, not markup, so that an inlined photo does not
// cut the text after it.
SafeHTML sanitizeBoundedHTML(std::string_view html, bool allowImages, std::size_t inlinedBytes = 0);

}  // namespace wm::webmail
