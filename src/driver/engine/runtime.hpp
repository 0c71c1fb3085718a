#pragma once

// A tool runtime: the registry of tools, its services and authorization,
// the consent store and its provider, the lock every call holds for reading, the
// permission gate, the idle reaper, and the settings read from the
// environment while it is built.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/async.hpp"
#include "base/result.hpp"
#include "base/signal.hpp"
#include "base/time.hpp"
#include "driver/authorization/trusted_session.hpp"
#include "driver/engine/compatibility.hpp"
#include "driver/authorization/consent_request.hpp"
#include "driver/authorization/consent_store.hpp"
#include "driver/engine/leases.hpp"
#include "driver/engine/services.hpp"
#include "driver/engine/tool.hpp"
#include "driver/policy/permission_policy.hpp"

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

// One pass of the idle reaper: the two lifetimes and how long the runtime
// has gone without a call, all in seconds.
struct IdlePass {
  std::uint64_t session_ttl = 300;
  std::uint64_t recording_ttl = 300;
  std::uint64_t idle_secs = 0;
};

struct RuntimeOptions {
  // What the engine asks of the driver's other parts during a call. Required.
  std::shared_ptr<EngineServices> services;
  // The runtime's authorization. None: the process's mode and capability
  // manifest (QUV_DRIVER_PERMISSION_MODE, QUV_DRIVER_CAPABILITY_MANIFEST_FILE
  // and the rest) within the ceiling; a setting that cannot be honoured
  // fails the build with its text.
  std::optional<AuthorizationContext> authorization;
  // The ceiling trusted sessions are opened under, and within which calls
  // that bring no authorization of their own (a tool's call while no call
  // runs) take the process's mode. None: one built from the environment
  // for this runtime, and such calls run under the runtime's authorization.
  std::shared_ptr<authorization::DaemonAuthorizationCeiling> ceiling;
  // The mode and manifest a host's explicit options claim: with a ceiling,
  // the runtime and its fresh calls take them instead of the process's.
  std::optional<PermissionMode> compatibility_mode;
  std::shared_ptr<const CapabilityManifest> compatibility_manifest;
  // Who is asked for consent. None: every consent that needs a person is
  // refused ("no request-bound confirmation provider is available").
  std::shared_ptr<authorization::ConfirmationProvider> confirmation_provider;
  // The managed and user permission policies. None: the process's.
  const policy::PolicySlots* policies = nullptr;
  // The wall clock that expiries, manifests and grants are judged by.
  velmoran::time::WallClock wall_clock = &velmoran::time::wall_ms;
  std::shared_ptr<CallObserver> observer;
  // Registers the tools; called once with the fresh registry.
  std::function<void(ToolRegistry&)> register_tools;
  // Held by the runtime, so a call that unwinds after its caller has gone
  // still finds them. None: the process's.
  std::shared_ptr<LeaseGates> gates;
  // The idle reaper: runs once a pass, reclaiming the runtime's idle
  // sessions and stopping its idle recordings; on `clock`'s timers, which
  // it then needs. It may run a last time while the runtime goes, so it
  // must not hold the runtime.
  std::function<void(const IdlePass&)> reap_idle;
  std::shared_ptr<velmoran::time::Clock> clock;
  std::chrono::milliseconds reaper_pass = std::chrono::seconds(30);
  // What closing the runtime ends beside its gate, its reaper and its
  // contexts (the sessions it owns, what they kept, a recording), run under
  // the exclusive lock and awaited. Blocking work belongs on a pool.
  std::function<boost::asio::awaitable<void>()> close_state;
  // Why the process may not own the desktop, or none. None: the
  // platform's probe (desktop_unavailable_reason).
  std::function<std::optional<std::string>()> not_interactive_reason;
};

// Why a runtime was not built: authorization the options or the environment
// cannot give is the host's configuration; anything else (no interactive
// desktop, a missing piece) is not. The caller that owns the process's one
// direct runtime refuses a second one itself.
struct BuildRuntimeError {
  enum class Kind : std::uint8_t { configuration, other };
  Kind kind = Kind::other;
  velmoran::Error error;
};
// A name in a runtime's session namespace, built once: a view of the text
// the runtime keeps for as long as it lives, so a call copies no text and
// takes no atomic step, or, for a name made outside a runtime's table, a
// text of its own. Reads like std::optional<std::string>.
class SessionName {
 public:
  SessionName() = default;
  SessionName(std::string name)
      : owned_(std::make_shared<const std::string>(std::move(name))), text_(owned_.get()) {}
  SessionName(const char* name) : SessionName(std::string(name)) {}
  SessionName(std::optional<std::string> name) {
    if (name) *this = SessionName(std::move(*name));
  }
  explicit operator bool() const { return text_ != nullptr; }
  [[nodiscard]] const std::string& operator*() const { return *text_; }
  [[nodiscard]] const std::string* get() const { return text_; }
  void reset() {
    owned_.reset();
    text_ = nullptr;
  }

 private:
  friend class SessionRuntime;
  // A view of a text its runtime keeps until it goes.
  static SessionName kept(const std::string& text) {
    SessionName name;
    name.text_ = &text;
    return name;
  }

  std::shared_ptr<const std::string> owned_;
  const std::string* text_ = nullptr;
};

class SessionRuntime;
using BuildRuntimeResult = std::expected<std::shared_ptr<SessionRuntime>, BuildRuntimeError>;

class SessionRuntime {
 public:
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;
  ~SessionRuntime();

  [[nodiscard]] const std::string& runtime_id() const { return authorization_.runtime_id; }
  // "__quv_runtime_<id>:", the namespace of the runtime's sessions.
  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  // `name` in that namespace: an empty name, "default" and a name already
  // in it stay as they are.
  [[nodiscard]] SessionName namespaced(std::string_view name) const;
  // The name a caller knows a key in that namespace by: the key without it.
  [[nodiscard]] std::string_view public_name(std::string_view key) const {
    return key.starts_with(prefix_) ? key.substr(prefix_.size()) : key;
  }
  [[nodiscard]] const AuthorizationContext& authorization() const { return authorization_; }
  [[nodiscard]] const std::shared_ptr<authorization::DaemonAuthorizationCeiling>& ceiling() const { return ceiling_; }
  // The authorization of a call that brings none of its own.
  [[nodiscard]] Result<AuthorizationContext> fresh_authorization() const;
  [[nodiscard]] const ToolRegistry& registry() const { return registry_; }
  [[nodiscard]] EngineServices& services() const { return *services_; }
  [[nodiscard]] const policy::PolicySlots& policies() const { return *policies_; }
  [[nodiscard]] authorization::ConsentStore& consent_store() const { return *consent_store_; }
  // The processes launched for each session, which standard mode may stop.
  [[nodiscard]] authorization::ProcessTerminationTable& process_table() const { return *process_table_; }
  [[nodiscard]] std::weak_ptr<authorization::ConsentStore> consent_store_handle() const { return consent_store_; }
  [[nodiscard]] std::weak_ptr<authorization::ProcessTerminationTable> process_table_handle() const {
    return process_table_;
  }
  [[nodiscard]] std::int64_t now_ms() const { return wall_clock_(); }
  [[nodiscard]] CallObserver* observer() const { return observer_.get(); }
  [[nodiscard]] LeaseGates& gates() const { return *gates_; }
  [[nodiscard]] velmoran::async::RwLock& registry_lock() const { return registry_lock_; }
  [[nodiscard]] GateState gate() const;
  void set_gate(GateState s);
  // A call arrived: the runtime is in use now, by its wall clock.
  void touch();
  [[nodiscard]] std::uint64_t session_idle_ttl() const { return session_ttl_; }
  [[nodiscard]] std::uint64_t recording_idle_ttl() const { return recording_ttl_; }
  // Fired when the runtime starts closing: a call that could run on for
  // long (a script) hooks itself to it and ends early.
  [[nodiscard]] const velmoran::async::Signal& stopping() const { return stopping_; }

 private:
  friend BuildRuntimeResult build_session_runtime(RuntimeOptions options);
  friend boost::asio::awaitable<void> close_runtime(SessionRuntime& runtime);
  struct Shared;
  void stop_reaper();
  SessionRuntime() = default;

  AuthorizationContext authorization_;
  std::shared_ptr<authorization::DaemonAuthorizationCeiling> ceiling_;
  bool compatibility_ = false;  // fresh calls take the process's mode within the ceiling
  std::optional<PermissionMode> compatibility_mode_;  // the host's instead, when it gave one
  std::shared_ptr<const CapabilityManifest> compatibility_manifest_;
  [[nodiscard]] std::variant<AuthorizationContext, std::string> compatibility_authorization(std::string_view id) const;
  std::string prefix_;
  // Tells runtimes apart where a thread keeps its last name: never reused,
  // unlike an ended runtime's address.
  std::uint64_t serial_ = 0;
  // The names calls have used, each with its text in the namespace, kept
  // until the runtime goes (their views live in calls): a call builds none.
  mutable std::mutex names_mutex_;
  mutable std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> names_;
  ToolRegistry registry_;
  std::shared_ptr<EngineServices> services_;
  const policy::PolicySlots* policies_ = nullptr;
  std::shared_ptr<authorization::ConsentStore> consent_store_;
  std::shared_ptr<authorization::ProcessTerminationTable> process_table_;
  velmoran::time::WallClock wall_clock_;
  std::shared_ptr<CallObserver> observer_;
  std::shared_ptr<LeaseGates> gates_;
  mutable velmoran::async::RwLock registry_lock_;
  std::uint64_t session_ttl_ = 300;
  std::uint64_t recording_ttl_ = 300;
  std::function<boost::asio::awaitable<void>()> close_state_;
  velmoran::async::Signal stopping_;
  // The gate and the reaper's state, shared with the reaper's timers so a
  // pass never touches the runtime itself.
  std::shared_ptr<Shared> shared_;
};

// Builds a runtime: the interactive-desktop check, the services, the
// authorization with a fresh runtime id, the registry with the caller's
// tools, and the idle reaper.
BuildRuntimeResult build_session_runtime(RuntimeOptions options);

// The interactive-desktop check alone: the sentence a runtime's build
// refuses with when `reason` (none: the platform's probe) names why the
// process may not own the desktop, or none. A client that is about to start
// a daemon in its own environment asks it first.
std::optional<std::string> not_interactive_refusal(
    const std::function<std::optional<std::string>()>& reason = nullptr);

// Fires `stopping`, takes the registry lock for writing (waiting for running
// calls, which the signal hurries along) and closes the gate: calls queued
// behind it then find the runtime closed. Its reaper stops, every context of
// its ceiling ends, as they do when the runtime goes, then its `close_state`
// runs. Closing again finds nothing left.
boost::asio::awaitable<void> close_runtime(SessionRuntime& runtime);

// The runtime as trusted sessions are opened on it: until it closes.
authorization::OwningRuntime owning_runtime(const std::shared_ptr<SessionRuntime>& runtime);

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
