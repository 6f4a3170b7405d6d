// Fuzzes sanitizeHTML. Properties checked on every input, in both image modes:
// - no crash (and no sanitizer report);
// - the output is a fixed point: sanitising it again gives the same text;
// - the output has no script element, no event-handler attribute and no
//   javascript: URL. Text is escaped on output, so every '<' starts a tag
//   and a tag runs to the next '>'.
// - with images blocked, no src attribute names an http(s) resource.

#include "internal/webmail/read/safe_html.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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
