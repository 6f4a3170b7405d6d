/*
 * Converts the summary records to and from JSON. putHeader writes the shared header members in one
 * fixed order, so a threadMsg comes out as the header members followed by folder. getHeader reads
 * the same names back through member. Reading resets the target first, accepts null as an empty
 * record, and stops at the first member whose value cannot be converted.
 */
#include "internal/webmail/read/summary.hpp"

namespace wm::json {

namespace bj = boost::json;
using webmail::addr;
using webmail::messageHeader;
using webmail::threadMsg;

namespace {

// Empty lists of a summary are absent, written as null.
template <class T>
bj::value listOrNull(const std::vector<T>& v) {
  // Reading turns the null back into an empty list, as the summary test checks.
  if (v.empty()) return nullptr;
  return toJSON(v);
}

// Emplace order is the member order of the encoded text, which the summary test compares character
// for character.
void putHeader(bj::object& o, const messageHeader& h) {
  o.emplace("uid", h.UID);
  o.emplace("from", listOrNull(h.From));
  o.emplace("to", listOrNull(h.To));
  o.emplace("subject", h.Subject);
  o.emplace("date", h.Date);
  o.emplace("seen", h.Seen);
  o.emplace("flagged", h.Flagged);
  o.emplace("hasAttachments", h.HasAttachments);
  o.emplace("snippet", h.Snippet);
  o.emplace("messageId", h.MessageID);
  o.emplace("inReplyTo", h.InReplyTo);
  o.emplace("references", h.References);
  o.emplace("labels", listOrNull(h.Labels));
  o.emplace("category", h.Category);
}

template <class T>
Result<void> member(const bj::object& o, std::string_view name, T& out) {
  if (const bj::value* m = findMember(o, name)) {
    auto r = fromJSON(*m, out);
    if (!r) return r;
  }
  return {};
}

Result<void> getHeader(const bj::object& o, messageHeader& h) {
  WM_TRY_VOID(member(o, "uid", h.UID));
  WM_TRY_VOID(member(o, "from", h.From));
  WM_TRY_VOID(member(o, "to", h.To));
  WM_TRY_VOID(member(o, "subject", h.Subject));
  WM_TRY_VOID(member(o, "date", h.Date));
  WM_TRY_VOID(member(o, "seen", h.Seen));
  WM_TRY_VOID(member(o, "flagged", h.Flagged));
  WM_TRY_VOID(member(o, "hasAttachments", h.HasAttachments));
  WM_TRY_VOID(member(o, "snippet", h.Snippet));
  WM_TRY_VOID(member(o, "messageId", h.MessageID));
  WM_TRY_VOID(member(o, "inReplyTo", h.InReplyTo));
  WM_TRY_VOID(member(o, "references", h.References));
  WM_TRY_VOID(member(o, "labels", h.Labels));
  WM_TRY_VOID(member(o, "category", h.Category));
  return {};
}

}  // namespace

template <>
bj::value toJSON<addr>(const addr& v) {
  bj::object o;
  o.emplace("name", v.Name);
  o.emplace("addr", v.Addr);
  return o;
}

template <>
bj::value toJSON<messageHeader>(const messageHeader& v) {
  bj::object o;
  putHeader(o, v);
  return o;
}

template <>
bj::value toJSON<threadMsg>(const threadMsg& v) {
  bj::object o;
  putHeader(o, v);
  o.emplace("folder", v.Folder);
  return o;
}

template <>
Result<void> fromJSON<addr>(const bj::value& jv, addr& out) {
  // Resetting first means no field from an earlier value survives in out, even when null or an
  // error returns early.
  out = addr{};
  if (jv.is_null()) return {};
  if (!jv.is_object()) return makeError("wrong type for object");
  WM_TRY_VOID(member(jv.get_object(), "name", out.Name));
  WM_TRY_VOID(member(jv.get_object(), "addr", out.Addr));
  return {};
}

template <>
Result<void> fromJSON<messageHeader>(const bj::value& jv, messageHeader& out) {
  out = messageHeader{};
  if (jv.is_null()) return {};
  if (!jv.is_object()) return makeError("wrong type for object");
  return getHeader(jv.get_object(), out);
}

template <>
Result<void> fromJSON<threadMsg>(const bj::value& jv, threadMsg& out) {
  out = threadMsg{};
  if (jv.is_null()) return {};
  if (!jv.is_object()) return makeError("wrong type for object");
  WM_TRY_VOID(getHeader(jv.get_object(), out));
  // folder is read after all header members, and its error, if any, is the result.
  return member(jv.get_object(), "folder", out.Folder);
}

}  // namespace wm::json
