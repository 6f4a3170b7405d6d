#include "internal/webmail/filters/sieve.hpp"

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "platform/safedir/safedir.hpp"

#include <boost/system/errc.hpp>

#include <array>
#include <cerrno>

namespace wm::webmail::filters {
namespace {

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// Controls dropped, trimmed, cut to n bytes at a character boundary.
std::string cleanValue(std::string_view s, std::size_t n) {
  const std::string clean = dropControls(s);
  return std::string(utf8Prefix(trim(clean), n));
}

// The vacation text: line ends as LF alone (CR LF and bare CR become LF),
// other controls dropped except TAB.
std::string cleanMessage(std::string_view s) {
  std::string lf;
  lf.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      lf += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      lf += s[i];
    }
  }
  std::string valid = json::validUTF8(lf);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7f) continue;
    out += c;
  }
  return out;
}

bool atomChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool labelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// ---- script text ------------------------------------------------------------

std::string sieveStr(std::string_view s) {
  const std::string clean = dropControls(s);
  std::string out = "\"";
  for (char c : clean) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string sieveText(std::string_view message) {
  const std::string m = cleanMessage(message);
  std::string out = "text:\n";
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = m.find('\n', start);
    const std::string_view line =
        std::string_view(m).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.front() == '.') out += '.';
    out += line;
    out += '\n';
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  out += '.';
  return out;
}

enum Ext : unsigned { kFileinto = 1, kMailbox = 2, kImap4flags = 4, kVacation = 8, kDate = 16, kRelational = 32 };
constexpr std::array<std::pair<Ext, const char*>, 6> kExtOrder = {{{kFileinto, "fileinto"},
                                                                   {kMailbox, "mailbox"},
                                                                   {kImap4flags, "imap4flags"},
                                                                   {kVacation, "vacation"},
                                                                   {kDate, "date"},
                                                                   {kRelational, "relational"}}};

std::string senderTest(const std::vector<std::string>& list) {
  std::string joined;
  for (const auto& e : list) {
    const std::string clean = dropControls(e);
    const std::string_view t = trim(clean);
    if (t.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += sieveStr(t);
  }
  if (joined.empty()) return {};
  return "address :contains \"from\" [" + joined + "]";
}

std::string condTest(const model::MailCond& c) {
  const std::string clean = dropControls(c.value);
  const std::string_view v = trim(clean);
  if (v.empty()) return {};
  const bool is = c.op == "is" || c.op == "isnot";
  const std::string mt = is ? ":is" : ":contains";
  std::string t;
  if (c.field == "from" || c.field == "to" || c.field == "cc")
    t = "address " + mt + " " + sieveStr(c.field) + " " + sieveStr(v);
  else if (c.field == "subject")
    t = "header " + mt + " \"subject\" " + sieveStr(v);
  else if (c.field == "any")
    t = "header " + mt + " [\"from\", \"to\", \"cc\", \"subject\"] " + sieveStr(v);
  else
    return {};
  if (c.op == "notcontains" || c.op == "isnot") t = "not " + t;
  return t;
}

std::string ruleTest(const model::MailRule& r) {
  std::vector<std::string> tests;
  for (const auto& c : r.conds)
    if (auto t = condTest(c); !t.empty()) tests.push_back(std::move(t));
  if (tests.empty()) return {};
  if (tests.size() == 1) return tests[0];
  std::string out = r.match == "any" ? "anyof(" : "allof(";
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (i) out += ", ";
    out += tests[i];
  }
  return out + ")";
}

std::string ruleAction(const model::MailRule& r, unsigned& req) {
  const std::string argClean = dropControls(r.arg);
  const std::string_view arg = trim(argClean);
  if (r.action == "keep") return "  keep;\n";
  if (r.action == "discard") return "  discard;\n";
  if (r.action == "seen") {
    req |= kImap4flags;
    return "  setflag \"\\\\Seen\";\n";
  }
  if (r.action == "fileinto") {
    if (arg.empty()) return {};
    req |= kFileinto | kMailbox;
    return "  fileinto :create " + sieveStr(arg) + ";\n";
  }
  if (r.action == "redirect") {
    // The compiler refuses a target that is not one address.
    if (!plainAddress(arg)) return {};
    return "  redirect " + sieveStr(arg) + ";\n";
  }
  return {};
}

std::string renderRules(const std::vector<model::MailRule>& rules, unsigned& req) {
  std::string out;
  for (const auto& r : rules) {
    const std::string test = ruleTest(r);
    unsigned used = 0;
    const std::string action = ruleAction(r, used);
    if (test.empty() || action.empty()) continue;
    req |= used;
    out += "if " + test + " {\n" + action;
    if (r.stop) out += "  stop;\n";
    out += "}\n";
  }
  return out;
}

bool validDate(std::string_view d) { return d.size() == 10 && d[4] == '-' && d[7] == '-'; }

std::string renderVacation(const std::optional<model::Vacation>& v, unsigned& req) {
  if (!v || !v->enabled) return {};
  if (trim(cleanMessage(v->message)).empty()) return {};
  req |= kVacation;
  std::string cmd = "vacation :days " + std::to_string(v->days > 0 ? v->days : kDefaultDays);
  const std::string subjClean = dropControls(v->subject);
  if (auto subj = trim(subjClean); !subj.empty()) cmd += " :subject " + sieveStr(subj);
  cmd += " " + sieveText(v->message) + "\n;\n";

  std::vector<std::string> guards;
  const std::string from = dropControls(v->from), until = dropControls(v->until);
  if (validDate(trim(from)))
    guards.push_back("currentdate :value \"ge\" \"date\" " + sieveStr(trim(from)));
  if (validDate(trim(until)))
    guards.push_back("currentdate :value \"le\" \"date\" " + sieveStr(trim(until)));
  if (guards.empty()) return cmd;
  req |= kDate | kRelational;
  const std::string guard =
      guards.size() == 1 ? guards[0] : "allof(" + guards[0] + ", " + guards[1] + ")";
  return "if " + guard + " {\n  " + cmd + "}\n";
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t k = n;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return s.substr(0, k);
}

std::string dropControls(std::string_view s) {
  const std::string valid = json::validUTF8(s);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) continue;
    out += c;
  }
  return out;
}

bool plainAddress(std::string_view s) {
  const std::size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos)
    return false;
  const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return false;
  for (char c : local)
    if (c != '.' && !atomChar(c)) return false;
  int labels = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!labelChar(c)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

std::vector<model::MailCond> clampConds(const std::vector<model::MailCond>& in) {
  std::vector<model::MailCond> out;
  for (const auto& c : in) {
    if (!isOneOf(c.field, {"from", "to", "cc", "subject", "any"})) continue;
    if (!isOneOf(c.op, {"contains", "notcontains", "is", "isnot"})) continue;
    std::string v = cleanValue(c.value, kMaxValueBytes);
    if (v.empty()) continue;
    out.push_back({c.field, c.op, std::move(v)});
  }
  return out;
}

std::vector<model::MailRule> clampRules(const std::vector<model::MailRule>& in) {
  std::vector<model::MailRule> out;
  for (std::size_t i = 0; i < in.size() && i < kMaxRules; ++i) {
    const auto& r = in[i];
    if (!isOneOf(r.action, {"fileinto", "redirect", "discard", "seen", "keep"})) continue;
    model::MailRule c;
    c.action = r.action;
    c.match = r.match == "any" ? "any" : "all";
    std::vector<model::MailCond> first(r.conds.begin(),
                                       r.conds.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(r.conds.size(), kMaxConds)));
    c.conds = clampConds(first);
    if (c.conds.empty()) continue;
    c.arg = cleanValue(r.arg, kMaxValueBytes);
    if ((c.action == "fileinto" || c.action == "redirect") && c.arg.empty()) continue;
    if (c.action == "redirect" && !plainAddress(c.arg)) continue;
    c.stop = r.stop;
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<model::Vacation> clampVacation(const std::optional<model::Vacation>& in) {
  if (!in) return std::nullopt;
  model::Vacation v;
  v.enabled = in->enabled;
  v.days = in->days < 1 ? kDefaultDays : in->days > kMaxDays ? kMaxDays : in->days;
  v.subject = cleanValue(in->subject, kMaxValueBytes);
  v.message = std::string(utf8Prefix(cleanMessage(in->message), kMaxMessageBytes));
  v.from = cleanValue(in->from, kMaxDateBytes);
  v.until = cleanValue(in->until, kMaxDateBytes);
  return v;
}

std::vector<std::string> clampSenders(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& raw : in) {
    if (out.size() >= kMaxSenders) break;
    const std::string_view t = trim(raw);
    if (t.empty() || t.find_first_of("\r\n\"") != std::string_view::npos) continue;
    std::string e = cleanValue(t, kMaxValueBytes);
    if (e.empty()) continue;
    std::string low = lowerASCII(e);
    bool dup = false;
    for (const auto& s : seen)
      if (s == low) dup = true;
    if (dup) continue;
    seen.push_back(std::move(low));
    out.push_back(std::move(e));
  }
  return out;
}

std::string renderSieve(const model::Mailbox& mb) {
  unsigned req = 0;
  std::string body;
  if (auto t = senderTest(mb.allowed); !t.empty()) body += "if " + t + " {\n  keep;\n  stop;\n}\n";
  if (auto t = senderTest(mb.blocked); !t.empty()) {
    body += "if " + t + " {\n  fileinto :create \"Junk\";\n  stop;\n}\n";
    req |= kFileinto | kMailbox;
  }
  body += renderRules(mb.rules, req);
  body += renderVacation(mb.vacation, req);
  if (body.empty()) return {};
  std::string out = "# Generated by Vexlo \xE2\x80\x94 DO NOT EDIT (edit filters in the vexlo)\n";
  if (req) {
    std::string names;
    for (const auto& [bit, name] : kExtOrder) {
      if (!(req & bit)) continue;
      if (!names.empty()) names += ", ";
      names += std::string("\"") + name + "\"";
    }
    out += "require [" + names + "];\n";
  }
  return out + body;
}

Result<void> writeMailboxSieve(const model::Mailbox& mb) {
  std::string maildir = mb.maildir;
  while (maildir.size() > 1 && maildir.back() == '/') maildir.pop_back();
  const std::string parent = files::dirName(maildir);
  const std::string base = files::dirName(parent);
  WM_TRY(auto top, safedir::Dir::open(base));
  WM_TRY(auto domainDir, top.child(lastComponent(parent)));
  WM_TRY(auto dir, domainDir.child(lastComponent(maildir)));

  const std::string script = renderSieve(mb);
  if (script.empty()) {
    (void)dir.remove(kCompiledFile);
    if (auto r = dir.remove(kScriptFile); !r && r.error().code != boost::system::errc::no_such_file_or_directory)
      return r;
    return {};
  }
  safedir::Dir::WriteOptions opt;
  opt.mode = 0600;
  if (mb.uid > 0) {
    opt.uid = static_cast<int>(mb.uid);
    opt.gid = static_cast<int>(mb.gid);
  }
  opt.fsync = true;
  opt.tmpPrefix = std::string(kScriptFile) + ".";
  opt.tmpSuffix = ".tmp";
  auto r = dir.writeFile(kScriptFile, script, opt);
  if (!r && safedir::isLinkRefused(r.error())) {
    // A link standing where the script goes is replaced, never written
    // through: it is taken away itself (unlinkat) and the file written anew.
    log::logf("sieve %s: %s; replacing it", mb.address.c_str(), r.error().text.c_str());
    if (auto gone = dir.remove(kScriptFile); !gone) return gone;
    r = dir.writeFile(kScriptFile, script, opt);
  }
  if (!r) return r;
  (void)dir.remove(kCompiledFile);
  return {};
}

}  // namespace wm::webmail::filters
