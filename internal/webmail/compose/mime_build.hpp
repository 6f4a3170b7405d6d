#pragma once
// Turns a compose request into the bytes of an RFC 5322 / MIME message.
//
// The field set, order and capitalisation, the encodings and the part tree
// are fixed here (the encoders and the multipart writer are platform/mime's),
// and the same bytes go to submission, the Sent folder, drafts and scheduled
// sends. Nothing here keeps state or touches the network.

#include "internal/base/error.hpp"
#include "internal/webmail/compose/addr.hpp"
#include "platform/mime/writer.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wm::compose {

// One attachment of a compose request (JSON members filename, mime, data).
struct outAttach {
  std::string Filename;  // file name shown to the recipient
  std::string MIME;      // media type; empty means application/octet-stream
  std::string Data;      // standard base64 with padding; CR and LF ignored
};
BOOST_DESCRIBE_STRUCT(outAttach, (), (Filename, MIME, Data))

// The compose request as the client sends it (member names matched without
// regard to case).
struct outgoing {
  std::string From;  // only for choosing the identity; never read here
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;  // envelope only, never written into the message
  std::string Subject;
  std::string HTML;
  std::string Text;
  std::string InReplyTo;   // written as given
  std::string References;  // written as given
  bool ReadReceipt = false;
  std::vector<outAttach> Attachments;
  std::uint32_t DraftUID = 0;  // used by the send route, not here
};
BOOST_DESCRIBE_STRUCT(outgoing, (),
                      (From, To, Cc, Bcc, Subject, HTML, Text, InReplyTo, References,
                       ReadReceipt, Attachments, DraftUID))

// An image lifted out of the HTML.
struct inlineImg {
  std::string CID;   // Content-ID without angle brackets
  std::string MIME;  // media type as written in the data: URL
  std::string Data;  // decoded bytes
};

// Top-level header without Content-Type and Mime-Version, fields set in the
// order Date, From, To, Cc, Subject, Message-Id, User-Agent, In-Reply-To,
// References, Disposition-Notification-To (so written in reverse).
mime::MimeHeader buildMIMEHeader(std::string_view fromAddr, std::string_view fromName, const outgoing& o);

// The finished message. Fails when the top-level header cannot be written,
// the top-level writer cannot be closed, or an attachment cannot be written
// whole (data that is not base64, a type with CR/LF or an over-long word:
// errc::invalid_argument naming the attachment); nothing partial is returned
// then. Other inner parts that cannot be written are left out.
Result<std::string> buildMIME(std::string_view fromAddr, std::string_view fromName, const outgoing& o);

// Body parts. Errors inside the text and image parts are not reported: the
// part is missing or short. An attachment is written whole or refused with
// errc::invalid_argument naming it (never silently left out).
void writeAltParts(mime::MultipartWriter& w, std::string_view text, std::string_view html);
void writeRelated(mime::MultipartWriter& w, std::string_view text, std::string_view html,
                  const std::vector<inlineImg>& imgs);
Result<void> writeMixedBody(mime::MultipartWriter& w, std::string_view text, std::string_view html,
                            const std::vector<inlineImg>& imgs, const std::vector<outAttach>& atts);
Result<void> writeAttachment(mime::MultipartWriter& w, const outAttach& a);
// Closes the top-level writer and hands back the buffer it wrote into.
Result<std::string> closeAndBytes(mime::MultipartWriter& w, std::string& buf);

struct ExtractedImages {
  std::string html;
  std::vector<inlineImg> images;
};
// Lifts pasted data:image/...;base64 sources out of the HTML: each decodable
// one gets a fresh Content-ID "<24 hex>@domainOf(fromAddr)" and its src
// becomes "cid:..."; undecodable ones stay as written.
ExtractedImages extractInlineImages(std::string_view html, std::string_view fromAddr);

// Plain text of an HTML body: exact "<br>" to LF, tags removed, character
// references decoded, white space trimmed at both ends.
std::string htmlToText(std::string_view html);

}  // namespace wm::compose
