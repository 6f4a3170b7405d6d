#pragma once
// The label routes: the stored definitions, applying one label to one
// message, and the messages carrying a label in every folder.

#include "internal/base/async.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/labels/labels.hpp"
#include "platform/http/mux.hpp"

#include <boost/describe/class.hpp>

namespace wm::webmail {

namespace index {
class Indexer;
}

struct labelsRequest {
  std::vector<label> labels;
};
BOOST_DESCRIBE_STRUCT(labelsRequest, (), (labels))

struct applyLabelRequest {
  std::string folder;
  std::uint32_t uid = 0;
  std::string labelId;
  bool add = false;
};
BOOST_DESCRIBE_STRUCT(applyLabelRequest, (), (folder, uid, labelId, add))

// ix (may be null): the index that follows label changes at once.
void registerLabelRoutes(http::Mux& m, Server& s, index::Indexer* ix);

awaitable<Result<Answer>> handleLabels(Server& s, Session& sess, const http::Request& r);
awaitable<Result<Answer>> handleApplyLabel(Server& s, index::Indexer* ix, Session& sess,
                                           applyLabelRequest req);
awaitable<Result<Answer>> handleLabelMail(Server& s, Session& sess, const http::Request& r);

}  // namespace wm::webmail
