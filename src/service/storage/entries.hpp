#pragma once

// The threads' append-only logs and the full-text index of their text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "protocol/entry.hpp"
#include "protocol/service_records.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

// Numbers the entry after the thread's last one and stores it with its
// index row, usage row and spend; `now` becomes the thread's updated_at
// unless the body is a `store`. All of it or nothing.
Result<protocol::Entry> append_entry(Store& store, const std::string& thread_id, protocol::Entry entry,
                                     std::int64_t now);

// The thread's log in seq order; none when there is no such thread. A body
// that cannot be read loads as Unknown.
Result<std::optional<std::vector<protocol::Entry>>> load_entries(Store& store, const std::string& thread_id);

Result<std::optional<std::string>> last_entry_id(Store& store, const std::string& thread_id);

Result<bool> is_user_entry(Store& store, const std::string& thread_id, const std::string& entry_id);

// Adds the searchable text of a user message or a reply to the index.
Result<void> index_entry_text(Store& store, const std::string& thread_id, const protocol::Body& body);

using protocol::SearchHit;

// Threads whose text holds every word of `query` (each as a prefix, taken
// literally), best first, one hit per thread, at most `limit` (1 to 100).
Result<std::vector<SearchHit>> search_entries(Store& store, std::string_view query, std::int64_t limit);

// The FTS5 expression of a query: every word a quoted prefix phrase, so no
// word is read as FTS5 syntax. None when the query has no words.
std::optional<std::string> match_expression(std::string_view query);

// Runs of white space as single blanks, none at either end.
std::string normalise_white_space(std::string_view text);

}  // namespace velmoran::service::storage
