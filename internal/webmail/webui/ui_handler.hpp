#pragma once
// The embedded web client: its file tree, compiled into the program at build
// time (see embed_tree.cmake), and the handler that serves it at every path
// no other route claims.

#include "internal/base/error.hpp"
#include "internal/webmail/webui/embedded.hpp"
#include "platform/http/http.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

// Whether an Accept-Encoding value accepts gzip: "gzip" (or, when gzip is
// not named, "*") listed with a weight above zero.
bool acceptsGzip(std::string_view acceptEncoding);

// Content type for a file name by its extension; empty when unknown.
std::string_view contentTypeByExtension(std::string_view name);
// Content type guessed from the first bytes of a file.
std::string_view sniffContentType(std::string_view data);

// The "sha256-<base64>" sources of the inline scripts (those without a src)
// of an HTML page, in page order.
std::vector<std::string> inlineScriptHashes(std::string_view page);
// The Content-Security-Policy of the app's pages for the given start page.
std::string pagePolicy(std::string_view page);

// The "/" route: the start page at the root and at every path that names no
// file, the files themselves with conditional and range requests (a file
// with a "<name>.gz" copy in the tree is sent as that copy, with
// Content-Encoding gzip, to a client that accepts gzip), redirects
// of /index.html and of directory paths. App pages carry the policy of
// pagePolicy and X-Frame-Options DENY. Fails when the tree has no
// index.html: the program must not start without its start page. The files
// must outlive the handler.
Result<http::Handler> uiHandler(std::span<const EmbeddedFile> files);

}  // namespace wm::webmail
