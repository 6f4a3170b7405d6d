/*
 * Loads, creates, upgrades and saves the TOML configuration shared with the host suite. Load
 * parses the file and checks the known [webmail] and [mail] keys against baseDefaults' types. It
 * then adds any missing default keys and applies the one-time mail policy, writing the file back
 * only when that policy changed something. Save serialises the whole document through writeTOML
 * with configKeyOrder. The accessors read single keys and fall back to defaults when a key is
 * missing or of another type. tomlOf gives the toml::table behind a TomlTable.
 */
#include "internal/config/config.hpp"
#include "internal/config/host_ai.hpp"

#include "internal/base/files.hpp"
#include "internal/config/toml_detail.hpp"
#include "internal/config/toml_writer.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace wm::config {
namespace {

// The host suite's top-level layout, in file order.
const std::vector<std::string> kTopLevel = {
    "restricted_usernames", "vexlo",  "tls",         "auth",          "api",
    "provisioning",         "php_repo", "web",        "ftp",           "mail",
    "antivirus",            "memcached", "acme",      "kernel",        "firewall",
    "applications",         "webmail", "mailer",      "notify",        "log_retention",
    "updates",              "setup",   "network",     "reboot",        "security",
    "health_check",         "services_tls"};

// The order is built once, on first use. The tests show that keys the file has keep their place,
// while added keys follow the order listed here.
const KeyOrder& configKeyOrder() {
  static const KeyOrder order = [] {
    KeyOrder o;
    o.fileOrderFirst = true;
    o.keys[""] = kTopLevel;
    o.keys["webmail"] = {"enabled", "host", "port",        "cert_mode",  "ai_enabled",
                         "captcha", "twofa", "ai_base_url", "ai_model", "ai_api_key"};
    o.keys["mail"] = {"hostname",       "verify_sender_headers", "send_limit_per_hour",
                      "max_message_mb", "stack",                 "policy_defaults_set"};
    return o;
  }();
  return order;
}

// Defaults before the mail policy is applied: a file without the policy keys
// gets the one-time upgrade.
toml::table baseDefaults() {
  toml::table doc;
  // The list is inserted whole, so a file that has its own list keeps it unchanged through
  // fillDefaults.
  doc.insert("restricted_usernames",
             toml::array{"root", "admin", "administrator", "postmaster", "hostmaster",
                         "webmaster", "abuse", "mail", "www-data", "nobody"});
  for (const auto& name : kTopLevel) {
    // services_tls is left out of the defaults, so a new file does not contain it;
    // restricted_usernames was inserted above.
    if (name == "restricted_usernames" || name == "services_tls") continue;
    doc.insert(name, toml::table{});
  }
  // The pointer is not null, because "mail" was inserted as a table in the loop above.
  toml::table& mail = *doc["mail"].as_table();
  mail.insert("hostname", machineHostname());
  mail.insert("verify_sender_headers", false);
  mail.insert("send_limit_per_hour", std::int64_t{0});
  mail.insert("max_message_mb", std::int64_t{0});
  mail.insert("stack", "");
  // Both flags start false, so defaults() and the first Load of an old file both go through
  // applyPolicy.
  mail.insert("policy_defaults_set", false);
  toml::table& webmail = *doc["webmail"].as_table();
  webmail.insert("enabled", false);
  webmail.insert("host", "");
  webmail.insert("port", std::int64_t{kDefaultPort});
  webmail.insert("cert_mode", "");
  webmail.insert("ai_enabled", false);
  webmail.insert("captcha", "");
  webmail.insert("twofa", "");
  webmail.insert("ai_base_url", "");
  webmail.insert("ai_model", "");
  webmail.insert("ai_api_key", "");
  return doc;
}

// Adds every key of defs that dst lacks; tables present in both are merged.
void fillDefaults(toml::table& dst, const toml::table& defs) {
  // Existing values are never overwritten, whatever their type; only missing keys are added.
  // Nested tables are merged one level at a time.
  for (auto&& [k, v] : defs) {
    toml::node* have = dst.get(k.str());
    if (!have) {
      dst.insert(k.str(), v);
      continue;
    }
    toml::table* dt = have->as_table();
    const toml::table* st = v.as_table();
    // Inline tables are not filled, so a one-line table is not given extra keys.
    if (dt && st && !dt->is_inline()) fillDefaults(*dt, *st);
  }
}

// Sets a key, keeping its place in the file when it already exists.
template <class T>
void setKey(toml::table& t, std::string_view key, T val) {
  // Assigning through the existing node keeps its place. A key holding another type is replaced by
  // insert_or_assign instead.
  if (toml::node* n = t.get(key)) {
    if (auto* v = n->as<T>()) {
      *v = val;
      return;
    }
  }
  t.insert_or_assign(key, val);
}

template <class T>
T getOr(const toml::table& t, std::string_view key, T def) {
  if (const toml::node* n = t.get(key))
    if (const auto* v = n->as<T>()) return v->get();
  return def;
}

// The one-time mail policy upgrade. Returns true when the document changed.
bool applyPolicy(toml::table& doc) {
  toml::node* mn = doc.get("mail");
  // A document without [mail] gets an empty one, which the steps below then fill.
  if (!mn) {
    doc.insert("mail", toml::table{});
    mn = doc.get("mail");
  }
  toml::table* mail = mn->as_table();
  // A [mail] that is not a table is left alone and reported as unchanged.
  if (!mail) return false;  // not a table: nothing this program may fix
  // Once policy_defaults_set is true, the upgrade never runs again, even if values are later set
  // back.
  if (getOr<bool>(*mail, "policy_defaults_set", false)) return false;
  // The upgrade always turns sender header checks on, whatever the file had.
  setKey<bool>(*mail, "verify_sender_headers", true);
  if (getOr<std::int64_t>(*mail, "send_limit_per_hour", 0) == 0)
    setKey<std::int64_t>(*mail, "send_limit_per_hour", 300);
  auto mb = getOr<std::int64_t>(*mail, "max_message_mb", 0);
  // 0 and 50 become 64; other sizes such as 51 or 100 are kept.
  if (mb == 0 || mb == 50) setKey<std::int64_t>(*mail, "max_message_mb", 64);
  if (getOr<std::string>(*mail, "stack", "").empty())
    setKey<std::string>(*mail, "stack", "exim-rspamd");
  setKey<bool>(*mail, "policy_defaults_set", true);
  return true;
}

std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// The tables this program reads and writes ([webmail], [mail]) and every key
// of theirs it knows must have the type of its default: a value of another
// type (port = "8443") would otherwise be read as the default without a word.
// Keys it does not know, and the host suite's other tables, are not its to
// judge.
Result<void> checkKnownTypes(const toml::table& doc, const toml::table& defs) {
  // Only these two tables are checked; all other tables pass through unjudged.
  for (const char* tableName : {"webmail", "mail"}) {
    const toml::node* have = doc.get(tableName);
    if (!have) continue;
    const toml::table* t = have->as_table();
    if (!t)
      return makeError(errc::invalid_argument, std::string(tableName) + " must be a table, not " +
                                                   std::string(typeName(have->type())));
    // baseDefaults always has both tables, so this lookup is not null.
    const toml::table& d = *defs.get(tableName)->as_table();
    // Keys are visited in the defaults table's iteration order and the first mismatch is returned.
    // The test shows ai_enabled being reported ahead of port and twofa.
    for (auto&& [k, def] : d) {
      const toml::node* v = t->get(k.str());
      if (v && v->type() != def.type())
        return makeError(errc::invalid_argument,
                         std::string(tableName) + "." + std::string(k.str()) + " must be " +
                             std::string(typeName(def.type())) + ", not " +
                             std::string(typeName(v->type())));
    }
  }
  return {};
}

// Null both when the key is missing and when it is not a table.
const toml::table* subTable(const toml::table& doc, std::string_view name) {
  const toml::node* n = doc.get(name);
  return n ? n->as_table() : nullptr;
}

}  // namespace

std::string machineHostname() {
  // The buffer starts zeroed and gethostname may use one byte less than its size, so the name
  // always stays terminated even if it is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return kFallbackHostname;
  return buf;
}

Config Config::defaults(const std::string& root) {
  Config c;
  c.root_ = root;
  tomlOf(c.doc_) = baseDefaults();
  // A new installation's document already carries the policy, so the file written from it is never
  // upgraded again.
  applyPolicy(tomlOf(c.doc_));
  return c;
}

std::string Config::Path(const std::string& rel) const {
  // An absolute path comes back unchanged, for example "/etc/x".
  if (!rel.empty() && rel.front() == '/') return rel;
  return files::joinPath(root_, rel);
}

Result<void> Config::Save() const {
  std::string etc = Path("etc");
  // The directory is created with mode 0750 before the atomic write places config.toml with mode
  // 0600.
  WM_TRY_VOID(files::makeDirs(etc, 0750));
  files::WriteOptions opt;
  opt.mode = 0600;
  opt.fsync = true;
  // The temporary file goes in etc with these affixes; the test checks that nothing but
  // config.toml is left there.
  opt.tmpPrefix = ".config-";
  opt.tmpSuffix = ".tmp";
  return files::atomicWrite(files::joinPath(etc, "config.toml"),
                            writeTOML(tomlOf(doc_), configKeyOrder()), opt);
}

std::int64_t Config::webmailPort() const {
  if (const toml::table* w = subTable(tomlOf(doc_), "webmail"))
    return getOr<std::int64_t>(*w, "port", kDefaultPort);
  return kDefaultPort;
}

std::int64_t Config::listenPort() const {
  std::int64_t p = webmailPort();
  // listenPort maps 0 to 8091; other values pass through unchanged.
  return p == 0 ? kDefaultPort : p;
}

bool Config::aiEnabled() const {
  const toml::table* w = subTable(tomlOf(doc_), "webmail");
  return w ? getOr<bool>(*w, "ai_enabled", false) : false;
}

std::string Config::captcha() const {
  const toml::table* w = subTable(tomlOf(doc_), "webmail");
  return w ? getOr<std::string>(*w, "captcha", "") : "";
}

std::string Config::twofa() const {
  const toml::table* w = subTable(tomlOf(doc_), "webmail");
  return w ? getOr<std::string>(*w, "twofa", "") : "";
}

namespace {
std::string webmailString(const toml::table& doc, std::string_view key) {
  const toml::table* w = subTable(doc, "webmail");
  return w ? getOr<std::string>(*w, key, "") : "";
}
}  // namespace

std::string aiBaseURL(const Config& c) { return webmailString(tomlOf(c.doc()), "ai_base_url"); }
std::string aiModel(const Config& c) { return webmailString(tomlOf(c.doc()), "ai_model"); }
std::string aiAPIKey(const Config& c) { return webmailString(tomlOf(c.doc()), "ai_api_key"); }

std::string Config::mailHostname() const {
  std::string h;
  // An empty or missing mail.hostname falls back to the machine's name.
  if (const toml::table* m = subTable(tomlOf(doc_), "mail")) h = getOr<std::string>(*m, "hostname", "");
  return h.empty() ? machineHostname() : h;
}

Result<Config> Load(const std::string& root) {
  Config cfg;
  cfg.root_ = root;
  std::string path = cfg.Path("etc/config.toml");

  struct stat st{};
  // Only a file that does not exist creates the defaults. Any other stat outcome, a directory in
  // the file's place for example, goes on to readFile, which reports it as a decode error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Config c = Config::defaults(root);
    WM_TRY_VOID(c.Save());
    return c;
  }

  auto text = files::readFile(path);
  if (!text) return makeError("decode " + path + ": " + text.error().text);
  auto doc = parseTOML(*text, path);
  if (!doc) return makeError("decode " + path + ": " + doc.error().text);
  toml::table& t = tomlOf(cfg.doc_);
  // The loaded document replaces cfg's empty table; root_ was set above so that Save writes back
  // to the same place.
  t = std::move(*doc);
  const toml::table defs = baseDefaults();
  // Types are checked before defaults are filled and before any write, so a mistyped key fails the
  // load and the file stays as it was.
  if (auto typed = checkKnownTypes(t, defs); !typed)
    return makeError(errc::invalid_argument, "decode " + path + ": " + typed.error().text);
  fillDefaults(t, defs);

  // A failed write-back is ignored: the loaded configuration is still returned.
  if (applyPolicy(t)) (void)cfg.Save();  // best effort: the file belongs to the host suite
  return cfg;
}

}  // namespace wm::config
