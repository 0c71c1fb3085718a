/*
 * Writes into a thread's log that its run was cut short, and puts the messages that were still
 * queued there too. note_interruptions does this for the rows the last stop left in the Store,
 * note_stopped_runs for sessions stopped because a write failed, and both rely on note_one. A
 * thread whose log cannot be written keeps its rows or its place in `unstored`, so a later call
 * can try again.
 */
#include "service/state/interruptions.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "protocol/server_message.hpp"
#include "service/state/sessions.hpp"
#include "service/state/thread_list.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/interruptions.hpp"

namespace velmoran::service {
namespace {

constexpr std::string_view kTarget = "velmoran_service";

// One thread's log brought up to date, the notice `why` first when its run
// was cut short; the rows are forgotten once it is. The entries put, in order.
Result<std::vector<protocol::Entry>> note_one(storage::Store& store, const storage::Interrupted& cut,
                                              std::string_view why) {
  // `last` is the parent of the next entry and moves on with each append, so what is added forms
  // one chain: with e7 newest, the notice hangs under e7 and the first queued message under the
  // notice.
  auto last = storage::last_entry_id(store, cut.thread_id);
  if (!last) return std::unexpected(std::move(last.error()));
  std::vector<protocol::Entry> put;
  auto append = [&](std::string id, protocol::Body body) -> Result<void> {
    const auto now = time::wall_ms();
    auto stored = storage::append_entry(store, cut.thread_id, protocol::Entry{0, id, *last, now, std::move(body)}, now);
    if (!stored) return std::unexpected(std::move(stored.error()));
    *last = std::move(id);
    put.push_back(std::move(*stored));
    return {};
  };
  if (cut.running) {
    auto noted = append(ids::random_hex_id(16), protocol::Body::Notice{protocol::Notice::Info{std::string(why)}});
    if (!noted) return std::unexpected(std::move(noted.error()));
  }
  for (const auto& message : cut.queued) {
    // A queued message's id becomes its entry id, so one that already reached the log is
    // recognised and not put twice.
    auto there = storage::has_entry(store, cut.thread_id, message.id);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) continue;
    if (auto appended = append(message.id, message.body); !appended) return std::unexpected(std::move(appended.error()));
  }
  // Comes last, so a failure further up leaves the rows for another attempt.
  if (auto forgot = storage::forget_interruption(store, cut.thread_id); !forgot) return std::unexpected(std::move(forgot.error()));
  return put;
}

}  // namespace

// Gives the number of threads told. One that fails is logged, and the rest still get their turn.
Result<std::size_t> note_interruptions(ServiceState& state) {
  std::lock_guard lock(state.db.mutex);
  storage::Store& store = state.db.value;
  auto cut = storage::interrupted_threads(store);
  if (!cut) return std::unexpected(std::move(cut.error()).context("read what the last stop cut short"));
  std::size_t told = 0;
  for (const auto& thread : *cut) {
    auto noted = note_one(store, thread, protocol::notice::kInterrupted);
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

void note_stopped_runs(ServiceState& state) {
  // The ids are copied out so that the `unstored` lock is free again before the db lock is taken.
  std::vector<std::string> stopped;
  {
    std::lock_guard lock(state.unstored.mutex);
    for (const auto& [id, why] : state.unstored.value) stopped.push_back(id);
  }
  for (const auto& id : stopped) {
    // A loaded session holds the log as it was read, and would not know of an entry put now.
    if (loaded_session(state, id)) continue;
    bool told = false;
    {
      std::lock_guard lock(state.db.mutex);
      storage::Store& store = state.db.value;
      auto cut = storage::interrupted_threads(store);
      if (!cut) continue;
      const auto kept = std::ranges::find(*cut, id, &storage::Interrupted::thread_id);
      // Said whether or not the run's mark was stored as it started.
      storage::Interrupted thread{id, true, kept == cut->end() ? std::vector<storage::QueuedRow>{} : kept->queued};
      auto noted = note_one(store, thread, protocol::notice::kStoppedUnstored);
      if (noted) {
        // Sent under the lock, so entries reach clients in the order numbered.
        for (auto& entry : *noted) broadcast_message(state, protocol::ServerMessage::Entry{id, std::move(entry)});
      }
      // A deleted thread counts as settled; after any other failure the id stays for the next
      // round.
      told = noted || noted.error().message == "no such thread";
    }
    if (!told) continue;
    {
      std::lock_guard lock(state.unstored.mutex);
      state.unstored.value.erase(id);
    }
    state.signal_thread_list();
  }
}

}  // namespace velmoran::service
