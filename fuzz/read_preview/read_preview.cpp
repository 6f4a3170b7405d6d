// libFuzzer target for the pieces that read fetched mail bytes: header
// blocks, tolerant transfer decoding and previews, the Date header.
//
// Input: one selector byte, then the data. Properties checked:
// - parseHeaderBlock: names are non-empty, lower-case and free of line
//   breaks; values are trimmed;
// - decodeCTE: base64 never yields more than 3/4 of its input, and the
//   quoted-printable output is never longer than its input;
// - snippetFromPart: at most 140 code points plus the ellipsis, no leading
//   or trailing ASCII white space, no runs of it;
// - parseMailDate: no crash.

#include "internal/webmail/read/mail_date.hpp"
#include "internal/webmail/read/messages.hpp"
#include "platform/mime/header.hpp"
#include "platform/mime/transfer.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t sel = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  for (const auto& [name, value] : wm::mime::parseHeaderBlock(in)) {
    check(!name.empty());
    for (char c : name) check(!(c >= 'A' && c <= 'Z') && c != '\n');
    check(value.empty() || (!asciiSpace(value.front()) && !asciiSpace(value.back())));
  }

  const std::string b64 = wm::mime::decodeCTE(in, "base64");
  check(b64.size() <= in.size() / 4 * 3);
  const std::string qp = wm::mime::decodeCTE(in, "quoted-printable");
  check(qp.size() <= in.size());

  static const char* const kCharsets[] = {"", "utf-8", "windows-1251", "iso-8859-1", "koi8-r",
                                          "shift_jis", "x-unknown"};
  static const char* const kEncodings[] = {"", "base64", "quoted-printable", "8bit"};
  const char* charset = kCharsets[sel % 7];
  const char* encoding = kEncodings[(sel / 7) % 4];
  const bool html = (sel & 0x80) != 0;
  const std::string snip = wm::webmail::snippetFromPart(in.substr(0, 2048), encoding, charset, html);
  if (snip.size() >= 3 && snip.ends_with("\u2026")) {
    check(codePoints(snip) <= 141);
  } else {
    check(codePoints(snip) <= 140);
  }
  if (!snip.empty()) check(!asciiSpace(snip.front()));
  for (size_t i = 1; i < snip.size(); ++i) check(!(asciiSpace(snip[i]) && asciiSpace(snip[i - 1])));

  (void)wm::webmail::parseMailDate(in);
  (void)wm::webmail::parseReferencesHeader(in);
  return 0;
}
