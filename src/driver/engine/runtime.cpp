#include "driver/engine/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ids.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

namespace text = velmoran::text;

namespace {

constexpr std::string_view kToolTarget = "quv_driver_core::tool";

thread_local const std::string* building_runtime = nullptr;

std::int64_t wall_secs() { return velmoran::time::wall_ms() / 1000; }

void reap_loop(std::weak_ptr<SessionRuntime> weak, std::mutex& mutex, std::condition_variable& wake,
               const bool& stop, const std::function<void(std::uint64_t, std::uint64_t)>& reap,
               std::chrono::milliseconds pass, std::uint64_t session_ttl, std::uint64_t recording_ttl) {
  std::unique_lock lock(mutex);
  for (;;) {
    if (wake.wait_for(lock, pass, [&] { return stop; })) return;
    lock.unlock();
    {
      auto runtime = weak.lock();
      if (!runtime || runtime->gate() == GateState::closed) return;
      if (reap) reap(session_ttl, recording_ttl);
    }
    lock.lock();
  }
}

}  // namespace

ToolResult EngineServices::session_owned_elsewhere(const SessionRequest& request) {
  std::string where(request.transport);
  if (request.public_label) {
    return refusal_result("session_owned_by_other_transport",
                          "session '" + std::string(*request.public_label) + "' is live on another connection (" + where +
                              "); make this call from that connection, or use a new session label here");
  }
  return refusal_result("session_owned_by_other_transport",
                        "this session is live on another connection (" + where +
                            "); make this call from that connection");
}

boost::asio::awaitable<std::optional<ToolResult>> EngineServices::admit_protected(ProtectedCall&) {
  co_return std::nullopt;
}

SessionRuntime::~SessionRuntime() { stop_reaper(); }

void SessionRuntime::stop_reaper() {
  {
    std::lock_guard lock(reaper_mutex_);
    reaper_stop_ = true;
  }
  reaper_wake_.notify_all();
  if (reaper_.joinable()) {
    // The last reference can be dropped by the reaper's own pass.
    if (reaper_.get_id() == std::this_thread::get_id()) {
      reaper_.detach();
    } else {
      reaper_.join();
    }
  }
}

const std::string* runtime_being_built() { return building_runtime; }

std::string new_runtime_id() {
  std::string id = velmoran::ids::uuid_v4();
  std::erase(id, '-');
  return id;
}

Result<std::shared_ptr<SessionRuntime>> build_session_runtime(RuntimeOptions options) {
  if (options.not_interactive_reason) {
    if (auto reason = options.not_interactive_reason()) {
      return velmoran::fail("Quv Driver requires an interactive Windows user session: " + *reason);
    }
  }
  std::shared_ptr<SessionRuntime> rt(new SessionRuntime());
  rt->authorization_ = options.authorization.value_or(AuthorizationContext{});
  rt->authorization_.runtime_id = new_runtime_id();
  rt->prefix_ = "__quv_runtime_" + rt->authorization_.runtime_id + ":";
  rt->services_ = options.services ? options.services : std::make_shared<EngineServices>();
  rt->observer_ = std::move(options.observer);
  rt->gates_ = options.gates ? options.gates : &LeaseGates::process();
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
  rt->touch(wall_secs());
  rt->recording_ttl_ = read_idle_ttl_secs("QUV_DRIVER_RS_RECORDING_IDLE_TTL_SECS");
  rt->session_ttl_ = read_idle_ttl_secs("QUV_DRIVER_RS_SESSION_IDLE_TTL_SECS");
  std::weak_ptr<SessionRuntime> weak = rt;
  auto* raw = rt.get();
  rt->reaper_ = std::thread([weak, raw, pass = options.reaper_pass, reap = std::move(options.reap_idle)] {
    reap_loop(weak, raw->reaper_mutex_, raw->reaper_wake_, raw->reaper_stop_, reap, pass, raw->session_ttl_,
              raw->recording_ttl_);
  });
  return rt;
}

boost::asio::awaitable<void> close_runtime(SessionRuntime& runtime) {
  auto writer = co_await runtime.registry_lock().write();
  runtime.set_gate(GateState::closed);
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
    velmoran::log::info(kToolTarget, "run_script not offered: turned off by " + *reason);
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
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::nullopt;
  std::ifstream file(std::string(home) + "/.quv-driver/config.json", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream body;
  body << file.rdbuf();
  auto tree = velmoran::json::parse_tree(body.str());
  if (!tree || !tree->is_object()) return std::nullopt;
  const auto& config = tree->get_object();
  if (const auto* v = config.if_contains("disable_run_script"); v && v->is_bool() && v->get_bool()) {
    return "\"disable_run_script\": true in config.json";
  }
  if (const auto* v = config.if_contains("experimental_script"); v && v->is_bool() && !v->get_bool()) {
    return "\"experimental_script\": false in config.json";
  }
  return std::nullopt;
}

}  // namespace quv::engine
