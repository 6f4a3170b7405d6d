#pragma once
// Typed decoders over parsed responses: capabilities, response codes, LIST,
// STATUS, SEARCH and FETCH with ENVELOPE and BODYSTRUCTURE. Decoded values
// own their bytes (nothing points into the read buffer).

#include "internal/base/error.hpp"
#include "platform/imap/parser.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::imap {

// ---- capabilities and response codes ------------------------------------

// Capability names, upper-cased.
struct Capabilities {
  std::vector<std::string> items;
  bool has(std::string_view name) const;
  bool empty() const { return items.empty(); }
};
// From "* CAPABILITY ..." arguments or a "[CAPABILITY ...]" code's text.
Capabilities decodeCapabilities(Value args);
Capabilities decodeCapabilities(std::string_view codeArgs);

struct AppendUid {
  std::uint32_t uidValidity = 0;
  std::uint32_t uid = 0;  // first UID when several messages were appended
};
struct CopyUid {
  std::uint32_t uidValidity = 0;
  std::vector<std::uint32_t> source;
  std::vector<std::uint32_t> dest;
};
std::optional<std::uint32_t> codeNumber(const Response& r, std::string_view code);
std::optional<AppendUid> decodeAppendUid(const Response& r);
std::optional<CopyUid> decodeCopyUid(const Response& r);

// ---- LIST and STATUS ------------------------------------------------------

struct StatusData {
  std::string mailbox;  // UTF-8
  std::optional<std::uint32_t> messages, unseen, recent, uidNext, uidValidity;
  std::optional<std::uint64_t> highestModSeq;
};

struct ListEntry {
  // Standard attributes (IMAP4rev1, LIST-EXTENDED, SPECIAL-USE) are spelled
  // canonically ("\HasNoChildren", "\Sent") whatever case the server used;
  // others are kept as sent.
  std::vector<std::string> attributes;
  char delimiter = 0;   // 0 when the server reports none (NIL)
  std::string name;     // UTF-8 (modified UTF-7 decoded; the wire form when that fails)
  std::string wireName; // as sent
  std::optional<StatusData> status;  // LIST-STATUS
  bool hasAttribute(std::string_view a) const;
};

Result<ListEntry> decodeList(const Response& r);
Result<StatusData> decodeStatus(const Response& r);
// Canonical spelling of a mailbox attribute or system flag; others unchanged.
std::string canonicalAttribute(std::string_view a);

// ---- SEARCH -----------------------------------------------------------------

// Appends the numbers of a "* SEARCH" response (a trailing "(MODSEQ n)" is skipped).
Result<void> decodeSearch(const Response& r, std::vector<std::uint32_t>& out);

// ---- ENVELOPE and BODYSTRUCTURE -----------------------------------------------

enum class AddressKind : std::uint8_t { mailbox, groupStart, groupEnd };

struct Address {
  std::string name;     // display name, RFC 2047 decoded
  std::string mailbox;  // local part (group name for a group start)
  std::string host;
  AddressKind kind = AddressKind::mailbox;
  // "mailbox@host", or the mailbox alone when there is no host.
  std::string address() const;
};

struct Envelope {
  std::string date;       // raw Date header text
  std::string subject;    // RFC 2047 decoded
  std::vector<Address> from, sender, replyTo, to, cc, bcc;
  std::string inReplyTo;  // raw, angle brackets kept
  std::string messageId;  // raw, angle brackets kept
};

struct BodyPart {
  std::string type;     // lower-cased: "text", "multipart", ...
  std::string subtype;  // lower-cased
  std::vector<std::pair<std::string, std::string>> params;  // as sent
  std::string id, description, encoding;  // encoding as sent ("BASE64", "7bit")
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  std::string md5;
  std::string disposition;  // as sent; empty when none
  std::vector<std::pair<std::string, std::string>> dispositionParams;
  std::vector<std::string> language;
  std::string location;
  std::vector<BodyPart> parts;            // children of a multipart
  std::unique_ptr<Envelope> envelope;     // message/rfc822
  std::unique_ptr<BodyPart> message;      // message/rfc822 body
  // IMAP section number: "1", "2.1", ...; "" for the top multipart of a
  // message; a multipart inside message/rfc822 part N carries N.
  std::string partNumber;

  BodyPart() = default;
  BodyPart(BodyPart&&) = default;
  BodyPart& operator=(BodyPart&&) = default;

  bool isMultipart() const { return type == "multipart"; }
  // Parameter value by name without regard to case; empty when absent.
  std::string_view param(std::string_view name) const;
  std::string_view dispositionParam(std::string_view name) const;
};

Result<Envelope> decodeEnvelope(Value v);
// Decodes BODY or BODYSTRUCTURE and numbers the parts.
Result<BodyPart> decodeBodyStructure(Value v);

// ---- FETCH ----------------------------------------------------------------------

struct FetchedSection {
  std::string name;  // section text between the brackets, as sent ("1.1", "HEADER.FIELDS (...)", "")
  std::optional<std::uint32_t> origin;  // "<0>" of a partial fetch
  std::string data;
  bool nil = false;
};

struct FetchedMessage {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;  // system flags spelled canonically
  std::optional<Envelope> envelope;
  std::optional<std::int64_t> internalDate;  // Unix seconds
  std::optional<BodyPart> body;
  // Why `body` is absent although the server sent a BODYSTRUCTURE (too deep
  // or malformed); empty otherwise.
  std::string bodyError;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> modSeq;
  std::vector<FetchedSection> sections;

  // A section by name (case-insensitive), or null.
  const FetchedSection* section(std::string_view name) const;
};

// Fails on a malformed response or item, except BODY and BODYSTRUCTURE:
// one that cannot be read leaves `body` absent and says why in bodyError.
Result<FetchedMessage> decodeFetch(const Response& r);

// "17-Jul-1996 02:44:25 -0700" to Unix seconds.
std::optional<std::int64_t> parseInternalDate(std::string_view s);

}  // namespace wm::imap
