#pragma once
// Searching mail with the IMAP server's own SEARCH: one folder with paging,
// a folder and its subfolders, or every folder.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/read/messages.hpp"
#include "platform/imap/client.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

// Per folder, at most this many of the newest matches are fetched.
inline constexpr std::size_t kSearchFolderCap = 120;
// A cross-folder search answers at most this many messages.
inline constexpr std::size_t kSearchResultCap = 300;

// SELECT, UID SEARCH TEXT, then fetchPage of the matches (newest first);
// total is the number of matches.
awaitable<Result<messagePage>> searchMessages(imap::Connection& c, std::string_view folder,
                                              std::string_view text, std::int64_t page, int size);

// The folders a scope covers: "all" every listed folder (the folder alone when
// none is listed); otherwise the folder followed by every listed folder below
// it. A failed listing is an error.
awaitable<Result<std::vector<std::string>>> searchScopeFolders(imap::Connection& c,
                                                               std::string_view folder,
                                                               std::string_view scope);

struct crossResult {
  std::vector<threadMsg> messages;  // newest first, at most kSearchResultCap
  std::size_t total = 0;            // every match of every searched folder
};

// Searches each folder in turn and merges the newest matches. A folder the
// server refuses (gone, not selectable) is skipped; when the connection
// itself fails the search fails.
awaitable<Result<crossResult>> searchAcrossCrit(imap::Connection& c,
                                                const std::vector<std::string>& folders,
                                                const imap::SearchKey& criterion);
awaitable<Result<crossResult>> searchAcross(imap::Connection& c,
                                            const std::vector<std::string>& folders,
                                            std::string_view text);

}  // namespace wm::webmail
