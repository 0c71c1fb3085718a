#include "agent/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include "agent/codemode/codemode.hpp"
#include "agent/tools/shell.hpp"
#include "agent/turn/turn_loop.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/signal.hpp"

namespace velmoran::agent {

namespace asio = boost::asio;
using session::Session;

namespace {

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  ids::unique_random_bytes({reinterpret_cast<unsigned char*>(&seed), sizeof seed});
  return seed;
}

}  // namespace

std::size_t Agent::SeededHash::operator()(std::string_view key) const {
  // FNV-1a from a secret start, then a final mix of the whole word.
  std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

std::shared_ptr<Agent> Agent::new_agent(AgentSetup setup) {
  std::error_code ignored;
  std::filesystem::remove_all(setup.data_dir / "screens", ignored);
  computer::remove_stale_screens();
  if (auto ended = tools::end_jobs_of_earlier_life(setup.data_dir)) {
    log::info("velmoran_agent::tools", fmt::format("ended {} jobs left running by an earlier start", ended));
  }
  return std::shared_ptr<Agent>(new Agent(session::share_agent(std::move(setup))));
}

Agent::Agent(std::shared_ptr<const session::AgentShared> shared)
    : shared_(std::move(shared)), sessions_(0, SeededHash{random_seed()}) {}

std::shared_ptr<Session> Agent::create_session(session::SessionInit init) {
  if (auto loaded = find_session(init.thread_id)) return loaded;
  // Read before the registry lock, so a slow project folder holds up no
  // other thread's session.
  auto project = prompt::load_project_context(shared_->config_dir, init.cwd);
  // Held through the construction, so two loads of one thread build one session.
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(init.thread_id); it != sessions_.end()) return it->second;
  std::string id = init.thread_id;
  auto created = turn::open_session(shared_, std::move(init), std::move(project), [](const auto& session) {
    return std::vector<std::shared_ptr<tools::Tool>>{codemode::session_codemode_tool(session)};
  });
  sessions_.emplace(std::move(id), created);
  return created;
}

std::shared_ptr<Session> Agent::find_session(std::string_view thread_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(thread_id);
  return it == sessions_.end() ? nullptr : it->second;
}

namespace {

// Stops a stopped session's servers.
asio::awaitable<void> close_session(std::shared_ptr<Session> session) { co_await session->shutdown_session(); }

}  // namespace

void Agent::close_later(std::shared_ptr<Session> session) {
  session->stop_session(false);
  asio::co_spawn(shared_->executor, close_session(std::move(session)), asio::detached);
}

void Agent::unload_session(std::string_view thread_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(thread_id);
  if (it == sessions_.end()) return;
  auto session = std::move(it->second);
  sessions_.erase(it);
  close_later(std::move(session));
}

std::vector<std::string> Agent::idle_sessions(const Map& sessions, time::Clock::Duration limit) {
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions) {
    if (!session->session_busy() && session->idle_for() >= limit) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> Agent::unload_idle_sessions(time::Clock::Duration limit) {
  std::lock_guard lock(mutex_);
  auto ids = idle_sessions(sessions_, limit);
  for (const auto& id : ids) {
    auto it = sessions_.find(id);
    auto session = std::move(it->second);
    sessions_.erase(it);
    close_later(std::move(session));
  }
  return ids;
}

asio::awaitable<void> Agent::shutdown_all_sessions() {
  Map taken(0, SeededHash{0});
  {
    std::lock_guard lock(mutex_);
    taken.swap(sessions_);
    sessions_ = Map(0, SeededHash{random_seed()});
  }
  for (auto& [id, session] : taken) session->stop_session(true);
  // The closing work of all sessions runs at once; the last to end wakes us.
  if (taken.empty()) co_return;
  auto left = std::make_shared<std::atomic<std::size_t>>(taken.size());
  async::Signal done;
  for (auto& [id, session] : taken) {
    asio::co_spawn(shared_->executor, close_session(session), [left, done](std::exception_ptr) {
      if (left->fetch_sub(1) == 1) done.fire();
    });
  }
  co_await done.wait();
  // Killed jobs end at once; their exit watchers go before the executors do.
  for (auto& [id, session] : taken) co_await session->job_registry().wait_all_ended();
}

}  // namespace velmoran::agent
