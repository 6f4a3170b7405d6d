#pragma once
// Reading a whole RFC 5322 message: the header fields the reader shows, the
// text bodies, the attachment parts and the images an HTML body refers to by
// Content-ID.
//
// Leaf parts are read depth first. A part is inline when its
// Content-Disposition is "inline", or when it is not "attachment" and its
// media type is text/*; every other leaf is an attachment part (an attached
// message/rfc822 is one leaf). Transfer encodings (7bit, 8bit, binary,
// base64, quoted-printable) are undone and text/* bodies that name a charset
// are converted to UTF-8.
//
// A text part whose charset cannot be converted is still read: its bytes are
// kept where they are valid UTF-8 and replaced by U+FFFD where not, and the
// parts after it are read as usual. A part whose transfer encoding is unknown
// ends the reading (what came before it is kept); on the message's own
// single part it fails the parse.

#include "internal/base/error.hpp"
#include "platform/mime/address.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::mime {

struct AttachmentInfo {
  std::string part;      // "att1", "att2", ... in reading order
  std::string filename;  // Content-Disposition filename, else Content-Type name; may be empty
  std::string mime;      // lower-cased media type without parameters
  std::int64_t size = 0; // decoded bytes
  std::string cid;       // Content-ID without <, > and surrounding spaces (not sent)
};
BOOST_DESCRIBE_STRUCT(AttachmentInfo, (), (part, filename, mime, size))

struct InlineData {
  std::string mime;
  std::string data;
  std::string filename;  // as leafFilename reads it; may be empty
};

struct ParsedMessage {
  // Address lists; absent when the header is missing or holds no address.
  std::optional<std::vector<Address>> from, to, cc, replyTo;
  std::string subject;                // encoded words decoded
  std::optional<std::int64_t> date;   // Unix seconds; absent when missing or unparsable
  std::string messageID;              // "<id>", or empty
  std::string references;             // as it stands
  std::string receiptTo;              // first Disposition-Notification-To address
  std::string html;                   // last inline text/html body
  std::string text;                   // first non-empty inline text/plain body
  std::vector<AttachmentInfo> attachments;  // without those the HTML shows by cid
  std::map<std::string, std::string> partData;    // part id -> decoded bytes, every attachment part
  std::map<std::string, InlineData> inlineCID;    // content id -> image
  std::size_t inlinedBytes = 0;  // bytes written into html for cid: references
};

// The bytes one message may write into its HTML for cid: references (data
// URIs, placeholders): twice its own size (each image once, and a few
// repeats), at most kMaxInlineBytes.
inline constexpr std::size_t kInlineSizeFactor = 2;
inline constexpr std::size_t kMaxInlineBytes = std::size_t{64} << 20;
std::size_t inlineBudget(std::size_t messageBytes);

// What an image reference over the budget becomes instead of its source
// (while the budget still holds it; past that the source is left out).
inline constexpr std::string_view kImageNotShown = "alt=\"[image too large to show, see the attachments]\"";

// Parses the message. Fails only when the header cannot be read or the
// message's own single part has an unknown transfer encoding. The HTML body
// is bounded first (html::boundHTML: size and nesting), then referenced cid:
// images become data: URIs within inlineBudget(raw.size()) (see
// resolveInlineImages), so the HTML never grows past the bound plus that
// budget however often an image is referenced.
Result<ParsedMessage> parseMessage(std::string_view raw);

// Replaces every src="cid:ID" of the HTML whose id is in inlineCID by a
// base64 data URI of the image (each image encoded once) while the bytes
// written (inlinedBytes) stay within `budget`; a reference past the budget
// becomes kImageNotShown while that still fits, and is left out after that.
// Drops from attachments every entry whose cid the HTML refers to (whether or
// not it could be inlined) unless a reference to it went over the budget; an
// inline image that went over the budget is added to attachments and
// partData (next "attN"), so it stays downloadable. partData keeps every
// attachment part. Done by parseMessage; exposed for tests.
void resolveInlineImages(ParsedMessage& m, std::size_t budget = kMaxInlineBytes);

// Content-ID trimmed of every leading and trailing '<', '>' and space.
std::string trimContentID(std::string_view id);

}  // namespace wm::mime
