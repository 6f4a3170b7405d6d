#pragma once
// The index's routes: /api/index/status, /api/index/rebuild and /api/xsearch.

#include "internal/base/async.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/index/sync.hpp"
#include "platform/http/mux.hpp"

#include <functional>
#include <string>
#include <vector>

namespace wm::webmail {

// The mailbox's labels as the query language needs them (label:NAME);
// given by the labels feature.
using LabelSource = std::function<std::vector<index::labelRef>(const std::string& mailbox)>;

void registerIndexRoutes(http::Mux& m, Server& s, index::Indexer& ix, LabelSource labels = {});

// {"ready", "building", "docs"}; not ready when the index cannot be opened.
awaitable<Result<Answer>> handleIndexStatus(Server& s, index::Indexer& ix, Session& sess);
// Empties the index and starts its backfill (nothing while one runs).
awaitable<Result<Answer>> handleIndexRebuild(Server& s, index::Indexer& ix, Session& sess);
// The query language on the index; the IMAP text search of every folder
// while the index is not usable ("indexing" true).
awaitable<Result<Answer>> handleXSearch(Server& s, index::Indexer& ix, const LabelSource& labels,
                                        Session& sess, const http::Request& r);

}  // namespace wm::webmail
