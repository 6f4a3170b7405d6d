/*
 * Turns a raw message into a ParsedMessage through GMime. parseMessage builds the object tree,
 * fillHeaders copies the addressing fields, subject, date and ids, and Reader walks the leaves
 * into text, HTML, attachments and inline images. The HTML is then bounded, and its cid: image
 * references become data URIs within a budget derived from the raw size. Attachments are named
 * att1, att2 and so on, and those names key partData.
 */
#include "platform/mime/message.hpp"

#include "internal/base/text.hpp"
#include "internal/base/json.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/mime/charset.hpp"
#include "platform/mime/init.hpp"
#include "platform/html/bound.hpp"

#include <gmime/gmime.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

namespace wm::mime {
namespace {

// Deleter for GPtr; it drops one GObject reference and ignores null.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

std::string str(const char* s) { return s ? std::string(s) : std::string(); }

// The transfer encodings this reader undoes; anything else is an error.
bool knownTransferEncoding(GMimeObject* obj) {
  // No header, or an empty one, counts as known.
  const char* cte = g_mime_object_get_header(obj, "Content-Transfer-Encoding");
  if (!cte) return true;
  std::string e = lowerASCII(trim(cte));
  return e.empty() || e == "7bit" || e == "8bit" || e == "binary" || e == "base64" ||
         e == "quoted-printable";
}

std::string transferEncodingError(GMimeObject* obj) {
  std::string e(trim(str(g_mime_object_get_header(obj, "Content-Transfer-Encoding"))));
  return "unknown transfer encoding \"" + json::validUTF8(e) + "\"";
}

std::string mediaType(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  std::unique_ptr<char, GFree> t(g_mime_content_type_get_mime_type(ct));
  if (!t) return "text/plain";
  return lowerASCII(t.get());
}

// Group members are read by recursion; groups nested more than four levels deep contribute
// nothing. Names and addresses are made valid UTF-8.
void appendAddresses(InternetAddressList* list, std::vector<Address>& out, int depth = 0) {
  if (!list || depth > 4) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      appendAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out, depth + 1);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      Address a;
      a.name = json::validUTF8(str(internet_address_get_name(ia)));
      a.address = json::validUTF8(str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia))));
      out.push_back(std::move(a));
    }
  }
}

// Nothing both when the header is absent and when it yields no mailbox, so an empty or unreadable
// field looks missing.
std::optional<std::vector<Address>> addressHeader(GMimeMessage* msg, const char* name,
                                                  InternetAddressList* list) {
  if (!g_mime_object_get_header(GMIME_OBJECT(msg), name)) return std::nullopt;
  std::vector<Address> out;
  appendAddresses(list, out);
  if (out.empty()) return std::nullopt;
  return out;
}

void fillHeaders(GMimeMessage* msg, ParsedMessage& m) {
  m.from = addressHeader(msg, "From", g_mime_message_get_from(msg));
  m.to = addressHeader(msg, "To", g_mime_message_get_to(msg));
  m.cc = addressHeader(msg, "Cc", g_mime_message_get_cc(msg));
  m.replyTo = addressHeader(msg, "Reply-To", g_mime_message_get_reply_to(msg));
  m.subject = json::validUTF8(str(g_mime_message_get_subject(msg)));
  if (GDateTime* d = g_mime_message_get_date(msg)) m.date = g_date_time_to_unix(d);
  // Brackets and spaces are stripped and one pair is put back, so " <<a@b>> " is stored as
  // "<a@b>".
  std::string id = trimContentID(str(g_mime_message_get_message_id(msg)));
  if (!id.empty()) m.messageID = "<" + id + ">";
  m.references = std::string(trim(str(g_mime_object_get_header(GMIME_OBJECT(msg), "References"))));
  // Only the first mailbox's address is kept; the parsed list is released when it leaves scope.
  if (const char* dnt = g_mime_object_get_header(GMIME_OBJECT(msg), "Disposition-Notification-To")) {
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, dnt));
    std::vector<Address> addrs;
    appendAddresses(list.get(), addrs);
    if (!addrs.empty()) m.receiptTo = addrs.front().address;
  }
}

std::string streamBytes(GMimeStream* s) {
  GByteArray* ba = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
  if (!ba || ba->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(ba->data), ba->len);
}

// The decoded content of a leaf: the body without its transfer encoding, or
// an attached message as a whole.
std::string leafBytes(GMimeObject* obj) {
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
  } else if (GMIME_IS_PART(obj)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (content) g_mime_data_wrapper_write_to_stream(content, out.get());
  }
  return streamBytes(out.get());
}

std::string leafFilename(GMimeObject* obj) {
  if (GMIME_IS_PART(obj)) return json::validUTF8(str(g_mime_part_get_filename(GMIME_PART(obj))));
  const char* f = g_mime_object_get_content_disposition_parameter(obj, "filename");
  if (!f) f = g_mime_object_get_content_type_parameter(obj, "name");
  return json::validUTF8(str(f));
}

// Holds the message being filled; counter numbers attachments in walk order.
struct Reader {
  ParsedMessage& m;
  int counter = 0;

  // One leaf (applyMessagePart). False when reading must stop here.
  bool apply(GMimeObject* obj) {
    // An unknown transfer encoding ends the walk; parts read before it are kept.
    if (!knownTransferEncoding(obj)) return false;
    std::string type = mediaType(obj);
    const char* disp = g_mime_object_get_disposition(obj);
    std::string d = lowerASCII(trim(str(disp)));
    bool isText = type.starts_with("text/");
    // Example: text/calendar without a Content-Disposition is inline, but it is neither HTML,
    // plain text nor an image, so it is dropped without a trace.
    bool inlinePart = d == "inline" || (d != "attachment" && isText);
    std::string cid = trimContentID(str(g_mime_object_get_content_id(obj)));
    if (inlinePart) {
      if (type == "text/html" || type == "text/plain") {
        // The first plain-text part wins, while each HTML part replaces the one before it.
        if (type == "text/plain" && !m.text.empty()) return true;
        std::string body = textBody(obj);
        if (type == "text/html") {
          m.html = std::move(body);
        } else {
          m.text = std::move(body);
        }
      } else if (type.starts_with("image/") && !cid.empty()) {
        m.inlineCID[cid] = InlineData{type, leafBytes(obj), leafFilename(obj)};
      }
      return true;
    }
    ++counter;
    AttachmentInfo a;
    a.part = "att" + std::to_string(counter);
    a.filename = leafFilename(obj);
    a.mime = type;
    std::string body = leafBytes(obj);
    a.size = static_cast<std::int64_t>(body.size());
    a.cid = cid;
    // An attached image with a content id is also recorded for cid: references. InlineData gets a
    // copy, and partData then takes the body itself.
    if (!cid.empty() && type.starts_with("image/")) m.inlineCID[cid] = InlineData{type, body, a.filename};
    m.partData[a.part] = std::move(body);
    m.attachments.push_back(std::move(a));
    return true;
  }

  // The body of an inline text part as UTF-8: converted from its charset when
  // one is named, and made valid UTF-8 in every case (an unknown charset
  // keeps the valid bytes and replaces the rest).
  static std::string textBody(GMimeObject* obj) {
    std::string bytes = leafBytes(obj);
    const char* cs = g_mime_object_get_content_type_parameter(obj, "charset");
    // An absent or empty charset skips conversion; validUTF8 still runs.
    if (cs && *cs) bytes = toUTF8(cs, bytes);
    return json::validUTF8(bytes);
  }

  // Depth-first over the leaves (explicit stack: nesting depth is the
  // sender's choice). Stops at the first part that cannot be read.
  void walk(GMimeObject* root) {
    std::vector<GMimeObject*> stack{root};
    while (!stack.empty()) {
      GMimeObject* obj = stack.back();
      stack.pop_back();
      if (GMIME_IS_MULTIPART(obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        // Children are pushed in reverse so they are popped in document order. A message part is
        // not a multipart, so an attached message stays one leaf.
        for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i)
          stack.push_back(g_mime_multipart_get_part(mp, i));
        continue;
      }
      if (!apply(obj)) return;
    }
  }
};

const RE2& cidPattern() {
  // Matches src case-insensitively, with optional blanks around '=' and either quote; group 1 is
  // the id up to the next quote.
  static const RE2 re(R"re((?i)src\s*=\s*["']cid:([^"']+)["'])re");
  return re;
}

}  // namespace

std::string trimContentID(std::string_view id) {
  // Any mix of '<', '>' and spaces is stripped from both ends only; those inside stay.
  auto junk = [](char c) { return c == '<' || c == '>' || c == ' '; };
  while (!id.empty() && junk(id.front())) id.remove_prefix(1);
  while (!id.empty() && junk(id.back())) id.remove_suffix(1);
  return std::string(id);
}

std::size_t inlineBudget(std::size_t messageBytes) {
  // Compares against kMaxInlineBytes / kInlineSizeFactor instead of multiplying first, so the
  // product cannot overflow. Larger messages get the cap.
  if (messageBytes > kMaxInlineBytes / kInlineSizeFactor) return kMaxInlineBytes;
  return messageBytes * kInlineSizeFactor;
}

void resolveInlineImages(ParsedMessage& m, std::size_t budget) {
  if (m.html.empty() || m.inlineCID.empty()) return;
  const RE2& re = cidPattern();
  std::set<std::string> referenced;
  std::set<std::string> overBudget;
  // An image referenced twice is encoded once but counted against the budget at each use.
  std::map<std::string, std::string> uris;  // content id -> data URI, encoded once
  std::string out;
  re2::StringPiece input(m.html);
  re2::StringPiece match[2];
  size_t pos = 0;
  bool changed = false;
  while (pos <= m.html.size() &&
         re.Match(input, pos, m.html.size(), RE2::UNANCHORED, match, 2)) {
    size_t start = static_cast<size_t>(match[0].data() - m.html.data());
    size_t end = start + match[0].size();
    std::string id = trimContentID(std::string_view(match[1].data(), match[1].size()));
    if (!id.empty()) referenced.insert(id);
    out.append(m.html, pos, start - pos);
    auto it = m.inlineCID.find(id);
    if (it != m.inlineCID.end()) {
      // Length of the data URI before encoding: "data:" (5), the type, ";base64," (8) and four
      // characters per started three bytes. A 10-byte image/png gives 5 + 9 + 8 + 16 = 38.
      const std::size_t size = 5 + it->second.mime.size() + 8 + (it->second.data.size() + 2) / 3 * 4;
      // Checked before encoding, so an image over budget is never base64-encoded. The count added
      // afterwards is the URI's real length.
      if (m.inlinedBytes + size <= budget) {
        auto [u, fresh] = uris.try_emplace(id);
        if (fresh) {
          u->second = "data:" + it->second.mime + ";base64," + crypto::base64Encode(it->second.data);
        }
        out += "src=\"";
        out += u->second;
        out += '"';
        m.inlinedBytes += u->second.size();
      } else {
        // The whole src="cid:..." match is replaced: by kImageNotShown when that still fits,
        // otherwise by nothing.
        if (m.inlinedBytes + kImageNotShown.size() <= budget) {
          out += kImageNotShown;
          m.inlinedBytes += kImageNotShown.size();
        }
        overBudget.insert(id);
      }
      changed = true;
    } else {
      // An id with no inline data keeps its original text.
      out.append(m.html, start, end - start);
    }
    // Advances at least one byte even if a match were empty.
    pos = end > start ? end : end + 1;
  }
  if (pos < m.html.size()) out.append(m.html, pos, std::string::npos);
  if (changed) m.html = std::move(out);
  // Drops each attachment whose content id the HTML referenced and that was not over budget; its
  // partData entry remains.
  std::erase_if(m.attachments, [&](const AttachmentInfo& a) {
    return !a.cid.empty() && referenced.count(a.cid) > 0 && overBudget.count(a.cid) == 0;
  });
  // Inline images that could not be shown become attachments of their own.
  for (const auto& id : overBudget) {
    const bool listed = std::any_of(m.attachments.begin(), m.attachments.end(),
                                    [&](const AttachmentInfo& a) { return a.cid == id; });
    if (listed) continue;
    const InlineData& img = m.inlineCID.at(id);
    AttachmentInfo a;
    // After the walk, partData holds att1 to attN, so the names continue at att(N+1). Each
    // addition raises the size for the next name.
    a.part = "att" + std::to_string(m.partData.size() + 1);
    a.filename = img.filename;
    a.mime = img.mime;
    a.size = static_cast<std::int64_t>(img.data.size());
    a.cid = id;
    m.partData[a.part] = img.data;
    m.attachments.push_back(std::move(a));
  }
}

Result<ParsedMessage> parseMessage(std::string_view raw) {
  ensureInit();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) return makeError("malformed message: no header found");
  GMimeObject* body = g_mime_message_get_mime_part(msg.get());
  // Only a single-part body fails on an unknown encoding; inside a multipart the walk just stops
  // there.
  if (body && !GMIME_IS_MULTIPART(body) && !knownTransferEncoding(body))
    return makeError(transferEncodingError(body));

  ParsedMessage m;
  fillHeaders(msg.get(), m);
  if (body) {
    Reader reader{m};
    reader.walk(body);
  }
  // HTML is bounded before images are resolved, so the data URIs added afterwards do not pass
  // through boundHTML. The budget grows with the raw message size.
  if (!m.html.empty()) m.html = html::boundHTML(m.html);
  resolveInlineImages(m, inlineBudget(raw.size()));
  return m;
}

}  // namespace wm::mime
