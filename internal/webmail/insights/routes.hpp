#pragma once
// The routes of follow-ups and analytics: /api/followups and /api/analytics,
// computed per request from the mailbox's full-text index (never cached).
// While the index is missing, empty or being built they answer at once with
// "indexing" true.

#include "internal/base/async.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/index/sync.hpp"
#include "internal/webmail/insights/insights.hpp"
#include "platform/http/mux.hpp"

#include <cstdint>
#include <functional>

namespace wm::webmail {

// `local` places moments in the server's time zone (days and the heat map);
// the current time is the indexer's (Indexer::unixNow).
// `now`, when given, replaces the indexer's clock (the test clock).
using InsightClock = std::function<std::int64_t()>;
void registerInsightRoutes(http::Mux& m, Server& s, index::Indexer& ix,
                           insights::LocalTime local = insights::serverLocalTime, InsightClock now = {});

// {"awaiting": [threadMsg], "waiting": [threadMsg], "indexing"}.
awaitable<Result<Answer>> handleFollowups(Server& s, index::Indexer& ix, Session& sess,
                                          const InsightClock& now = {});
// POST {"key": conversation key, "latest": Date of its newest message,
// "until": Unix seconds or 0}: sets the conversation aside from the
// follow-ups (see aside.hpp). 400 for a missing or malformed member, an
// empty key or one over kMaxAsideKey bytes.
inline constexpr std::size_t kFollowupDoneBodyLimit = 4096;
awaitable<Result<Answer>> handleFollowupDone(Server& s, index::Indexer& ix, Session& sess,
                                             const http::Request& r, const InsightClock& now = {});
// The analytics of the last "range" days (1..730, else 30).
awaitable<Result<Answer>> handleAnalytics(Server& s, index::Indexer& ix,
                                          const insights::LocalTime& local, Session& sess,
                                          const http::Request& r, const InsightClock& now = {});

}  // namespace wm::webmail
