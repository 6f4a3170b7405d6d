#pragma once
// The mailbox owner's interface settings (settings.json) and /api/settings.
//
// The record is stored as the client sends it, repaired by clamp on every
// load and save; out-of-range values are never refused.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/mail/manager.hpp"
#include "platform/http/http.hpp"
#include "platform/http/mux.hpp"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wm::webmail {

struct Server;
class Session;

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr std::size_t kSettingsBodyLimit = 8192;
inline constexpr std::size_t kMaxSignatureBytes = 200000;

struct Settings {
  std::string previewPane = "right";      // "right", "bottom", "off"
  std::string density = "regular";        // "slim", "regular", "relaxed"
  std::string conversationOrder = "newest";  // "newest", "oldest"
  std::string markRead = "immediate";     // "immediate", "delay2", "delay5", "never"
  std::int64_t checkPeriod = 60;          // seconds, 0..3600
  bool showImages = false;                // remote images through the proxy without asking
  bool showSnippets = true;
  bool groupByDate = true;
  bool conversations = false;
  std::int64_t undoSend = 5;              // seconds, 0..30
  bool replyAbove = true;
  std::string readReceipts = "ask";       // "ask", "always", "never"
  std::string composeFont = "sans";       // "sans", "serif", "mono"
  std::int64_t composeSize = 14;          // pixels, 10..28
  std::string signature;                  // HTML, at most kMaxSignatureBytes
  bool signatureOn = false;
  std::string defaultSigNew;
  std::string defaultSigReply;
  std::string signaturePlacement = "above";  // "above", "below"
  std::int64_t listPageSize = 50;         // 10..200 (below 10 gives 50)
  bool categories = true;
  std::string inboxLayout = "categories";  // "categories", "splits", "simple"
  std::string language;                   // "", "en", "ru", "uk", "pl"
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (previewPane, density, conversationOrder, markRead, checkPeriod, showImages,
                       showSnippets, groupByDate, conversations, undoSend, replyAbove, readReceipts,
                       composeFont, composeSize, signature, signatureOn, defaultSigNew,
                       defaultSigReply, signaturePlacement, listPageSize, categories, inboxLayout,
                       language))

// Repairs every member to its allowed values (see the member comments).
void clamp(Settings& s);

// Decodes a settings file over the defaults: absent members and members of
// the wrong type keep their defaults; text that is not a JSON object leaves
// all defaults. Then the categories rule (categories off turns the
// "categories" layout into "simple") and clamp.
Settings settingsFromFile(std::string_view text);

// Decodes a request body: the body replaces the whole record, so absent
// members take the empty value of their type (clamp repairs them on save).
// Fails when the text is not a JSON object or a member has the wrong type.
Result<Settings> settingsFromBody(std::string_view text);

// The mailbox's settings; the defaults without a record or a readable file.
// The file is decoded again only when it changed (its inode, size or times):
// saveSettings and any other writer are seen on the next load.
Settings loadSettings(const mail::Manager& mail, std::string_view mailbox);

// Clamps a copy, sanitises a non-empty signature (remote images through the
// proxy) and writes settings.json. "not found" without a mailbox record.
Result<void> saveSettings(const mail::Manager& mail, std::string_view mailbox, Settings s);

// /api/settings: PUT replaces the record (8192-byte body, refused from other
// sites) and answers it as loaded back; any other method answers the
// current settings.
// Registers /api/settings.
void registerSettingsRoutes(http::Mux& m, Server& s);

awaitable<void> handleSettings(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);

}  // namespace wm::webmail
