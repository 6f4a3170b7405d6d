#pragma once
// Safe HTML for the message view and for HTML that users store (signatures,
// templates): the allow-list policy of the reader, the rewriting of remote
// image sources and the neutralising of remote CSS while images are blocked.

#include <optional>
#include <string>
#include <string_view>

namespace wm::webmail {

struct SafeHTML {
  std::string html;
  bool hadRemoteImages = false;  // see hasRemoteImages
};

// Whether html names remote images: an <img> with a quoted http(s) source,
// or a style attribute with an http(s) url() (a background).
bool hasRemoteImages(std::string_view html);

// Reduces html to the reader's allow-list. Remote image sources become
// src="/api/image-proxy?u=<base64url of the URL>" when allowImages, and
// data-blocked-src="<URL>" otherwise. url()s in style attributes go through
// the proxy the same way when allowImages; otherwise the declarations holding
// them are removed. Nothing in the output
// makes a browser fetch a remote resource other than through the proxy. The
// result is a fixed point: sanitising it again with the same allowImages
// gives the same text.
SafeHTML sanitizeHTML(std::string_view html, bool allowImages);

// The URL rule for href, src and cite: the normalised URL, or nullopt when
// refused (relative, a scheme other than http, https, mailto, or a data URI
// that is not a base64 image of an allowed type).
std::optional<std::string> checkURL(std::string_view value);

// Removes from a style attribute every declaration that could load a remote
// resource (url(), image-set(), image(), src(), var() and the like, CSS
// escapes and case variants included); nullopt when nothing is left.
std::optional<std::string> blockRemoteCSS(std::string_view style);

// The same for a style attribute while images are shown: every url() of an
// http(s) URL becomes url("<image-proxy link>"), inline data images stay, and
// the declarations that could still load something else (another url(),
// image-set(), var() and the like) are removed; nullopt when nothing is left.
// Proxy links written by an earlier pass are taken back unchanged.
std::optional<std::string> proxyRemoteCSS(std::string_view style);

// The image-proxy link for a remote image URL.
std::string imageProxyLink(std::string_view url);

}  // namespace wm::webmail
