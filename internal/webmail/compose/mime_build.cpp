#include "internal/webmail/compose/mime_build.hpp"

#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/mime/encode.hpp"

#include <re2/re2.h>

#include <ctime>

namespace wm::compose {
namespace {

constexpr std::string_view kUserAgent = "Kestrune Webmail 1.0";

// Subjects with a word this long are encoded, so that folding can keep every
// line within 998 columns.
constexpr size_t kMaxRawWord = 900;

bool hasLongWord(std::string_view s) {
  size_t run = 0;
  for (char c : s) {
    run = (c == ' ' || c == '\t') ? 0 : run + 1;
    if (run > kMaxRawWord) return true;
  }
  return false;
}

std::string subjectValue(std::string_view subject) {
  if (mime::isPrintableASCII(subject) && !hasLongWord(subject)) return std::string(subject);
  return mime::encodeWords(subject);
}

// Upper bound of the encoded size, so the buffer grows once.
size_t estimateSize(const outgoing& o, std::string_view text, std::string_view html,
                    const std::vector<inlineImg>& imgs) {
  size_t n = 4096 + (text.size() + html.size()) * 11 / 10;
  for (const auto& i : imgs) n += i.Data.size() / 57 * 78 + 512;
  for (const auto& a : o.Attachments) n += a.Data.size() / 76 * 78 + 512 + a.Filename.size();
  return n;
}

}  // namespace

// ---- body parts -------------------------------------------------------------------

namespace {

void writeTextPart(mime::MultipartWriter& w, std::string_view mediaType, std::string_view body) {
  mime::MimeHeader h;
  h.set("Content-Type", std::string(mediaType) + "; charset=utf-8");
  h.set("Content-Transfer-Encoding", "quoted-printable");
  if (!w.createPart(h)) return;
  mime::appendQuotedPrintable(w.body(), body);
}

void writeImagePart(mime::MultipartWriter& w, const inlineImg& img) {
  mime::MimeHeader h;
  h.set("Content-Type", img.MIME);
  h.set("Content-Id", "<" + img.CID + ">");
  h.set("Content-Disposition", "inline");
  h.set("Content-Transfer-Encoding", "base64");
  if (!w.createPart(h)) return;
  crypto::appendBase64Lines(w.body(), img.Data);
}

// Starts a nested multipart as the next part of w; false when its header
// cannot be written.
bool openNested(mime::MultipartWriter& w, mime::MultipartWriter& inner, std::string_view mediaType) {
  mime::MimeHeader h;
  h.set("Content-Type", inner.contentType(mediaType));
  return static_cast<bool>(w.createPart(h));
}

constexpr std::string_view kRelatedType = "multipart/related; type=\"multipart/alternative\"";

}  // namespace

void writeAltParts(mime::MultipartWriter& w, std::string_view text, std::string_view html) {
  if (!text.empty()) writeTextPart(w, "text/plain", text);
  if (!html.empty()) writeTextPart(w, "text/html", html);
}

void writeRelated(mime::MultipartWriter& w, std::string_view text, std::string_view html,
                  const std::vector<inlineImg>& imgs) {
  mime::MultipartWriter alt(w.body());
  if (openNested(w, alt, "multipart/alternative")) {
    writeAltParts(alt, text, html);
    alt.close();
  }
  for (const auto& img : imgs) writeImagePart(w, img);
}

Result<void> writeMixedBody(mime::MultipartWriter& w, std::string_view text, std::string_view html,
                            const std::vector<inlineImg>& imgs, const std::vector<outAttach>& atts) {
  if (imgs.empty()) {
    mime::MultipartWriter alt(w.body());
    if (openNested(w, alt, "multipart/alternative")) {
      writeAltParts(alt, text, html);
      alt.close();
    }
  } else {
    mime::MultipartWriter rel(w.body());
    if (openNested(w, rel, kRelatedType)) {
      writeRelated(rel, text, html, imgs);
      rel.close();
    }
  }
  for (const auto& a : atts) WM_TRY_VOID(writeAttachment(w, a));
  return {};
}

Result<void> writeAttachment(mime::MultipartWriter& w, const outAttach& a) {
  auto refused = [&](std::string_view why) {
    return makeError(errc::invalid_argument,
                     "the attachment \"" + a.Filename + "\" " + std::string(why));
  };
  auto data = crypto::base64DecodeLenient(a.Data, "\r\n");
  if (!data) return refused("is damaged (its data is not base64)");
  mime::MimeHeader h;
  h.set("Content-Type", a.MIME.empty() ? std::string("application/octet-stream") : a.MIME);
  h.set("Content-Disposition", "attachment; filename=\"" + mime::mimeFilename(a.Filename) + "\"");
  h.set("Content-Transfer-Encoding", "base64");
  if (!w.createPart(h)) return refused("has a type that cannot be written");
  crypto::appendBase64Lines(w.body(), *data);
  return {};
}

Result<std::string> closeAndBytes(mime::MultipartWriter& w, std::string& buf) {
  w.close();
  return std::move(buf);
}

// ---- message ------------------------------------------------------------------------

mime::MimeHeader buildMIMEHeader(std::string_view fromAddr, std::string_view fromName, const outgoing& o) {
  mime::MimeHeader h;
  h.set("Date", mime::formatDate(static_cast<std::int64_t>(std::time(nullptr))));
  h.set("From", mime::formatAddr(mime::Address{std::string(fromName), std::string(fromAddr)}));
  if (auto to = toAddrs(o.To); !to.empty()) h.set("To", mime::formatAddrList(to));
  if (auto cc = toAddrs(o.Cc); !cc.empty()) h.set("Cc", mime::formatAddrList(cc));
  h.set("Subject", subjectValue(o.Subject));
  h.set("Message-Id", mime::genMessageID(fromAddr));
  h.set("User-Agent", std::string(kUserAgent));
  if (!o.InReplyTo.empty()) h.set("In-Reply-To", o.InReplyTo);
  if (!o.References.empty()) h.set("References", o.References);
  if (o.ReadReceipt) h.set("Disposition-Notification-To", "<" + std::string(fromAddr) + ">");
  return h;
}

Result<std::string> buildMIME(std::string_view fromAddr, std::string_view fromName, const outgoing& o) {
  mime::MimeHeader h = buildMIMEHeader(fromAddr, fromName, o);

  ExtractedImages ex;
  if (!o.HTML.empty()) ex = extractInlineImages(o.HTML, fromAddr);
  const std::string_view html = ex.html;
  const std::vector<inlineImg>& imgs = ex.images;
  std::string derived;
  if (o.Text.empty() && !html.empty()) derived = htmlToText(html);
  const std::string_view text = o.Text.empty() ? std::string_view(derived) : std::string_view(o.Text);

  std::string_view mediaType;
  if (o.Attachments.empty()) {
    mediaType = imgs.empty() ? std::string_view("multipart/alternative") : kRelatedType;
  } else {
    mediaType = "multipart/mixed";
  }
  std::string buf;
  buf.reserve(estimateSize(o, text, html, imgs));
  mime::MultipartWriter w(buf);
  h.set("Content-Type", std::string(mediaType));
  h.set("Mime-Version", "1.0");
  h.set("Content-Type", w.contentType(mediaType));
  if (auto r = mime::writeHeader(buf, h); !r) return r.error();
  buf += "\r\n";

  if (!o.Attachments.empty()) {
    WM_TRY_VOID(writeMixedBody(w, text, html, imgs, o.Attachments));
  } else if (!imgs.empty()) {
    writeRelated(w, text, html, imgs);
  } else {
    writeAltParts(w, text, html);
  }
  return closeAndBytes(w, buf);
}

// ---- inline images ------------------------------------------------------------------

namespace {

bool isRESpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where a match of the inline-image pattern would have to start when its
// "data:" is the one ending at `colon`: walk back over the quote, white
// space, '=', white space and "src" (its 's' may also be U+017F, which the
// pattern's case folding accepts). npos when the text there does not fit.
size_t candidateStart(std::string_view html, size_t colon) {
  if (colon < 5 || !iequals(html.substr(colon - 4, 4), "data")) return std::string_view::npos;
  size_t k = colon - 5;
  if (html[k] != '"' && html[k] != '\'') return std::string_view::npos;
  while (k > 0 && isRESpace(html[k - 1])) --k;
  if (k == 0 || html[k - 1] != '=') return std::string_view::npos;
  --k;
  while (k > 0 && isRESpace(html[k - 1])) --k;
  if (k < 3 || !iequals(html.substr(k - 2, 2), "rc")) return std::string_view::npos;
  if (lowerASCII(html[k - 3]) == 's') return k - 3;
  if (k >= 4 && html.substr(k - 4, 2) == "\xC5\xBF") return k - 4;
  return std::string_view::npos;
}

}  // namespace

ExtractedImages extractInlineImages(std::string_view html, std::string_view fromAddr) {
  static const RE2 kDataImg(R"re((?i)src\s*=\s*["']data:(image/[a-z0-9.+\-]+);base64,([a-z0-9+/=\s]+)["'])re");
  ExtractedImages out;
  const std::string domain = mime::domainOf(fromAddr);
  const re2::StringPiece input(html.data(), html.size());
  // Every match holds exactly one "data:" (no later character of the
  // pattern can be a colon), so instead of an unanchored search over the
  // whole body each "data:" is checked for the start a match would need and
  // the pattern is run anchored there. Only the bounds of the match are
  // asked for, which keeps RE2 on its DFA; the groups are then read from the
  // match itself: the media type runs from after "data:" to the first ';'
  // and the data from after the first ',' to the closing quote.
  re2::StringPiece m;
  size_t pos = 0;  // end of what has been copied
  size_t scan = 0;
  while (scan < html.size()) {
    const size_t colon = html.find(':', scan);
    if (colon == std::string_view::npos) break;
    scan = colon + 1;
    const size_t start = candidateStart(html, colon);
    if (start == std::string_view::npos || start < pos) continue;
    if (!kDataImg.Match(input, start, html.size(), RE2::ANCHOR_START, &m, 1)) continue;
    const std::string_view match(m.data(), m.size());
    const size_t typeStart = colon + 1 - start;
    const size_t semi = match.find(';', typeStart);
    const size_t comma = match.find(',', semi);
    if (out.html.empty()) out.html.reserve(html.size());
    out.html.append(html.substr(pos, start - pos));
    auto data = crypto::base64DecodeLenient(match.substr(comma + 1, match.size() - comma - 2), " \t\r\n");
    if (data && !data->empty()) {
      inlineImg img;
      img.CID = random::hex(12) + "@" + domain;
      img.MIME = match.substr(typeStart, semi - typeStart);
      img.Data = std::move(*data);
      out.html += "src=\"cid:";
      out.html += img.CID;
      out.html += '"';
      out.images.push_back(std::move(img));
    } else {
      out.html += match;
    }
    pos = start + match.size();
    scan = pos;
  }
  out.html.append(html.substr(pos));
  return out;
}

}  // namespace wm::compose
