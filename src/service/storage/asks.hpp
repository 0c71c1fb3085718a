#pragma once

// What belongs to a thread besides its log: the questions its agent put to
// the user and that are still open, and the entries the user pinned.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "protocol/ask.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

// Stores an open question; one with the same id in the thread is replaced.
Result<void> put_ask(Store& store, const std::string& thread_id, const protocol::Ask& ask, std::int64_t now);

// An open question and when it was asked.
struct StoredAsk {
  protocol::Ask ask;
  std::int64_t created_at = 0;
  friend bool operator==(const StoredAsk&, const StoredAsk&) = default;
};

// Takes the ask out, with when it was asked so that it can be put back as it
// was; none when there is no such ask. A stored ask that no longer reads is
// an error, and is gone all the same.
Result<std::optional<StoredAsk>> take_ask(Store& store, const std::string& thread_id, const std::string& ask_id);

// Pins or unpins an entry of an existing thread; the entry id is not
// checked against the log.
Result<void> set_message_pin(Store& store, const std::string& thread_id, const std::string& entry_id,
                             bool pinned);

}  // namespace velmoran::service::storage
