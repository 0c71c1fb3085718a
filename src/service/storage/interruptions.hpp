#pragma once

// What a stop or a crash cuts short, kept so the next start can say so:
// the threads whose run was under way, and the user messages that waited
// for a run, each as the entry it was to become.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/entry.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

// A queued message: the id and the body of the entry it becomes.
struct QueuedRow {
  std::string id;
  protocol::Body body;
};

// Replaces the thread's queued messages with these, in the order they will
// reach the log.
Result<void> keep_queued(Store& store, const std::string& thread_id, const std::vector<QueuedRow>& rows);

// Marks the thread's run as under way, or no longer.
Result<void> mark_running(Store& store, const std::string& thread_id, std::int64_t since);
Result<void> clear_running(Store& store, const std::string& thread_id);

struct Interrupted {
  std::string thread_id;
  bool running = false;          // a run was under way
  std::vector<QueuedRow> queued;  // in their order
};
// Every thread with a run marked or messages kept, by thread id.
Result<std::vector<Interrupted>> interrupted_threads(Store& store);
// Forgets the thread's mark and its queued messages.
Result<void> forget_interruption(Store& store, const std::string& thread_id);

// Whether the thread's log holds an entry with this id.
Result<bool> has_entry(Store& store, const std::string& thread_id, const std::string& entry_id);

}  // namespace velmoran::service::storage
