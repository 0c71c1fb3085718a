#pragma once

// The root of the agent engine: what every session shares, the one ordered
// channel that carries their output to the service, and the registry of
// loaded sessions, one per thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/session/session.hpp"

namespace velmoran::agent {

using session::AgentSetup;

class Agent {
 public:
  // Clears the data directory's "screens" and starts the forwarding thread.
  static std::shared_ptr<Agent> new_agent(AgentSetup setup);

  // Where agent.toml and the agent's data are.
  [[nodiscard]] const std::filesystem::path& config_dir() const { return shared_->config_dir; }
  [[nodiscard]] const std::filesystem::path& data_dir() const { return shared_->data_dir; }

  // Blocking: a new session reads its project's instructions and skills.
  std::shared_ptr<session::Session> create_session(session::SessionInit init);
  std::shared_ptr<session::Session> find_session(std::string_view thread_id) const;
  void unload_session(std::string_view thread_id);
  // The ids of the sessions it removed: not busy, idle for at least `limit`.
  std::vector<std::string> unload_idle_sessions(time::Clock::Duration limit);
  // Stops every session with all its jobs; completes when all are closed.
  boost::asio::awaitable<void> shutdown_all_sessions();

 private:
  // A hash keyed per process, so thread ids cannot be picked to collide.
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(std::string_view key) const;
    using is_transparent = void;
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<session::Session>, SeededHash, std::equal_to<>>;

  explicit Agent(std::shared_ptr<const session::AgentShared> shared);
  // The ids of the map's sessions, in its order, that are not busy and idle
  // for at least `limit`. Called under the map's lock.
  static std::vector<std::string> idle_sessions(const Map& sessions, time::Clock::Duration limit);
  void close_later(std::shared_ptr<session::Session> session);

  std::shared_ptr<const session::AgentShared> shared_;
  mutable std::mutex mutex_;
  Map sessions_;
};

}  // namespace velmoran::agent
