#pragma once
// Turns a compose request into the bytes of an RFC 5322 / MIME message.
//
// The writer is our own: the field set, order and capitalisation, the
// encodings and the part tree are fixed here, and the same bytes go to
// submission, the Sent folder, drafts and scheduled sends. Nothing here keeps
// state or touches the network.

#include "internal/base/error.hpp"
#include "internal/webmail/compose/addr.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// A header under construction. set() puts the field on top (replacing a field
// of the same name), so fields are written newest first.
class MimeHeader {
 public:
  void set(std::string_view name, std::string value);
  const std::string* get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Appends the folded fields (no blank line). All fields are checked first:
// on error (CR or LF in a value, an unbreakable line over 998 characters)
// nothing is appended.
Result<void> writeHeader(std::string& out, const MimeHeader& h);

// A multipart body written straight into a buffer. The boundary is fresh and
// random; it contains "=_", which neither quoted-printable nor base64 output
// can hold, so no part body can end a part early.
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string& out);

  const std::string& boundary() const { return boundary_; }
  // The Content-Type value of this multipart: mediaType (with its own
  // parameters) plus the boundary parameter.
  std::string contentType(std::string_view mediaType) const;
  // Starts a part with the given header. On error nothing is written.
  Result<void> createPart(const MimeHeader& h);
  // The buffer that receives the current part's body.
  std::string& body() { return out_; }
  // Writes the closing delimiter (once).
  void close();

 private:
  std::string& out_;
  std::string boundary_;
  bool first_ = true;
  bool closed_ = false;
};

// Top-level header without Content-Type and Mime-Version, fields set in the
// order Date, From, To, Cc, Subject, Message-Id, User-Agent, In-Reply-To,
// References, Disposition-Notification-To (so written in reverse).
MimeHeader buildMIMEHeader(std::string_view fromAddr, std::string_view fromName, const outgoing& o);

// The finished message. Fails only when the top-level header cannot be
// written or the top-level writer cannot be closed; nothing partial is
// returned then. Inner parts that cannot be written are left out.
Result<std::string> buildMIME(std::string_view fromAddr, std::string_view fromName, const outgoing& o);

// Body parts. Errors inside are not reported: the part is missing or short.
void writeAltParts(MultipartWriter& w, std::string_view text, std::string_view html);
void writeRelated(MultipartWriter& w, std::string_view text, std::string_view html,
                  const std::vector<inlineImg>& imgs);
void writeMixedBody(MultipartWriter& w, std::string_view text, std::string_view html,
                    const std::vector<inlineImg>& imgs, const std::vector<outAttach>& atts);
void writeAttachment(MultipartWriter& w, const outAttach& a);
// Closes the top-level writer and hands back the buffer it wrote into.
Result<std::string> closeAndBytes(MultipartWriter& w, std::string& buf);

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

// The file name as written inside the quotes of Content-Disposition:
// double quotes, CR and LF removed ("attachment" when nothing is left),
// backslashes escaped so that readers get the name back unchanged.
std::string mimeFilename(std::string_view name);

// RFC 5322 date of the given time in the local zone ("Mon, 02 Jan 2006
// 15:04:05 -0700"), C-locale names.
std::string formatDate(std::int64_t unixSeconds);

}  // namespace wm::compose
