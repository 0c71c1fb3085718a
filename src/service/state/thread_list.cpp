#include "service/state/thread_list.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "protocol/server_message.hpp"
#include "service/state/store_access.hpp"
#include "service/storage/projects.hpp"

namespace velmoran::service {

using protocol::ServerMessage;

Result<storage::ThreadList> stored_thread_list(ServiceState& state) {
  std::lock_guard building(state.thread_list.mutex);
  // Taken under the Store lock, the changes are all committed (or rolled
  // back), so a read begun after it sees each of them.
  storage::ListChanges changes;
  {
    std::lock_guard lock(state.db.mutex);
    changes = storage::take_list_changes(state.db.value);
  }
  auto read = [&](storage::Store& store) { return state.thread_list.value.refresh(store, std::move(changes)); };
  return read_now(state, read);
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
  std::lock_guard missing_lock(state.missing_workspaces.mutex);
  std::lock_guard starting_lock(state.starting.mutex);
  const auto& missing = state.missing_workspaces.value;
  const auto& starting = state.starting.value;
  for (auto& row : rows) {
    row.running_since = state.live.running_since(row.id);
    auto start = starting.empty() ? starting.end() : starting.find(row.id);
    if (start != starting.end() && row.prompted_at && !row.running_since) row.running_since = row.prompted_at;
    auto jobs = state.live.jobs(row.id);
    row.jobs = jobs.jobs;
    row.free_jobs = jobs.free_jobs;
    row.workspace_missing = !missing.empty() && missing.contains(row.id);
    if (start != starting.end() && !start->second) {
      row.setup = protocol::SetupStep::workspace;
    } else if (state.live.nix_shell(row.id)) {
      row.setup = protocol::SetupStep::nix_shell;
    } else {
      row.setup.reset();
    }
    row.compacting_since = state.live.compacting_since(row.id);
    row.screen = row.running_since && state.screens.info(row.id);
  }
}

boost::asio::awaitable<void> broadcast_thread(ServiceState& state) {
  auto rows = co_await thread_summaries(state);
  if (!rows) {
    log::error("velmoran_service", "list threads: " + rows.error().full());
    co_return;
  }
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
    timer.expires_after(pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace velmoran::service
