#pragma once

// What the daemon and the adapter ask of the session registry, and the
// registry's hooks for a session's start and end. Until the registry is
// built no session is kept: nothing is listed, released or ended, and the
// hooks are registered but never called.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/engine/services.hpp"

namespace quv::runtime {

// One live session as the registry's snapshot gives it.
struct SessionRecord {
  std::optional<std::string> label;
  bool implicit = false;
  bool ending = false;
  engine::TransportKind transport = engine::TransportKind::daemon;
  std::string client_kind = "cli";  // cli, direct, mcp, python_sdk, typescript_sdk
  std::string owner;
  std::string session_id;
  std::uint64_t started_seconds_ago = 0;
  std::uint64_t idle_seconds = 0;
  std::uint64_t expires_in_seconds = 0;
};

class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  // Every session, sorted, under the registry's lock.
  virtual std::vector<SessionRecord> snapshot() = 0;
  // Ends the sessions the transport of this key owns; how many it found.
  virtual std::size_t release_transport_sessions(std::string_view transport_key) = 0;
  // The registry still admits the session for the transport.
  virtual bool session_key_admitted(std::string_view session_key, std::string_view transport_key) = 0;
  virtual bool cursor_visible(std::string_view session_id) = 0;
  virtual bool recording_active(std::string_view session_id) = 0;
};

// The process's session-start and session-end hooks, each table in the
// order of registration.
class SessionHooks {
 public:
  using Hook = std::function<void(const std::string& registry_id)>;
  std::uint64_t register_end_hook(std::string name, Hook hook);
  std::uint64_t register_start_hook(Hook hook);
  void unregister_end_hook(std::uint64_t id);
  void unregister_start_hook(std::uint64_t id);
  // Called by the registry whenever a session ends, or starts or revives.
  void session_ended(const std::string& registry_id);
  void session_started(const std::string& registry_id);

 private:
  std::mutex mutex_;
  std::uint64_t next_end_ = 0;
  std::uint64_t next_start_ = 0;
  std::map<std::uint64_t, std::pair<std::string, Hook>> end_;
  std::map<std::uint64_t, Hook> start_;
};

SessionHooks& session_hooks();

// The directory while no registry keeps sessions.
std::shared_ptr<SessionDirectory> no_sessions();

}  // namespace quv::runtime
