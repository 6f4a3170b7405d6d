// Fuzzes sanitizeHTML. Properties checked on every input, in both image modes:
// - no crash (and no sanitizer report);
// - the output is a fixed point: sanitising it again gives the same text;
// - the output has no script element, no event-handler attribute and no
//   javascript: URL. Text is escaped on output, so every '<' starts a tag
//   and a tag runs to the next '>'.
// - with images blocked, no src attribute names an http(s) resource;
// - with images shown, a style attribute holds nothing that could load a
//   resource besides its proxy links and inline images: with those taken
//   out, blockRemoteCSS (the blocked-mode rule) keeps it unchanged.

#include "internal/webmail/read/safe_html.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace {

void fail(const char* what, const std::string& in, const std::string& out) {
  std::fprintf(stderr, "%s\ninput:  %s\noutput: %s\n", what, in.c_str(), out.c_str());
  std::abort();
}

const RE2& re(const char* pattern) {
  auto* r = new RE2(pattern);  // one per call site, kept for the process
  if (!r->ok()) std::abort();
  return *r;
}

// Attribute text as the browser reads it (the serialiser escapes only these).
std::string unescape(std::string_view v) {
  static const std::pair<std::string_view, char> refs[] = {
      {"&amp;", '&'}, {"&#34;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  for (size_t i = 0; i < v.size();) {
    bool done = false;
    for (const auto& [ref, c] : refs) {
      if (v.substr(i, ref.size()) == ref) {
        out += c;
        i += ref.size();
        done = true;
        break;
      }
    }
    if (!done) out += v[i++];
  }
  return out;
}

// Text escapes no '"', and a value may hold ' style="', so attributes are
// walked from the tag name on; an element has one style at most.
void checkShownStyles(const std::string& in, const std::string& out) {
  static const RE2& styleAttr = re(R"re(<[a-z0-9]+(?:\s+[^\s=>]+="[^"]*")*?\s+style="([^"]*)")re");
  static const RE2& shownURL =
      re(R"(url\((&#34;/api/image-proxy\?u=[A-Za-z0-9_-]*&#34;|&#34;data:[^&]*&#34;|data:[^)&]*)\))");
  re2::StringPiece rest(out);
  std::string value;
  while (RE2::FindAndConsume(&rest, styleAttr, &value)) {
    RE2::GlobalReplace(&value, shownURL, " ");
    std::string css = unescape(value);
    auto blocked = wm::webmail::blockRemoteCSS(css);
    if (!blocked || *blocked != css) fail("style loads something outside the proxy (images shown)", in, out);
  }
}

void check(const std::string& in, bool allowImages) {
  static const RE2& script = re(R"((?i)<\s*/?\s*script)");
  // Attribute values cannot hold '"' or '>' (escaped), so inside a tag an
  // attribute name follows the tag name or the closing quote of a value.
  static const RE2& handler = re(R"((?i)<[a-z0-9]+(\s+[^\s=>]+="[^"]*")*\s+on[^\s=>]*=)");
  static const RE2& jsURL =
      re(R"((?i)<[^>]*\s(href|src|cite|data-blocked-src|action|formaction|background)="\s*(javascript:|vbscript:|data:text))");
  static const RE2& remoteSrc = re(R"((?i)<[^>]*\ssrc\s*=\s*"\s*(https?:)?//)");

  std::string out = wm::webmail::sanitizeHTML(in, allowImages).html;
  if (RE2::PartialMatch(out, script)) fail("script in output", in, out);
  if (RE2::PartialMatch(out, handler)) fail("event handler in output", in, out);
  if (RE2::PartialMatch(out, jsURL)) fail("script URL in output", in, out);
  if (!allowImages && RE2::PartialMatch(out, remoteSrc)) fail("remote src with images blocked", in, out);
  if (allowImages) checkShownStyles(in, out);
  std::string again = wm::webmail::sanitizeHTML(out, allowImages).html;
  if (again != out) fail(allowImages ? "not idempotent (images allowed)" : "not idempotent", out, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  check(in, false);
  check(in, true);
  return 0;
}
