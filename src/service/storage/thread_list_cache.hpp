#pragma once

// The thread list kept between reads: each refresh reads again only the
// rows that changed, and gives what load_threads would give.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "protocol/thread_summary.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

using ThreadList = std::shared_ptr<const std::vector<protocol::ThreadSummary>>;

class ThreadListCache {
 public:
  // The whole list after `changes` (taken from the writing Store since the
  // last refresh), read through `store`: the list before when nothing
  // changed, everything on the first refresh and after a project changed.
  // A failure leaves the next refresh to read everything.
  Result<ThreadList> refresh(Store& store, ListChanges changes);

 private:
  Result<ThreadList> read(Store& store, const ListChanges& changes);

  ThreadList list_;
  // The rowid of each thread of the list.
  std::vector<std::int64_t> rows_;
};

}  // namespace velmoran::service::storage
