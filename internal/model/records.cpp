/*
 * Converts Mailbox and Forward records to and from TOML tables. Decoding runs one typed reader per
 * known key, then copies every top-level key outside the kind's key list into extra. Encoding
 * inserts the known fields and adds extra keys that do not clash with them. It then hands the
 * table, with a static per-kind key order, to the TOML writer. One key list per kind drives both
 * the unknown-key split and the written order, so a field's key has to be in its list to count as
 * known.
 */
#include "internal/model/records.hpp"

#include "internal/config/toml_detail.hpp"
#include "internal/config/toml_writer.hpp"

#include <set>

namespace wm::model {
namespace {

// Produces text such as: key "uid": expected integer.
Error wrongType(std::string_view key, const char* want) {
  return makeError("key \"" + std::string(key) + "\": expected " + want);
}

// Typed readers: an absent key leaves the field as it is; a key of another
// type is an error, as the host suite's own decoder would report it.
Result<void> readString(const toml::table& t, std::string_view key, std::string& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  const auto* v = n->as_string();
  if (!v) return wrongType(key, "string");
  out = v->get();
  return {};
}

Result<void> readInt(const toml::table& t, std::string_view key, std::int64_t& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  const auto* v = n->as_integer();
  // Only a TOML integer is accepted; a float or a quoted number such as uid = "1000" is an error,
  // not a conversion.
  if (!v) return wrongType(key, "integer");
  out = v->get();
  return {};
}

Result<void> readBool(const toml::table& t, std::string_view key, bool& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  const auto* v = n->as_boolean();
  if (!v) return wrongType(key, "boolean");
  out = v->get();
  return {};
}

Result<void> readDateTime(const toml::table& t, std::string_view key,
                          std::optional<config::DateTime>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  const auto* v = n->as_date_time();
  if (!v) return wrongType(key, "date-time");
  // Converted to the project's DateTime, which keeps the nanoseconds and offset that are needed to
  // write the same text back.
  out = config::fromToml(v->get());
  return {};
}

Result<void> readStrings(const toml::table& t, std::string_view key, std::vector<std::string>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  const auto* a = n->as_array();
  if (!a) return wrongType(key, "array of strings");
  // A present array replaces the old contents instead of appending. If a later element is not a
  // string, the call returns with out holding only the elements before it.
  out.clear();
  for (const toml::node& e : *a) {
    const auto* s = e.as_string();
    if (!s) return wrongType(key, "array of strings");
    out.push_back(s->get());
  }
  return {};
}

// Each element of an array of tables through fn(table, element).
template <class T, class Fn>
Result<void> readTables(const toml::table& t, std::string_view key, std::vector<T>& out, Fn fn) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  const auto* a = n->as_array();
  if (!a) return wrongType(key, "array of tables");
  out.clear();
  for (const toml::node& e : *a) {
    const auto* et = e.as_table();
    if (!et) return wrongType(key, "array of tables");
    // Each element starts from a default T, so a key missing from one table inherits nothing from
    // the previous element or from the old list.
    T item{};
    // The first element error ends the read. The old list is already cleared, so out keeps only
    // the elements decoded before it.
    WM_TRY_VOID(fn(*et, item));
    out.push_back(std::move(item));
  }
  return {};
}

toml::array stringArray(const std::vector<std::string>& v) {
  toml::array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Keys of t that are not in known, for carrying through.
toml::table unknownKeys(const toml::table& t, const std::vector<std::string>& known) {
  // The set holds views into known's strings, which outlive this call; key matching is exact and
  // case-sensitive.
  std::set<std::string_view> k(known.begin(), known.end());
  toml::table out;
  // Only top-level keys are examined; keys inside vacation or rule tables that no reader uses are
  // not collected here.
  for (auto&& [key, val] : t)
    if (!k.count(key.str())) out.insert(key, val);
  return out;
}

void appendExtra(toml::table& t, const config::TomlTable& extra) {
  // A carried key never replaces a field inserted by toTOML, so when extra repeats a known key the
  // struct's value wins.
  for (auto&& [key, val] : config::tomlOf(extra))
    if (!t.contains(key.str())) t.insert(key, val);
}

// The order of each list is its write order, and membership decides which keys count as known.
const std::vector<std::string> kMailboxKeys = {
    "address", "local",   "domain",   "owner",   "uid",   "gid",     "maildir",
    "pass_hash", "quota_mb", "created", "vacation", "rules", "blocked", "allowed"};
const std::vector<std::string> kForwardKeys = {"source", "local",      "domain", "owner",
                                               "dests",  "keep_local", "created"};
const std::vector<std::string> kVacationKeys = {"enabled", "subject", "message",
                                                "days",    "from",    "until"};
const std::vector<std::string> kRuleKeys = {"match", "conds", "action", "arg", "stop"};
const std::vector<std::string> kCondKeys = {"field", "op", "value"};

Result<void> condFromTOML(const toml::table& t, MailCond& c) {
  WM_TRY_VOID(readString(t, "field", c.field));
  WM_TRY_VOID(readString(t, "op", c.op));
  WM_TRY_VOID(readString(t, "value", c.value));
  return {};
}

Result<void> ruleFromTOML(const toml::table& t, MailRule& r) {
  WM_TRY_VOID(readString(t, "match", r.match));
  WM_TRY_VOID(readTables(t, "conds", r.conds, condFromTOML));
  WM_TRY_VOID(readString(t, "action", r.action));
  WM_TRY_VOID(readString(t, "arg", r.arg));
  WM_TRY_VOID(readBool(t, "stop", r.stop));
  return {};
}

Result<void> vacationFromTOML(const toml::table& t, Vacation& v) {
  WM_TRY_VOID(readBool(t, "enabled", v.enabled));
  WM_TRY_VOID(readString(t, "subject", v.subject));
  WM_TRY_VOID(readString(t, "message", v.message));
  WM_TRY_VOID(readInt(t, "days", v.days));
  WM_TRY_VOID(readString(t, "from", v.from));
  WM_TRY_VOID(readString(t, "until", v.until));
  return {};
}

toml::table condToTOML(const MailCond& c) {
  return toml::table{{"field", c.field}, {"op", c.op}, {"value", c.value}};
}

toml::table ruleToTOML(const MailRule& r) {
  toml::array conds;
  // conds is always present, so a rule without conditions is written as conds = [] rather than
  // losing the key.
  for (const auto& c : r.conds) conds.push_back(condToTOML(c));
  return toml::table{{"match", r.match},
                     {"conds", std::move(conds)},
                     {"action", r.action},
                     {"arg", r.arg},
                     {"stop", r.stop}};
}

toml::table vacationToTOML(const Vacation& v) {
  return toml::table{{"enabled", v.enabled}, {"subject", v.subject}, {"message", v.message},
                     {"days", v.days},       {"from", v.from},       {"until", v.until}};
}

// Scalars are always written, even when empty or zero. created, vacation and the three lists are
// written only when set or non-empty.
toml::table toTOML(const Mailbox& m) {
  toml::table t;
  t.insert("address", m.address);
  t.insert("local", m.local);
  t.insert("domain", m.domain);
  t.insert("owner", m.owner);
  t.insert("uid", m.uid);
  t.insert("gid", m.gid);
  t.insert("maildir", m.maildir);
  t.insert("pass_hash", m.passHash);
  t.insert("quota_mb", m.quotaMb);
  if (m.created) t.insert("created", config::toToml(*m.created));
  if (m.vacation) t.insert("vacation", vacationToTOML(*m.vacation));
  if (!m.rules.empty()) {
    toml::array rules;
    for (const auto& r : m.rules) rules.push_back(ruleToTOML(r));
    t.insert("rules", std::move(rules));
  }
  if (!m.blocked.empty()) t.insert("blocked", stringArray(m.blocked));
  if (!m.allowed.empty()) t.insert("allowed", stringArray(m.allowed));
  appendExtra(t, m.extra);
  return t;
}

// Reads over the values already in m. The first failing key returns at once, so earlier fields
// hold new values, later ones hold old values, and extra is not refreshed.
Result<void> fromTOML(const toml::table& t, Mailbox& m) {
  WM_TRY_VOID(readString(t, "address", m.address));
  WM_TRY_VOID(readString(t, "local", m.local));
  WM_TRY_VOID(readString(t, "domain", m.domain));
  WM_TRY_VOID(readString(t, "owner", m.owner));
  WM_TRY_VOID(readInt(t, "uid", m.uid));
  WM_TRY_VOID(readInt(t, "gid", m.gid));
  WM_TRY_VOID(readString(t, "maildir", m.maildir));
  WM_TRY_VOID(readString(t, "pass_hash", m.passHash));
  WM_TRY_VOID(readInt(t, "quota_mb", m.quotaMb));
  WM_TRY_VOID(readDateTime(t, "created", m.created));
  // A present vacation table replaces the whole vacation. It is decoded into a fresh Vacation, so
  // missing fields fall back to defaults, not to the previous vacation, and nothing is assigned if
  // decoding fails.
  if (const toml::node* n = t.get("vacation")) {
    const toml::table* vt = n->as_table();
    if (!vt) return wrongType("vacation", "table");
    Vacation v;
    WM_TRY_VOID(vacationFromTOML(*vt, v));
    m.vacation = std::move(v);
  }
  WM_TRY_VOID(readTables(t, "rules", m.rules, ruleFromTOML));
  WM_TRY_VOID(readStrings(t, "blocked", m.blocked));
  WM_TRY_VOID(readStrings(t, "allowed", m.allowed));
  // extra is replaced, not merged, so keys that no longer appear in the text are dropped.
  config::tomlOf(m.extra) = unknownKeys(t, kMailboxKeys);
  return {};
}

const config::KeyOrder& tomlKeyOrder(const Mailbox&) {
  // Built once, on the first call, and shared by every later call; the language runs a
  // function-local static's initializer only once, even with concurrent callers.
  static const config::KeyOrder order = [] {
    config::KeyOrder o;
    o.fileOrderFirst = false;
    // Keys map a table path to its key order: "" is the top level, and "rules.conds" names the
    // condition tables inside each rule.
    o.keys[""] = kMailboxKeys;
    o.keys["vacation"] = kVacationKeys;
    o.keys["rules"] = kRuleKeys;
    o.keys["rules.conds"] = kCondKeys;
    return o;
  }();
  return order;
}

toml::table toTOML(const Forward& f) {
  toml::table t;
  t.insert("source", f.source);
  t.insert("local", f.local);
  t.insert("domain", f.domain);
  t.insert("owner", f.owner);
  // Unlike the mailbox lists, dests is always written, even when empty.
  t.insert("dests", stringArray(f.dests));
  t.insert("keep_local", f.keepLocal);
  if (f.created) t.insert("created", config::toToml(*f.created));
  appendExtra(t, f.extra);
  return t;
}

Result<void> fromTOML(const toml::table& t, Forward& f) {
  WM_TRY_VOID(readString(t, "source", f.source));
  WM_TRY_VOID(readString(t, "local", f.local));
  WM_TRY_VOID(readString(t, "domain", f.domain));
  WM_TRY_VOID(readString(t, "owner", f.owner));
  WM_TRY_VOID(readStrings(t, "dests", f.dests));
  WM_TRY_VOID(readBool(t, "keep_local", f.keepLocal));
  WM_TRY_VOID(readDateTime(t, "created", f.created));
  config::tomlOf(f.extra) = unknownKeys(t, kForwardKeys);
  return {};
}

const config::KeyOrder& tomlKeyOrder(const Forward&) {
  static const config::KeyOrder order = [] {
    config::KeyOrder o;
    o.fileOrderFirst = false;
    o.keys[""] = kForwardKeys;
    return o;
  }();
  return order;
}

// The record read from a parsed document.
template <class T>
Result<void> decode(std::string_view text, std::string_view path, T& rec) {
  // A text that fails to parse returns here and leaves rec untouched; only fromTOML writes into
  // it.
  WM_TRY(toml::table t, config::parseTOML(text, path));
  return fromTOML(t, rec);
}

}  // namespace

std::string encodeTOML(const Mailbox& m) { return config::writeTOML(toTOML(m), tomlKeyOrder(m)); }
std::string encodeTOML(const Forward& f) { return config::writeTOML(toTOML(f), tomlKeyOrder(f)); }

Result<void> decodeTOML(std::string_view text, std::string_view path, Mailbox& m) {
  return decode(text, path, m);
}
Result<void> decodeTOML(std::string_view text, std::string_view path, Forward& f) {
  return decode(text, path, f);
}

}  // namespace wm::model
