#include "driver/engine/runtime.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/tick_clock.hpp"
#include "base/time.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/engine/desktop_probe.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

namespace text = velmoran::text;

namespace {

constexpr std::string_view kToolTarget = "quv_driver_core::tool";

thread_local const std::string* building_runtime = nullptr;


constexpr std::string_view kNotInteractive = "Quv Driver requires an interactive desktop session: ";

}  // namespace

// What the runtime shares with its reaper's timers: a pass holds only this,
// never the runtime, so the runtime may go while a pass runs.
struct SessionRuntime::Shared {
  std::atomic<std::uint8_t> gate{0};
  std::mutex mutex;
  bool stopped = false;          // under mutex
  std::shared_ptr<void> timer;   // under mutex; dropping it cancels the next pass
  std::shared_ptr<velmoran::time::Clock> clock;
  std::function<void(const IdlePass&)> reap;
  std::chrono::milliseconds pass{0};
  std::uint64_t session_ttl = 300;
  std::uint64_t recording_ttl = 300;
  velmoran::time::WallClock idle_clock;  // what touch stamps and idle_secs reads
  std::atomic<std::int64_t> last_call_secs{0};

  // Whole seconds since the last call; 0 when the clock reads earlier.
  std::uint64_t idle_secs() const {
    const std::int64_t now = std::max<std::int64_t>(0, idle_clock() / 1000);
    const std::int64_t last = last_call_secs.load();
    return now > last ? static_cast<std::uint64_t>(now - last) : 0;
  }

  static void schedule(const std::shared_ptr<Shared>& self) {
    std::lock_guard lock(self->mutex);
    if (self->stopped) return;
    self->timer = self->clock->call_after(self->pass, [weak = std::weak_ptr<Shared>(self)] {
      auto shared = weak.lock();
      if (!shared || shared->gate.load() >= static_cast<std::uint8_t>(GateState::closed)) return;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->stopped) return;
      }
      shared->reap(IdlePass{shared->session_ttl, shared->recording_ttl, shared->idle_secs()});
      schedule(shared);
    });
  }
};

ToolResult session_owned_elsewhere(std::optional<std::string_view> public_label, TransportKind owner) {
  const std::string kind(transport_kind_name(owner));
  ToolResult r = refusal_result(
      "session_owned_by_other_transport",
      public_label ? "session '" + std::string(*public_label) + "' is live on another connection (" + kind +
                         "); make this call from that connection, or use a new session label here"
                   : "this session is live on another connection (" + kind + "); make this call from that connection");
  r.structured->get_object()["refusal"].get_object()["owner_transport"] = kind;
  return r;
}

ToolResult session_ended_refusal(std::optional<std::string_view> public_label) {
  return refusal_result(
      "session_ended",
      public_label ? "session '" + std::string(*public_label) + "' has ended; call start_session with session '" +
                         std::string(*public_label) + "' to start it again, or use a new session label"
                   : "this transport's unnamed session has ended; call start_session without a session label to "
                     "start a new one");
}

[[gnu::hot]] SessionName SessionRuntime::namespaced(std::string_view name) const {
  // Far more than the sessions that live at once: past it, a name is made
  // for the call that names it, and the table stays bounded.
  constexpr std::size_t kKeptNames = 4096;
  // A thread's calls mostly name the session its last call named: that one
  // is kept by the thread too, with the runtime it is in.
  struct Last {
    std::uint64_t runtime = 0;
    std::string name;
    SessionName namespaced;
  };
  thread_local Last last;
  if (last.runtime == serial_ && last.namespaced && last.name == name) return last.namespaced;
  const auto in_namespace = [&] {
    return name.empty() || name == "default" || name.starts_with(prefix_) ? std::string(name)
                                                                          : prefix_ + std::string(name);
  };
  SessionName found;
  {
    std::lock_guard lock(names_mutex_);
    if (auto it = names_.find(name); it != names_.end()) {
      found = SessionName::kept(it->second);
    } else if (names_.size() < kKeptNames) {
      found = SessionName::kept(names_.emplace(std::string(name), in_namespace()).first->second);
    }
  }
  if (!found) found = SessionName(in_namespace());
  last.runtime = serial_;
  last.name = name;
  last.namespaced = found;
  return found;
}

[[gnu::hot]] void SessionRuntime::touch() {
  // Calls in the same second leave the stamp, and its cache line, as it is;
  // nothing else is ordered by it.
  const std::int64_t now = std::max<std::int64_t>(0, shared_->idle_clock() / 1000);
  if (shared_->last_call_secs.load(std::memory_order_relaxed) != now) {
    shared_->last_call_secs.store(now, std::memory_order_relaxed);
  }
}

SessionRuntime::~SessionRuntime() {
  if (ceiling_) authorization::revoke_all_authorization_contexts(*ceiling_);
  stop_reaper();
}

void SessionRuntime::stop_reaper() {
  if (!shared_) return;
  std::shared_ptr<void> timer;  // dropped outside the lock: its clock may take it
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  timer = std::move(shared_->timer);
}

[[gnu::hot]] GateState SessionRuntime::gate() const {
  return static_cast<GateState>(std::min<std::uint8_t>(shared_->gate.load(), 2));
}

void SessionRuntime::set_gate(GateState s) { shared_->gate.store(static_cast<std::uint8_t>(s)); }

std::variant<AuthorizationContext, std::string> SessionRuntime::compatibility_authorization(std::string_view id) const {
  if (compatibility_mode_) return authorize_compatibility_mode(*ceiling_, id, *compatibility_mode_, compatibility_manifest_);
  return compatibility_session_authorization(*ceiling_, id);
}

Result<AuthorizationContext> SessionRuntime::fresh_authorization() const {
  if (!compatibility_) return authorization_;
  auto derived = compatibility_authorization(runtime_id());
  if (auto* error = std::get_if<std::string>(&derived)) return velmoran::fail(std::move(*error));
  return std::get<AuthorizationContext>(std::move(derived));
}

const std::string* runtime_being_built() { return building_runtime; }

std::string new_runtime_id() {
  std::string id = velmoran::ids::uuid_v4();
  std::erase(id, '-');
  return id;
}

namespace {

std::unexpected<BuildRuntimeError> refuse(BuildRuntimeError::Kind kind, velmoran::Error error) {
  return std::unexpected(BuildRuntimeError{kind, std::move(error)});
}
std::unexpected<BuildRuntimeError> refuse(BuildRuntimeError::Kind kind, std::string message) {
  return refuse(kind, velmoran::Error(std::move(message)));
}

}  // namespace

std::optional<std::string> not_interactive_refusal(const std::function<std::optional<std::string>()>& reason) {
  const auto why = reason ? reason() : desktop_unavailable_reason();
  if (!why) return std::nullopt;
  return std::string(kNotInteractive) + *why;
}

BuildRuntimeResult build_session_runtime(RuntimeOptions options) {
  using Kind = BuildRuntimeError::Kind;
  if (!options.services) {
    return refuse(Kind::other, "a tool runtime needs its engine services; pass RuntimeOptions::services");
  }
  if (options.reap_idle && !options.clock) {
    return refuse(Kind::other, "the idle reaper needs a clock for its timers; pass RuntimeOptions::clock");
  }
  if (auto refused = not_interactive_refusal(options.not_interactive_reason)) {
    return refuse(Kind::other, std::move(*refused));
  }
  std::shared_ptr<SessionRuntime> rt(new SessionRuntime());
  // Idle times are whole seconds, stamped on every call: on the tick's clock
  // unless the runtime was given a clock of its own.
  const auto* plain = options.wall_clock.target<std::int64_t (*)()>();
  const bool system_clock = !options.wall_clock || (plain && *plain == &velmoran::time::wall_ms);
  rt->wall_clock_ = options.wall_clock ? std::move(options.wall_clock) : velmoran::time::WallClock(&velmoran::time::wall_ms);
  rt->compatibility_ = options.ceiling != nullptr;
  if (rt->compatibility_) {
    rt->compatibility_mode_ = options.compatibility_mode;
    rt->compatibility_manifest_ = std::move(options.compatibility_manifest);
  }
  if (options.ceiling) {
    rt->ceiling_ = std::move(options.ceiling);
  } else if (auto built = authorization::build_environment_authorization()) {
    rt->ceiling_ = std::move(*built);
  } else if (!options.authorization) {
    // A mode the environment cannot give is named as such; a manifest it
    // cannot give speaks for itself.
    if (!authorization::permission_mode_from_env()) {
      return refuse(Kind::configuration, "authorization configuration is invalid: " + built.error().message);
    }
    return refuse(Kind::configuration, std::move(built.error()));
  } else {
    // A runtime given its authorization still has a ceiling: one that
    // allows that mode alone and opens no trusted session.
    policy::RuntimeAuthorizationCeiling only;
    only.allowed_modes = {options.authorization->mode};
    rt->ceiling_ = std::make_shared<authorization::DaemonAuthorizationCeiling>(std::move(only));
  }
  if (options.authorization) {
    rt->authorization_ = std::move(*options.authorization);
  } else {
    auto derived = rt->compatibility_authorization({});
    if (auto* error = std::get_if<std::string>(&derived)) return refuse(Kind::configuration, std::move(*error));
    rt->authorization_ = std::get<AuthorizationContext>(std::move(derived));
  }
  rt->authorization_.runtime_id = new_runtime_id();
  rt->prefix_ = authorization::runtime_session_namespace(rt->authorization_.runtime_id);
  static std::atomic<std::uint64_t> serials{0};
  rt->serial_ = ++serials;
  rt->services_ = std::move(options.services);
  rt->policies_ = options.policies ? options.policies : &policy::process_policies();
  // Consent deadlines on the runtime's wall clock; grant lifetimes and the
  // wait for an answer on its monotonic clock, when it has one.
  auto clocks = options.clock ? authorization::clocks_of(rt->wall_clock_, options.clock)
                              : std::make_shared<const authorization::Clocks>(
                                    authorization::Clocks{rt->wall_clock_, authorization::system_clocks()->monotonic});
  rt->consent_store_ = std::make_shared<authorization::ConsentStore>(
      std::make_shared<const authorization::ConsentContext>(authorization::make_consent_context(
          std::move(options.confirmation_provider), std::move(clocks), options.clock)));
  rt->process_table_ = std::make_shared<authorization::ProcessTerminationTable>();
  rt->observer_ = std::move(options.observer);
  rt->gates_ = options.gates ? std::move(options.gates) : LeaseGates::process();
  rt->shared_ = std::make_shared<SessionRuntime::Shared>();
  if (options.register_tools) {
    // Tools that key per-runtime data while they are built find the id here;
    // the slot is put back on every path.
    struct Building {
      const std::string* saved;
      explicit Building(const std::string* id) : saved(std::exchange(building_runtime, id)) {}
      ~Building() { building_runtime = saved; }
    } building(&rt->authorization_.runtime_id);
    options.register_tools(rt->registry_);
  }
  rt->close_state_ = std::move(options.close_state);
  rt->shared_->idle_clock = system_clock ? velmoran::time::WallClock(&velmoran::time::coarse_wall_ms) : rt->wall_clock_;
  rt->touch();
  rt->recording_ttl_ = read_idle_ttl_secs("QUV_DRIVER_RS_RECORDING_IDLE_TTL_SECS");
  rt->session_ttl_ = read_idle_ttl_secs("QUV_DRIVER_RS_SESSION_IDLE_TTL_SECS");
  if (options.reap_idle) {
    auto& shared = *rt->shared_;
    shared.clock = std::move(options.clock);
    shared.reap = std::move(options.reap_idle);
    shared.pass = options.reaper_pass;
    shared.session_ttl = rt->session_ttl_;
    shared.recording_ttl = rt->recording_ttl_;
    SessionRuntime::Shared::schedule(rt->shared_);
  }
  return rt;
}

boost::asio::awaitable<void> close_runtime(SessionRuntime& runtime) {
  runtime.stopping_.fire();
  auto writer = co_await runtime.registry_lock().write();
  runtime.set_gate(GateState::closed);
  runtime.stop_reaper();
  authorization::revoke_all_authorization_contexts(*runtime.ceiling());
  if (runtime.close_state_) co_await runtime.close_state_();
}

authorization::OwningRuntime owning_runtime(const std::shared_ptr<SessionRuntime>& runtime) {
  std::weak_ptr<SessionRuntime> weak = runtime;
  return {.runtime = runtime,
          .accepting_sessions =
              [weak] {
                auto rt = weak.lock();
                return rt && rt->gate() != GateState::closed;
              },
          .ceiling = runtime->ceiling(),
          .runtime_id = runtime->runtime_id()};
}

std::uint64_t read_idle_ttl_secs(const char* variable) {
  const char* raw = std::getenv(variable);
  if (!raw || !text::is_valid_utf8(raw)) return 300;
  auto value = text::plus_decimal(raw);
  if (!value || *value == 0) return 300;
  return *value;
}

Switch parse_env_switch(std::string_view raw) {
  std::string_view t = text::trim(raw);
  for (auto word : {"1", "on", "yes", "true"}) {
    if (text::ascii_iequals(t, word)) return Switch::on;
  }
  for (auto word : {"0", "no", "off", "false"}) {
    if (text::ascii_iequals(t, word)) return Switch::off;
  }
  return Switch::unrecognised;
}

void register_run_script(ToolRegistry& registry, const std::function<std::unique_ptr<DriverTool>()>& make) {
  if (auto reason = run_script_disabled_reason()) {
    velmoran::log::write(velmoran::log::Level::debug, kToolTarget, "run_script not offered: turned off by " + *reason);
    return;
  }
  registry.register_tool(make());
}

std::optional<std::string> run_script_disabled_reason() {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string_view(v);
  };
  if (auto v = env("QUV_DRIVER_DISABLE_RUN_SCRIPT"); v && parse_env_switch(*v) == Switch::on) {
    return "QUV_DRIVER_DISABLE_RUN_SCRIPT=1";
  }
  if (auto v = env("QUV_DRIVER_EXPERIMENTAL_SCRIPT"); v && parse_env_switch(*v) == Switch::off) {
    return "QUV_DRIVER_EXPERIMENTAL_SCRIPT=0";
  }
  if (auto v = read_driver_config_value("disable_run_script"); v && v->is_bool() && v->get_bool()) {
    return "\"disable_run_script\": true in config.json";
  }
  if (auto v = read_driver_config_value("experimental_script"); v && v->is_bool() && !v->get_bool()) {
    return "\"experimental_script\": false in config.json";
  }
  return std::nullopt;
}

}  // namespace quv::engine
