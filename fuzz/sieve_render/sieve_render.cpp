// The clamps and renderSieve turn user text into a Sieve script. Invariants
// checked besides "no crash": the script is valid UTF-8 without NUL or CR,
// and read back with Sieve's lexical rules (quoted strings with backslash
// escapes, "text:" blocks ending at a line with one dot, "#" comments) it
// holds only the words the generator writes, with balanced braces and
// brackets: no value can end its string early and add commands.

#include "internal/base/json.hpp"
#include "internal/webmail/filters/sieve.hpp"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Input: fields separated by 0x1F; missing fields are empty.
std::vector<std::string> fields(std::string_view in, std::size_t n) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() < n) {
    const std::size_t sep = in.find('\x1f', start);
    if (sep == std::string_view::npos) {
      out.emplace_back(in.substr(std::min(start, in.size())));
      start = in.size() + 1;
    } else {
      out.emplace_back(in.substr(start, sep - start));
      start = sep + 1;
    }
  }
  return out;
}

const std::set<std::string> kWords = {
    "require", "if", "not", "anyof", "allof", "address", "header", "keep", "stop", "discard",
    "fileinto", "setflag", "redirect", "vacation", "currentdate", ":create", ":contains", ":is",
    ":days", ":subject", ":value"};

// Scans the script; aborts on anything the generator never writes.
void scan(const std::string& s) {
  int braces = 0, brackets = 0, parens = 0;
  std::size_t i = 0;
  bool lineStart = true;
  while (i < s.size()) {
    const char c = s[i];
    if (lineStart && c == '#') {
      i = s.find('\n', i);
      check(i != std::string::npos);
      continue;
    }
    lineStart = false;
    if (c == '\n') {
      lineStart = true;
      ++i;
    } else if (c == ' ' || c == ',' || c == ';') {
      ++i;
    } else if (c == '"') {
      ++i;
      while (true) {
        check(i < s.size());
        if (s[i] == '\\') {
          check(i + 1 < s.size());
          i += 2;
          continue;
        }
        if (s[i] == '"') break;
        ++i;
      }
      ++i;
    } else if (s.compare(i, 6, "text:\n") == 0) {
      const std::size_t end = s.find("\n.\n", i + 5);
      check(end != std::string::npos);
      // Inside, a line starting with a dot was stuffed with a second one.
      for (std::size_t p = s.find("\n.", i + 5); p < end; p = s.find("\n.", p + 1))
        check(s.compare(p, 3, "\n..") == 0);
      i = end + 3;
      lineStart = true;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == '(' || c == ')') {
      braces += c == '{' ? 1 : c == '}' ? -1 : 0;
      brackets += c == '[' ? 1 : c == ']' ? -1 : 0;
      parens += c == '(' ? 1 : c == ')' ? -1 : 0;
      check(braces >= 0 && brackets >= 0 && parens >= 0);
      ++i;
    } else {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == ':')) ++j;
      check(j > i);
      std::string word = s.substr(i, j - i);
      // The vacation's day count.
      bool digits = !word.empty();
      for (char d : word) digits = digits && d >= '0' && d <= '9';
      check(digits || kWords.count(word) == 1);
      i = j;
    }
  }
  check(braces == 0 && brackets == 0 && parens == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto f = fields(in, 10);
  using namespace wm::webmail::filters;
  wm::model::Mailbox mb;
  static const char* kFields[] = {"from", "to", "cc", "subject", "any"};
  static const char* kOps[] = {"contains", "notcontains", "is", "isnot"};
  static const char* kActions[] = {"fileinto", "redirect", "discard", "seen", "keep"};
  const unsigned char sel = f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]);
  wm::model::MailRule r;
  r.match = sel & 1 ? "any" : "all";
  r.conds = {{kFields[sel % 5], kOps[(sel / 5) % 4], f[1]}, {"subject", "is", f[2]}};
  r.action = kActions[(sel / 20) % 5];
  r.arg = f[3];
  r.stop = sel & 2;
  wm::model::Vacation v;
  v.enabled = true;
  v.subject = f[4];
  v.message = f[5];
  v.days = static_cast<std::int64_t>(sel) - 100;
  v.from = f[6];
  v.until = f[7];
  mb.rules = clampRules({r});
  mb.vacation = clampVacation(v);
  mb.blocked = clampSenders({f[8]});
  mb.allowed = clampSenders({f[9]});

  for (int pass = 0; pass < 2; ++pass) {
    const std::string script = renderSieve(mb);
    check(wm::json::validUTF8(script) == script);
    check(script.find('\0') == std::string::npos);
    check(script.find('\r') == std::string::npos);
    scan(script);
    // The second pass renders the raw values, as a record written by hand
    // would hold them.
    mb.rules = {r};
    mb.vacation = v;
    mb.blocked = {f[8]};
    mb.allowed = {f[9]};
  }
  return 0;
}
