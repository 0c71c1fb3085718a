#include "service/state/interruptions.hpp"

#include <mutex>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/interruptions.hpp"

namespace velmoran::service {
namespace {

constexpr std::string_view kTarget = "velmoran_service";

// One thread's log brought up to date; the rows are forgotten once it is.
Result<void> note_one(storage::Store& store, const storage::Interrupted& cut) {
  auto last = storage::last_entry_id(store, cut.thread_id);
  if (!last) return std::unexpected(std::move(last.error()));
  auto append = [&](std::string id, protocol::Body body) -> Result<void> {
    const auto now = time::wall_ms();
    auto stored = storage::append_entry(store, cut.thread_id, protocol::Entry{0, id, *last, now, std::move(body)}, now);
    if (!stored) return std::unexpected(std::move(stored.error()));
    *last = std::move(id);
    return {};
  };
  if (cut.running) {
    auto noted = append(ids::random_hex_id(16),
                        protocol::Body::Notice{protocol::Notice::Info{std::string(protocol::notice::kInterrupted)}});
    if (!noted) return noted;
  }
  for (const auto& message : cut.queued) {
    auto there = storage::has_entry(store, cut.thread_id, message.id);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) continue;
    if (auto put = append(message.id, message.body); !put) return put;
  }
  return storage::forget_interruption(store, cut.thread_id);
}

}  // namespace

Result<std::size_t> note_interruptions(ServiceState& state) {
  std::lock_guard lock(state.db.mutex);
  storage::Store& store = state.db.value;
  auto cut = storage::interrupted_threads(store);
  if (!cut) return std::unexpected(std::move(cut.error()).context("read what the last stop cut short"));
  std::size_t told = 0;
  for (const auto& thread : *cut) {
    auto noted = note_one(store, thread);
    if (noted) {
      ++told;
      continue;
    }
    // A thread deleted meanwhile leaves nothing to tell.
    if (noted.error().message == "no such thread") {
      (void)storage::forget_interruption(store, thread.thread_id);
      continue;
    }
    log::error(kTarget, "note an interrupted run: " + noted.error().full(), {{"thread", thread.thread_id}});
  }
  return told;
}

}  // namespace velmoran::service
