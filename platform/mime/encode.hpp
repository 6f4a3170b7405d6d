#pragma once
// Encoders for writing messages: quoted-printable text, RFC 2047 Q-encoded
// words and header-field folding (base64 in 76-column lines is
// crypto::appendBase64Lines). Pure functions on byte strings; nothing here
// allocates more than its output.

#include "internal/base/error.hpp"

#include <string>
#include <string_view>

namespace wm::mime {

// Appends `text` quoted-printable (RFC 2045): LF and CRLF become CRLF line
// breaks, lines at most 76 characters with "=" soft breaks, white space before
// a line end encoded, '=' and bytes outside printable ASCII as =XX.
void appendQuotedPrintable(std::string& out, std::string_view text);

// RFC 2047 Q-encoded UTF-8 words ("=?utf-8?q?...?="), several separated by
// single spaces when the text is long. Every word fits after the longest
// field name that carries one ("Subject: ") within 76 columns; a UTF-8
// sequence is never split between words. Only letters, digits and ! * + - /
// stay as they are, so the words are also valid inside an address phrase.
std::string encodeWords(std::string_view text);

// True when every byte is printable ASCII (space to tilde).
bool isPrintableASCII(std::string_view text);

// "Name: value" + CRLF, folded before white space (outside quoted strings,
// comments and angle brackets) so that lines stay within 76 columns where a
// break exists. Fails when the value holds CR or LF, or when a line would
// still be longer than 998 characters.
Result<std::string> foldField(std::string_view name, std::string_view value);

}  // namespace wm::mime
