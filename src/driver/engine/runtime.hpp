#pragma once

// A tool runtime: the registry of tools, its authorization, the lock every
// call holds for reading, the permission gate, the idle reaper, and the
// settings read from the environment while it is built.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/async.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/engine/leases.hpp"
#include "driver/engine/services.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

using velmoran::Result;

// One notice to the runtime's observer: a call (kind 0 succeeded, 1 refused,
// 2 failed) or a lifecycle notice (3 existing browser profile prepared, 5
// session started, 4 then 6 session ended).
struct ToolCallEvent {
  std::string tool;
  std::vector<std::string> classes;
  std::string tier;
  int kind = 0;
  std::int64_t time_ms = 0;
  std::optional<std::string> session;
  std::optional<std::string> refusal_code;
};

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // Must not block.
  virtual void observe(const ToolCallEvent& event) = 0;
};

enum class GateState : std::uint8_t { ready = 0, permissions_pending = 1, closed = 2 };

struct RuntimeOptions {
  std::optional<AuthorizationContext> authorization;  // none: a fresh standard one
  std::shared_ptr<EngineServices> services;           // none: the defaults
  std::shared_ptr<CallObserver> observer;
  // Registers the tools; called once with the fresh registry.
  std::function<void(ToolRegistry&)> register_tools;
  LeaseGates* gates = nullptr;                        // none: the process's
  // Runs once per idle pass with the two lifetimes (seconds): reclaims the
  // runtime's idle sessions and stops its idle recordings.
  std::function<void(std::uint64_t session_ttl, std::uint64_t recording_ttl)> reap_idle;
  std::chrono::milliseconds reaper_pass = std::chrono::seconds(30);
  // A platform check that the process may own the desktop: why not, or none.
  std::function<std::optional<std::string>()> not_interactive_reason;
};

class SessionRuntime {
 public:
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;
  ~SessionRuntime();

  [[nodiscard]] const std::string& runtime_id() const { return authorization_.runtime_id; }
  // "__quv_runtime_<id>:", the namespace of the runtime's sessions.
  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] const AuthorizationContext& authorization() const { return authorization_; }
  [[nodiscard]] const ToolRegistry& registry() const { return registry_; }
  [[nodiscard]] EngineServices& services() const { return *services_; }
  [[nodiscard]] CallObserver* observer() const { return observer_.get(); }
  [[nodiscard]] LeaseGates& gates() const { return *gates_; }
  [[nodiscard]] velmoran::async::RwLock& registry_lock() const { return registry_lock_; }
  [[nodiscard]] GateState gate() const { return static_cast<GateState>(std::min<std::uint8_t>(gate_.load(), 2)); }
  void set_gate(GateState s) { gate_.store(static_cast<std::uint8_t>(s)); }
  void touch(std::int64_t now_secs) { last_call_secs_.store(now_secs); }
  [[nodiscard]] std::int64_t last_call_secs() const { return last_call_secs_.load(); }
  [[nodiscard]] std::uint64_t session_idle_ttl() const { return session_ttl_; }
  [[nodiscard]] std::uint64_t recording_idle_ttl() const { return recording_ttl_; }

 private:
  friend Result<std::shared_ptr<SessionRuntime>> build_session_runtime(RuntimeOptions options);
  SessionRuntime() = default;
  void stop_reaper();

  AuthorizationContext authorization_;
  std::string prefix_;
  ToolRegistry registry_;
  std::shared_ptr<EngineServices> services_;
  std::shared_ptr<CallObserver> observer_;
  LeaseGates* gates_ = nullptr;
  mutable velmoran::async::RwLock registry_lock_;
  std::atomic<std::uint8_t> gate_{0};
  std::atomic<std::int64_t> last_call_secs_{0};
  std::uint64_t session_ttl_ = 300;
  std::uint64_t recording_ttl_ = 300;
  std::mutex reaper_mutex_;
  std::condition_variable reaper_wake_;
  bool reaper_stop_ = false;
  std::thread reaper_;
};

// Builds a runtime: the interactive-session check, the authorization with
// a fresh runtime id, the registry with the caller's tools, and the idle
// reaper, which holds only a weak reference to the runtime.
Result<std::shared_ptr<SessionRuntime>> build_session_runtime(RuntimeOptions options);

// Takes the registry lock for writing (waiting for running calls) and closes
// the gate: calls queued behind it then find the runtime closed.
boost::asio::awaitable<void> close_runtime(SessionRuntime& runtime);

// The id of the runtime whose tools this thread is registering, if any.
const std::string* runtime_being_built();

// A runtime id: 16 random bytes shaped as a version-4 UUID, as 32 lowercase
// hexadecimal digits.
std::string new_runtime_id();

// Whole seconds of an idle lifetime from the environment: a decimal from 1
// to 2^64-1 after at most one "+"; 300 for anything else or unset.
std::uint64_t read_idle_ttl_secs(const char* variable);

enum class Switch : std::uint8_t { on, off, unrecognised };
// "1", "on", "yes", "true" / "0", "no", "off", "false", trimmed, any ASCII case.
Switch parse_env_switch(std::string_view text);

// Registers the script tool last, unless it is turned off (then says why
// in the log).
void register_run_script(ToolRegistry& registry, const std::function<std::unique_ptr<DriverTool>()>& make);

// Why run_script is not offered (the variable or configuration key that
// turned it off), or none when it is.
std::optional<std::string> run_script_disabled_reason();

}  // namespace quv::engine
