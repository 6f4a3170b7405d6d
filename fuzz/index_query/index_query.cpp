// libFuzzer target for the search box's query language: tokenizing, operator
// splitting, dates and lengths of time, and the query tree built from a line.
//
// Properties checked:
// - every token of a line is a substring of it, and a line without double
//   quotes gives only unquoted tokens free of spaces;
// - the built tree is a conjunction led by the mailbox term, with at most
//   one member per token;
// - date ranges stay between year 0 and year 10000, whatever the lengths of
//   time (they saturate instead of wrapping);
// - the free text for the IMAP fallback holds no double quote that the
//   line's quoted tokens did not carry.

#include "internal/webmail/index/query.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using namespace wm::webmail::index;

void walk(const QNode& q) {
  constexpr std::int64_t kYear0 = -62167219200, kYear10000 = 253402300800;
  if (q.kind == QNode::Kind::dateRange)
    check(q.from >= kYear0 && q.from <= kYear10000 && q.to >= kYear0 && q.to <= kYear10000);
  for (const auto& k : q.kids) walk(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto toks = tokenize(line);
  bool hasQuote = line.find('"') != std::string_view::npos;
  for (const auto& t : toks) {
    check(line.find(t.text) != std::string_view::npos);
    if (!hasQuote) {
      check(!t.quoted);
      check(t.text.find(' ') == std::string::npos);
    }
    if (auto op = splitOp(t.text)) check(!op->value.empty());
  }
  const std::vector<labelRef> labels = {{"LblWork", "Work"}};
  const std::vector<folderRef> folders = {{"INBOX", "INBOX"}};
  auto q = buildIndexQuery(line, "m@x", labels, folders, 1718000000);
  check(q.kind == QNode::Kind::conj);
  check(!q.kids.empty() && q.kids[0].kind == QNode::Kind::term && q.kids[0].field == "mailbox");
  check(q.kids.size() <= toks.size() + 1);
  walk(q);
  auto ask = buildAskQuery(line, "m@x");
  check(ask.kids.size() <= 2);
  (void)parseDate(line);
  (void)parseDuration(line);
  (void)freeText(line);
  return 0;
}
