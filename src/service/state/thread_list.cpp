/*
 * Builds the thread list clients see by laying live state over cached storage rows. The rows are
 * brought up to date under the cache's lock; live fields are then set on copied rows
 * (thread_summaries) or spliced as rewritten rows into kept JSON text (threads_message_text).
 * Locks are taken in a fixed order: the cache's before the Store's, and missing_workspaces before
 * starting. thread_list_loop turns signals into broadcasts of the whole list.
 */
#include "service/state/thread_list.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "protocol/server_message.hpp"
#include "service/state/store_access.hpp"
#include "service/storage/projects.hpp"

namespace velmoran::service {

using protocol::ServerMessage;

namespace {

// The list after the changes committed so far. Called under the cache's lock.
Result<storage::ThreadList> refresh_list(ServiceState& state) {
  // Taken under the Store lock, the changes are all committed (or rolled
  // back), so a read begun after it sees each of them.
  storage::ListChanges changes;
  {
    // This scope must close before read_now, which locks the same mutex when the service has no
    // read pool.
    std::lock_guard lock(state.db.mutex);
    changes = storage::take_list_changes(state.db.value);
  }
  // The changes are moved out on the first call, so this callable is good for one call.
  auto read = [&](storage::Store& store) { return state.thread_list.value.rows.refresh(store, std::move(changes)); };
  return read_now(state, read);
}

// `ends` holds the offset just past each row. Two rows of 10 and 12 bytes give '[' at 0, the first
// row at 1 to 10 and its end 11, the comma at 11, the second row at 12 to 23 and its end 24, and
// ']' at 24.
std::shared_ptr<const ThreadListText> write_list_text(storage::ThreadList list, std::size_t size_before) {
  auto text = std::make_shared<ThreadListText>();
  text->ends.reserve(list->size());
  text->at.reserve(list->size());
  // Sized from the text before, so a list of megabytes is not copied over
  // and over as it grows.
  text->rows.reserve(size_before + size_before / 8 + 64);
  text->rows += '[';
  for (const auto& row : *list) {
    if (!text->ends.empty()) text->rows += ',';
    text->rows += json::write(row);
    // The key is a view into the row's id, so it holds only while the list put in `from` below
    // does.
    text->at.emplace(row.id, text->ends.size());
    text->ends.push_back(text->rows.size());
  }
  text->rows += ']';
  text->from = std::move(list);
  return text;
}

}  // namespace

Result<storage::ThreadList> stored_thread_list(ServiceState& state) {
  std::lock_guard building(state.thread_list.mutex);
  return refresh_list(state);
}

Result<std::shared_ptr<const ThreadListText>> stored_thread_text(ServiceState& state) {
  std::lock_guard building(state.thread_list.mutex);
  auto list = refresh_list(state);
  if (!list) return std::unexpected(std::move(list.error()));
  // A failed refresh has returned by now and leaves the kept text as it was. The first call has no
  // earlier size, so it passes 0 and 64 bytes are reserved.
  auto& kept = state.thread_list.value.text;
  // Written again under the lock that changed the list, from that list.
  if (!kept || kept->from != *list) kept = write_list_text(std::move(*list), kept ? kept->rows.size() : 0);
  // Callers share this text; a later change puts a new one in the cache and leaves theirs intact.
  return kept;
}

text::Pieces threads_message_text(ServiceState& state, std::shared_ptr<const ThreadListText> kept,
                                  std::optional<std::uint64_t> reply_to) {
  const ThreadListText& text = *kept;
  // The rows with a live field, written afresh; every other row's text is
  // the one kept, as none of its fields but the stored ones are set.
  std::vector<std::size_t> live;
  // A thread that is marked but not in this list is passed over.
  auto mark = [&](std::string_view thread) {
    auto at = text.at.find(thread);
    if (at != text.at.end()) live.push_back(at->second);
  };
  {
    // Both locks are released before add_live_fields, which takes them again in the same order.
    std::lock_guard missing_lock(state.missing_workspaces.mutex);
    std::lock_guard starting_lock(state.starting.mutex);
    for (const auto& thread : state.missing_workspaces.value.ids) mark(thread);
    for (const auto& [thread, ready] : state.starting.value) mark(thread);
  }
  // Together the three sources must cover each thread add_live_fields would change: one that is
  // not marked goes out with its stored text.
  for (const auto& thread : state.live.marked()) mark(thread);
  // Several sources can mark the same thread. The splice below needs each place once and in rising
  // order, or `start - from` would wrap around.
  std::ranges::sort(live);
  live.erase(std::unique(live.begin(), live.end()), live.end());
  std::vector<protocol::ThreadSummary> rows;
  rows.reserve(live.size());
  // Copies, so the live fields never reach the cached list.
  for (auto k : live) rows.push_back((*text.from)[k]);
  add_live_fields(state, rows);

  // The text serialize_server_message gives for the same message.
  text::Pieces out(reply_to ? fmt::format(R"({{"type":"threads","reply_to":{},"threads":)", *reply_to)
                            : std::string(R"({"type":"threads","reply_to":null,"threads":)"));
  const std::string_view all = text.rows;
  std::size_t from = 0;
  for (std::size_t n = 0; n < live.size(); ++n) {
    const std::size_t k = live[n];
    // A row starts one byte after the end of the row before it, past the comma, and the first one
    // after '['. With ends 11 and 24 and both rows live, the shared slices are "[" (0 to 1), ","
    // (11 to 12) and "]" (from 24), with the fresh rows between them.
    const std::size_t start = k == 0 ? 1 : text.ends[k - 1] + 1;
    out.append_shared(kept, all.substr(from, start - from));
    out.append(json::write(rows[n]));
    from = text.ends[k];
  }
  out.append_shared(kept, all.substr(from));
  out.append("}");
  return out;
}

// The pointer goes into the caller's vector and holds until that vector is resized or destroyed.
protocol::ThreadSummary* find_summary(std::vector<protocol::ThreadSummary>& summaries, std::string_view thread_id) {
  auto found = std::ranges::find(summaries, thread_id, &protocol::ThreadSummary::id);
  return found == summaries.end() ? nullptr : &*found;
}

boost::asio::awaitable<Result<std::vector<protocol::ThreadSummary>>> thread_summaries(ServiceState& state) {
  auto copy = [&state]() -> Result<std::vector<protocol::ThreadSummary>> {
    auto list = stored_thread_list(state);
    if (!list) return std::unexpected(std::move(list.error()));
    // Each caller fills its own copy, outside the cache's lock.
    return **list;
  };
  auto rows = co_await async::run_blocking(state.blocking, std::move(copy));
  if (rows) add_live_fields(state, *rows);
  co_return rows;
}

void add_live_fields(ServiceState& state, std::vector<protocol::ThreadSummary>& rows) {
  // Both locks are held over the whole loop, so all rows are judged against one state of the two
  // sets.
  std::lock_guard missing_lock(state.missing_workspaces.mutex);
  std::lock_guard starting_lock(state.starting.mutex);
  const auto& missing = state.missing_workspaces.value.ids;
  const auto& starting = state.starting.value;
  for (auto& row : rows) {
    row.running_since = state.live.running_since(row.id);
    auto start = starting.empty() ? starting.end() : starting.find(row.id);
    // A starting thread counts as running from its prompt until the live state has a start of its
    // own. One without a prompt time stays as it is.
    if (start != starting.end() && row.prompted_at && !row.running_since) row.running_since = row.prompted_at;
    auto jobs = state.live.jobs(row.id);
    row.jobs = jobs.jobs;
    row.free_jobs = jobs.free_jobs;
    row.workspace_missing = !missing.empty() && missing.contains(row.id);
    // An entry that is not ready yet means the workspace step, and this wins over the nix shell. A
    // thread in neither step has the field cleared.
    if (start != starting.end() && !start->second) {
      row.setup = protocol::SetupStep::workspace;
    } else if (state.live.nix_shell(row.id)) {
      row.setup = protocol::SetupStep::nix_shell;
    } else {
      row.setup.reset();
    }
    row.compacting_since = state.live.compacting_since(row.id);
    // Uses the value set above, so a starting thread with a prompt time can show a screen too.
    row.screen = row.running_since && state.screens.info(row.id);
  }
}

boost::asio::awaitable<void> broadcast_thread(ServiceState& state) {
  auto rows = co_await thread_summaries(state);
  if (!rows) {
    log::error("velmoran_service", "list threads: " + rows.error().full());
    co_return;
  }
  // No reply_to, as a broadcast answers no single request.
  broadcast_message(state, protocol::ServerMessage::Threads{std::nullopt, std::move(*rows)});
}

void broadcast_message(ServiceState& state, protocol::ServerMessage message) {
  state.broadcast.send(std::make_shared<const protocol::ServerMessage>(std::move(message)));
}

boost::asio::awaitable<void> broadcast_projects(ServiceState& state) {
  auto listed = co_await with_store(state, [&state](storage::Store& store) -> Result<void> {
    auto projects = storage::list_projects(store);
    if (!projects) return std::unexpected(std::move(projects.error()));
    ServerMessage::Projects message{std::nullopt, {}};
    for (auto& p : *projects) {
      message.projects.push_back({std::move(p.id), std::move(p.path), std::move(p.origin), p.created_at});
    }
    // Sent under the lock, so two changes reach clients in the order made.
    broadcast_message(state, std::move(message));
    return {};
  });
  if (!listed) log::error("velmoran_service", "list projects: " + listed.error().full());
}

boost::asio::awaitable<void> thread_list_loop(std::shared_ptr<ServiceState> state,
                                              std::chrono::steady_clock::duration pause) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    co_await state->thread_list_signal->wait();
    co_await broadcast_thread(*state);
    // With the default of 100 ms this loop sends at most ten lists a second. Direct calls of
    // broadcast_thread, such as the one in purge_thread, are not held back by it.
    timer.expires_after(pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace velmoran::service
