/*
 * Loads or creates the VAPID key pair, validates and edits a mailbox's push subscriptions, and
 * builds the notification payload, with no network access. loadVAPID falls back from readVAPID to
 * a freshly generated pair. checkSub decodes keys through decodeB64Url, so padded and unpadded
 * base64url both pass. Callers read push.json with parseSubs, edit the list with upsertSub or
 * removeSub, and write it back with encodeSubs.
 */
#include "internal/webmail/push/store.hpp"

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace wm::webmail {
namespace {

struct VapidFile {
  std::string publicKey;
  std::string privateKey;
};

// The padded decoder is used only when the text ends in '=', so a key sent either way decodes to
// the same bytes.
Result<std::string> decodeB64Url(std::string_view s) {
  if (!s.empty() && s.back() == '=') return crypto::base64UrlDecodePadded(s);
  return crypto::base64UrlDecode(s);
}

// The stored pair, when it is usable.
std::optional<webpush::KeyPair> readVAPID(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto jv = boost::json::parse(*text, ec);
  if (ec || !jv.is_object()) return std::nullopt;
  const auto& o = jv.as_object();
  auto pub = o.if_contains("public");
  auto priv = o.if_contains("private");
  if (!pub || !priv || !pub->is_string() || !priv->is_string()) return std::nullopt;
  auto p = crypto::base64UrlDecode(pub->as_string());
  auto d = crypto::base64UrlDecode(priv->as_string());
  if (!p || !d) return std::nullopt;
  // Deriving the public key rejects a private key that publicKeyOf cannot use, such as 31 bytes or
  // a zero scalar. It also rejects a stored public key that belongs to another pair.
  auto derived = webpush::publicKeyOf(*d);
  if (!derived || *derived != *p) return std::nullopt;
  return webpush::KeyPair{std::move(*d), std::move(*p)};
}

}  // namespace

Result<webpush::KeyPair> loadVAPID(const std::string& path) {
  if (auto kp = readVAPID(path)) return *kp;
  if (files::exists(path)) log::logf("push: %s is unusable; a new key pair replaces it", path.c_str());
  WM_TRY(webpush::KeyPair kp, webpush::generateKeyPair());
  boost::json::object o;
  o["public"] = crypto::base64UrlEncode(kp.publicKey);
  o["private"] = crypto::base64UrlEncode(kp.privateKey);
  files::WriteOptions opt;
  opt.mode = 0600;
  opt.fsync = true;
  // makeDirs and atomicWrite share one result, so the write is tried only once the directory
  // exists, and either failure reaches the same log line.
  auto written = files::makeDirs(files::dirName(path), 0700);
  if (written) written = files::atomicWrite(path, json::prettyJSON(o) + "\n", opt);
  if (!written)
    log::logf("push: cannot keep the key pair in %s (%s); it is lost at restart", path.c_str(),
              written.error().text.c_str());
  return kp;
}

Result<void> checkSub(const PushSub& sub) {
  const std::string& e = sub.endpoint;
  if (e.empty() || e.size() > kMaxEndpoint) return makeError(errc::invalid_argument, "bad push endpoint");
  auto u = boost::urls::parse_absolute_uri(e);
  if (!u || lowerASCII(u->scheme()) != "https" || u->encoded_host().empty() || u->has_userinfo())
    return makeError(errc::invalid_argument, "push endpoints must be https URLs");
  auto p = decodeB64Url(sub.keys.p256dh);
  if (!p || !webpush::validPublicKey(*p)) return makeError(errc::invalid_argument, "bad push key");
  auto a = decodeB64Url(sub.keys.auth);
  if (!a || a->size() != webpush::kAuthSecretSize) return makeError(errc::invalid_argument, "bad push auth secret");
  return {};
}

std::vector<PushSub> parseSubs(std::string_view text) {
  std::vector<PushSub> out;
  boost::system::error_code ec;
  auto jv = boost::json::parse(text, ec);
  if (ec || !jv.is_array()) return out;
  for (const auto& e : jv.as_array()) {
    PushSub s;
    // checkSub is not applied here: only elements that fail to decode as a PushSub or have an
    // empty endpoint are skipped, and the rest keep their order.
    if (json::fromJSON(e, s) && !s.endpoint.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string encodeSubs(const std::vector<PushSub>& subs) { return json::prettyJSON(json::toJSON(subs)) + "\n"; }

Result<void> upsertSub(std::vector<PushSub>& subs, PushSub sub) {
  bool replaced = false;
  // Every entry with this endpoint is overwritten first, then all but the first are erased, so
  // duplicates collapse into one entry at the earliest position.
  for (auto& s : subs)
    if (s.endpoint == sub.endpoint) {
      s = sub;
      replaced = true;
    }
  if (replaced) {
    // One entry per endpoint.
    auto first = std::find_if(subs.begin(), subs.end(), [&](const PushSub& s) { return s.endpoint == sub.endpoint; });
    subs.erase(std::remove_if(std::next(first), subs.end(),
                              [&](const PushSub& s) { return s.endpoint == sub.endpoint; }),
               subs.end());
    return {};
  }
  // The limit applies only to appending: at 20 entries a known endpoint is still replaced, while a
  // new one is a conflict.
  if (subs.size() >= kMaxSubsPerMailbox)
    return makeError(errc::conflict, "Too many devices receive notifications for this mailbox.");
  subs.push_back(std::move(sub));
  return {};
}

std::size_t removeSub(std::vector<PushSub>& subs, std::string_view endpoint) {
  subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const PushSub& s) { return s.endpoint == endpoint; }),
             subs.end());
  return subs.size();
}

Result<std::string> vapidAudience(std::string_view endpoint) {
  auto u = boost::urls::parse_absolute_uri(endpoint);
  if (!u || u->encoded_host().empty()) return makeError(errc::invalid_argument, "bad push endpoint");
  std::string scheme = lowerASCII(u->scheme());
  std::string out = scheme + "://" + lowerASCII(u->encoded_host());
  if (u->has_port()) {
    std::string port(u->port());
    bool isDefault = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    if (!port.empty() && !isDefault) out += ":" + port;
  }
  return out;
}

std::string cutUTF8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t n = maxBytes;
  // Back off continuation bytes, then the lead byte whose sequence they end.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // Example: "a€" (bytes a, E2, 82, AC) cut to 3 looks at index 3 (AC), steps back over 82 to the
  // lead E2 at index 1 and returns "a". When text[maxBytes] is ASCII or a lead byte, the cut stays
  // at maxBytes.
  return std::string(text.substr(0, n));
}

std::string pushPayload(std::string_view title, std::string_view body) {
  boost::json::object o;
  // Body goes in before title, and the encoded object keeps that order; 4,000 "€" each give a
  // 999-byte body and a 198-byte title.
  o["body"] = json::validUTF8(cutUTF8(body, kMaxBody));
  o["title"] = json::validUTF8(cutUTF8(title, kMaxTitle));
  return json::encodeJSON(o);
}

}  // namespace wm::webmail
