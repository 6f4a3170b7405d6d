#pragma once
// The screener (a switch and two sender lists) and the splits (named inbox
// tabs defined by conditions): per-mailbox settings the web client
// evaluates; the server checks, stores and returns them.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/mail/manager.hpp"
#include "platform/http/http.hpp"
#include "platform/http/mux.hpp"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

struct Server;
class Session;

inline constexpr const char* kScreenerFile = "screener.json";
inline constexpr const char* kSplitsFile = "splits.json";
inline constexpr std::size_t kScreenerBodyLimit = 1048576;

struct ScreenerConfig {
  bool enabled = false;
  std::vector<std::string> approved;  // addresses or "@domain", lower case
  std::vector<std::string> screened;
};
BOOST_DESCRIBE_STRUCT(ScreenerConfig, (), (enabled, approved, screened))

struct SplitCond {
  std::string field;
  std::string op;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(SplitCond, (), (field, op, value))

struct Split {
  std::string id;
  std::string name;
  std::string color;
  std::string icon;
  std::string match;  // "any" or "all"
  std::vector<SplitCond> conds;
};
BOOST_DESCRIBE_STRUCT(Split, (), (id, name, color, icon, match, conds))

struct SplitsBody {
  std::vector<Split> splits;
};
BOOST_DESCRIBE_STRUCT(SplitsBody, (), (splits))

// Trimmed and lower-cased; empty entries and repeats dropped; order kept.
std::vector<std::string> normSenders(const std::vector<std::string>& in);

// "Spl" and 10 lower-case hexadecimal digits from the secure random source.
std::string newSplitID();

// Names trimmed (blank ones dropped) and cut to 40 bytes; an id that is
// shorter than 3 bytes or does not begin with "Spl" replaced; match "all"
// unless "any"; color cut to 16 bytes, icon to 24, condition field and op to
// 16, value to 200. Every cut ends on a UTF-8 character boundary.
std::vector<Split> sanitizeSplits(std::vector<Split> in);

// The stored screener; disabled with empty lists when the file is missing
// or unreadable.
ScreenerConfig loadScreener(const mail::Manager& mail, std::string_view mailbox);
// Normalises both lists and replaces the file.
Result<void> saveScreener(const mail::Manager& mail, std::string_view mailbox, ScreenerConfig c);

// The stored splits; nullopt when nothing was ever stored (or unreadable).
std::optional<std::vector<Split>> loadSplits(const mail::Manager& mail, std::string_view mailbox);
// Sanitises the list and replaces the file.
Result<void> saveSplits(const mail::Manager& mail, std::string_view mailbox, std::vector<Split> s);

// /api/screener and /api/splits: PUT (1 MiB body, refused from other sites)
// replaces the stored value; every method answers it.
void registerScreenerRoutes(http::Mux& m, Server& s);

awaitable<void> handleScreener(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleSplits(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);

}  // namespace wm::webmail
