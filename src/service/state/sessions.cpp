#include "service/state/sessions.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "base/log.hpp"
#include "service/state/interruptions.hpp"
#include "service/state/store_access.hpp"
#include "service/state/workspaces.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/vcs/repo.hpp"

namespace velmoran::service {
namespace {

constexpr std::string_view kTarget = "velmoran_service";

void forget_run(ServiceState& state, const std::string& id) {
  state.screens.clear(id);
  state.live.finish_run(id);
  state.live.forget(id);
}

}  // namespace

Result<StoredThread> read_stored_thread(storage::Store& store, const std::string& id) {
  auto cwd = storage::thread_cwd(store, id);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  if (!*cwd) return fail("no such thread");
  auto workspace = storage::thread_workspace(store, id);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto model = storage::thread_model_effort(store, id);
  if (!model) return std::unexpected(std::move(model.error()));
  auto entries = storage::load_entries(store, id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto tools = storage::thread_tools(store, id);
  if (!tools) return std::unexpected(std::move(tools.error()));
  return StoredThread{{id, std::move(**cwd), entries->value_or(std::vector<protocol::Entry>{}), std::move(*tools),
                       std::move(model->model), std::move(model->effort)},
                      std::move(*workspace)};
}

std::shared_ptr<agent::session::Session> loaded_session(ServiceState& state, const std::string& thread_id) {
  return state.agent ? state.agent->find_session(thread_id) : nullptr;
}

boost::asio::awaitable<Result<std::shared_ptr<agent::session::Session>>> load_session(
    ServiceState& state, std::string thread_id, std::optional<StoredThread> stored) {
  if (!state.agent) co_return fail("running agents is not available on this host yet");
  if (auto session = state.agent->find_session(thread_id)) co_return session;
  if (!stored) {
    auto read = co_await with_store(
        state, [&thread_id](storage::Store& store) { return read_stored_thread(store, thread_id); });
    if (!read) co_return std::unexpected(std::move(read.error()));
    stored = std::move(*read);
  }
  // A jj workspace is snapshotted (and repaired when stale) before the
  // session reads its files; what the command says does not matter here.
  if (stored->workspace) {
    auto refresh = [folder = std::filesystem::path(*stored->workspace)] {
      vcs::refresh_workspace(folder);
      return true;
    };
    auto refreshed = co_await async::run_blocking_checked(state.blocking, "refresh the workspace", refresh);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  }
  state.screens.clear(thread_id);
  log::info(kTarget, "session loaded", {{"thread", thread_id}});
  // A new session reads its project's files.
  auto create = [&state, &stored] { return state.agent->create_session(std::move(stored->init)); };
  co_return co_await async::run_blocking(state.blocking, std::move(create));
}

void unload_session(ServiceState& state, const std::string& thread_id) {
  state.screens.clear(thread_id);
  if (state.agent) {
    bool loaded = state.agent->find_session(thread_id) != nullptr;
    state.agent->unload_session(thread_id);
    if (loaded) state.live.finish_run(thread_id);
  }
  state.live.forget(thread_id);
}

std::vector<std::string> unload_idle_sessions(ServiceState& state, std::chrono::steady_clock::duration limit) {
  if (!state.agent) return {};
  auto ids = state.agent->unload_idle_sessions(limit);
  for (const auto& id : ids) forget_run(state, id);
  return ids;
}

void maintenance_cycle(ServiceState& state, std::uint64_t cycle) {
  if (cycle % 6 != 0) return;
  for (const auto& id : unload_idle_sessions(state, kIdleLimit)) {
    log::info(kTarget, "unloaded idle session", {{"thread", id}});
  }
}

boost::asio::awaitable<void> maintenance_loop(std::shared_ptr<ServiceState> state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (std::uint64_t cycle = 1;; ++cycle) {
    auto sweep = [&state] { return sweep_workspaces(*state); };
    auto swept = co_await async::run_blocking_checked(state->blocking, "sweep workspaces", sweep);
    if (swept && !*swept) swept = std::unexpected(std::move(swept->error()));
    if (!swept) log::error(kTarget, swept.error().full());
    // A run its log could not hold is told of once the Store takes it.
    (void)co_await async::run_blocking(state->blocking, [&state] {
      note_stopped_runs(*state);
      return true;
    });
    maintenance_cycle(*state, cycle);
    timer.expires_after(kMaintenancePause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace velmoran::service
