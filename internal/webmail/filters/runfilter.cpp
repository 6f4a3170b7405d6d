/*
 * Matches one filter rule against every message of a folder and applies its action there over
 * IMAP. fetchEnvelopes selects the folder, searches all UIDs and fetches UID and envelope in
 * batches of kUidBatch, turning each message into an MsgEnv. runFilterOnFolder tests ruleMatches
 * on each one, then marks the matches seen or moves them in batches, keeping each move batch's
 * copy answer in the FilterRun. Candidates and the trimmed value are lower-cased before comparing,
 * so matching ignores ASCII case.
 */
#include "internal/webmail/filters/runfilter.hpp"

#include "internal/base/text.hpp"
#include "internal/webmail/read/folders.hpp"
#include "platform/imap/search.hpp"

#include <algorithm>

namespace wm::webmail::filters {
namespace {

// Keeps only mailbox entries with both a local part and a host, as local@host. Group markers,
// host-less entries and display names are dropped.
std::vector<std::string> bare(const std::vector<imap::Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list)
    if (a.kind == imap::AddressKind::mailbox && !a.mailbox.empty() && !a.host.empty())
      out.push_back(a.mailbox + "@" + a.host);
  return out;
}

void addLower(std::vector<std::string>& out, const std::vector<std::string>& in) {
  for (const auto& s : in) out.push_back(lowerASCII(s));
}

// Slices the UIDs and stops at the first failing step. For example, 4500 UIDs give parts of 2000,
// 2000 and 500, and an empty list runs no step.
template <class F>
awaitable<Result<void>> inBatches(const std::vector<std::uint32_t>& uids, F step) {
  for (std::size_t i = 0; i < uids.size(); i += kUidBatch) {
    std::vector<std::uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(i),
                                    uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), i + kUidBatch)));
    WM_CO_TRY_VOID(co_await step(std::move(part)));
  }
  co_return Result<void>{};
}

}  // namespace

// An unknown op is false. With no candidates, "notcontains" and "isnot" are true, because the
// inner test finds nothing.
bool condOpMatch(std::string_view op, const std::vector<std::string>& candidates, std::string_view value) {
  auto contains = [&] {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const std::string& c) { return c.find(value) != std::string::npos; });
  };
  auto equals = [&] {
    return std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) { return c == value; });
  };
  if (op == "contains") return contains();
  if (op == "notcontains") return !contains();
  if (op == "is") return equals();
  if (op == "isnot") return !equals();
  return false;
}

bool condMatches(const model::MailCond& c, const MsgEnv& m) {
  const std::string value = lowerASCII(trim(c.value));
  // A blank value is false for every op, including the negative ones, so a blank condition never
  // matches.
  if (value.empty()) return false;
  std::vector<std::string> cand;
  // An unknown field leaves no candidates, so its "contains" and "is" fail and its "notcontains"
  // and "isnot" pass.
  if (c.field == "from") {
    addLower(cand, m.from);
  } else if (c.field == "to") {
    addLower(cand, m.to);
  } else if (c.field == "cc") {
    addLower(cand, m.cc);
  } else if (c.field == "subject") {
    cand.push_back(lowerASCII(m.subject));
  } else if (c.field == "any") {
    addLower(cand, m.from);
    addLower(cand, m.to);
    addLower(cand, m.cc);
    cand.push_back(lowerASCII(m.subject));
  }
  return condOpMatch(c.op, cand, value);
}

bool ruleMatches(const model::MailRule& r, const MsgEnv& m) {
  if (r.conds.empty()) return false;
  // Any match value other than "any" requires all conditions to hold.
  if (r.match == "any")
    return std::any_of(r.conds.begin(), r.conds.end(), [&](const auto& c) { return condMatches(c, m); });
  return std::all_of(r.conds.begin(), r.conds.end(), [&](const auto& c) { return condMatches(c, m); });
}

MsgEnv envOf(const imap::FetchedMessage& f) {
  MsgEnv e;
  // A message without a UID gets 0 here, but fetchEnvelopes never keeps such messages.
  e.uid = f.uid.value_or(0);
  if (f.envelope) {
    e.from = bare(f.envelope->from);
    e.to = bare(f.envelope->to);
    e.cc = bare(f.envelope->cc);
    e.subject = f.envelope->subject;
  }
  return e;
}

awaitable<Result<std::vector<MsgEnv>>> fetchEnvelopes(imap::Connection& c, const std::string& folder) {
  WM_CO_TRY_VOID(co_await c.select(folder));
  WM_CO_TRY(auto uids, co_await c.uidSearch(imap::SearchKey::all()));
  std::vector<MsgEnv> out;
  out.reserve(uids.size());
  imap::FetchItems items;
  items.uid = true;
  items.envelope = true;
  WM_CO_TRY_VOID(co_await inBatches(uids, [&](std::vector<std::uint32_t> part) -> awaitable<Result<void>> {
    WM_CO_TRY(auto got, co_await c.uidFetch(part, items));
    for (const auto& f : got)
      if (f.uid) out.push_back(envOf(f));
    co_return Result<void>{};
  }));
  co_return out;
}

awaitable<Result<FilterRun>> runFilterOnFolder(imap::Connection& c, const std::string& folder,
                                               const model::MailRule& rule) {
  WM_CO_TRY(auto envs, co_await fetchEnvelopes(c, folder));
  FilterRun run;
  for (const auto& e : envs)
    if (ruleMatches(rule, e)) run.uids.push_back(e.uid);
  // matched is counted before the action, so it includes messages the action leaves in place.
  run.matched = run.uids.size();
  if (run.uids.empty()) co_return run;

  auto moveTo = [&](const std::string& dest) -> awaitable<Result<void>> {
    // dest is recorded before the first batch is moved.
    run.dest = dest;
    co_return co_await inBatches(run.uids, [&](std::vector<std::uint32_t> part) -> awaitable<Result<void>> {
      WM_CO_TRY(auto cu, co_await c.uidMove(part, dest));
      run.copies.push_back(std::move(cu));
      co_return Result<void>{};
    });
  };

  if (rule.action == "seen") {
    WM_CO_TRY_VOID(co_await inBatches(run.uids, [&](std::vector<std::uint32_t> part) -> awaitable<Result<void>> {
      WM_CO_TRY_VOID(co_await c.uidStore(part, imap::StoreMode::add, {"\\Seen"}, true));
      co_return Result<void>{};
    }));
    run.markedSeen = true;
  } else if (rule.action == "discard") {
    // The trash lookup may give an empty name, and then nothing is moved.
    WM_CO_TRY(const std::string trash, co_await findSpecialFolder(c, "trash"));
    if (!trash.empty() && trash != folder) WM_CO_TRY_VOID(co_await moveTo(trash));
  } else if (rule.action == "fileinto") {
    // The target name is used exactly as the rule gives it.
    if (rule.arg != folder) WM_CO_TRY_VOID(co_await moveTo(rule.arg));
  }
  co_return run;
}

}  // namespace wm::webmail::filters
