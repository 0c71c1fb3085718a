#include "driver/sdk/sdk_adapter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

#include "base/json_tree.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/sdk/abi.hpp"
#include "driver/sdk/error.hpp"
#include "driver/sdk/executor.hpp"

namespace quv::sdk {

using boost::json::object;
using boost::json::value;

engine::CallOptions adapter_call_options(const value& arguments, engine::CallOptions given) {
  engine::CallOptions options;
  options.input_origin = trusted_call_options(arguments).input_origin;
  if (given.session_id && !given.session_id->empty()) options.session_id = std::move(given.session_id);
  if (given.transport_session_id && !given.transport_session_id->empty()) {
    options.transport_session_id = std::move(given.transport_session_id);
    options.transport_named = given.transport_named;
  }
  options.download_approved = given.download_approved;
  options.entry = given.entry;
  options.on_arrival = given.on_arrival;
  return options;
}

namespace {

boost::asio::awaitable<velmoran::Result<engine::ToolResult>> run_call(std::shared_ptr<engine::SessionRuntime> runtime,
                                                         std::string name, value arguments,
                                                         engine::CallOptions options) {
  auto called = co_await run_in_process_call(std::move(runtime), std::move(name), std::move(arguments),
                                             std::move(options));
  if (!called) co_return std::unexpected(std::move(called.error()));
  if (!*called) co_return velmoran::fail(SdkError{SdkError::Shutdown{}}.display());
  co_return std::move(**called);
}

}  // namespace

std::optional<std::string> adapter_session_label(const value& arguments, const engine::CallOptions& options) {
  if (auto label = engine::caller_session_label(arguments)) return std::string(*label);
  if (options.session_id && !options.session_id->empty() && *options.session_id != "default") return options.session_id;
  return std::nullopt;
}

std::optional<CaptureScope> read_capture_scope(const value& v) {
  const auto named = [](std::string_view word) -> std::optional<CaptureScope> {
    if (word == "auto") return CaptureScope::automatic;
    if (word == "window") return CaptureScope::window;
    if (word == "desktop") return CaptureScope::desktop;
    return std::nullopt;
  };
  if (v.is_string()) return named(v.get_string());
  if (const auto* o = v.if_object(); o && o->size() == 1 && o->begin()->value().is_null()) {
    return named(o->begin()->key());
  }
  return std::nullopt;
}

std::uint64_t SdkAdapter::Tables::next_ticket() {
  last_end_ticket = last_end_ticket == std::numeric_limits<std::uint64_t>::max() ? 1 : last_end_ticket + 1;
  return last_end_ticket;
}

boost::asio::awaitable<velmoran::Result<std::shared_ptr<SdkAdapter>>> create_sdk_adapter(
    std::shared_ptr<runtime::DirectRuntime> runtime, boost::asio::any_io_executor executor) {
  using Made = velmoran::Result<std::shared_ptr<SdkAdapter>>;
  if (!runtime || !runtime->engine()) co_return Made(velmoran::fail("SDK adapter requires a directly owned embedded runtime"));
  auto driver = QuvDriver::over_runtime(runtime->engine());
  if (!driver) co_return Made(velmoran::fail("load SDK tool inventory: " + driver.error().display()));
  auto listed = co_await driver->list_driver_tools();
  if (!listed) co_return Made(velmoran::fail("load SDK tool inventory: " + listed.error().display()));
  auto inventory = velmoran::json::parse_tree(*listed);
  if (!inventory) co_return Made(velmoran::fail("parse SDK tool inventory: " + inventory.error().message));
  const auto* o = inventory->if_object();
  const value* tools = o ? o->if_contains("tools") : nullptr;
  if (!tools || !tools->is_array()) co_return Made(velmoran::fail("SDK tool inventory omitted tools array"));
  const std::string& scope = runtime->engine()->prefix();
  constexpr std::string_view kPrefix = "__quv_runtime_";
  if (scope.size() <= kPrefix.size() + 1 || !scope.starts_with(kPrefix) || !scope.ends_with(':')) {
    co_return Made(velmoran::fail("SDK adapter received an invalid runtime scope"));
  }
  std::shared_ptr<SdkAdapter> adapter(new SdkAdapter(std::move(executor), std::move(*driver)));
  adapter->runtime_scope_ = scope;
  adapter->runtime_id_ = scope.substr(kPrefix.size(), scope.size() - kPrefix.size() - 1);
  adapter->tool_inventory_ = std::move(*inventory);
  adapter->written_inventory_ = std::make_shared<const std::string>(velmoran::json::write_sorted(adapter->tool_inventory_));
  adapter->runtime_ = std::move(runtime);
  adapter->engine_tools_.emplace(adapter->runtime_->engine());
  auto& registry = adapter->runtime_->session_registry();
  adapter->end_hook_ = registry.register_session_end_hook(
      "session_state", [scope, tables = adapter->tables_](const std::string& id) -> std::optional<std::string> {
        if (!id.starts_with(scope) || id.size() <= scope.size()) return std::nullopt;
        std::string label = id.substr(scope.size());
        if (label == "default") return std::nullopt;
        std::lock_guard lock(tables->mutex);
        tables->capture_scopes.try_emplace(label, CaptureScope::automatic);
        tables->ended_sessions[label] = tables->next_ticket();
        return std::nullopt;
      });
  adapter->start_hook_ =
      registry.register_session_start_hook([scope, tables = adapter->tables_](const std::string& id) {
        if (!id.starts_with(scope)) return;
        std::lock_guard lock(tables->mutex);
        tables->ended_sessions.erase(id.substr(scope.size()));
      });
  co_return Made(std::move(adapter));
}

SdkAdapter::~SdkAdapter() {
  auto& registry = runtime_->session_registry();
  registry.unregister_cleanup_hook(end_hook_);
  registry.unregister_session_start_hook(start_hook_);
}

bool SdkAdapter::tool_is_registered(std::string_view name) const {
  const auto& engine = *runtime_->engine();
  if (engine.gate() == engine::GateState::closed) return false;
  if (name == "type_text_chars") return true;
  if (name == "run_actions") name = "run_steps";
  return engine.registry().find(name) != nullptr;
}

bool SdkAdapter::has_tool(std::string_view name) { return name == "run_actions" || tool_is_registered(name); }

std::optional<value> SdkAdapter::permissions_pending_gate() const {
  if (runtime_->engine()->gate() != engine::GateState::permissions_pending) return std::nullopt;
  return mcp::tool_result_json(engine::refusal_result("permissions_pending", std::string(engine::kPermissionsPendingMessage)));
}

bool SdkAdapter::label_ended(std::string_view label) const {
  std::lock_guard lock(tables_->mutex);
  return tables_->ended_sessions.contains(label);
}

std::optional<CaptureScope> SdkAdapter::capture_scope(std::string_view label) const {
  std::lock_guard lock(tables_->mutex);
  auto it = tables_->capture_scopes.find(label);
  if (it == tables_->capture_scopes.end()) return std::nullopt;
  return it->second;
}

void SdkAdapter::undo_end_mark(const EndMark& mark) {
  std::lock_guard lock(tables_->mutex);
  auto it = tables_->ended_sessions.find(mark.label);
  if (it == tables_->ended_sessions.end() || it->second != mark.ticket) return;
  if (mark.before) {
    it->second = *mark.before;
  } else {
    tables_->ended_sessions.erase(it);
  }
}

boost::asio::awaitable<mcp::ToolAnswer> SdkAdapter::invoke_tool(std::string name, value arguments,
                                                               engine::CallOptions options) {
  auto called = co_await call_adapter_tool(std::move(name), std::move(arguments), std::move(options));
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return mcp::engine_tool_answer(*called, true);
}

boost::asio::awaitable<velmoran::Result<engine::ToolResult>> SdkAdapter::call_adapter_tool(
    std::string name, value arguments, engine::CallOptions options) {
  const bool lifecycle = name == "start_session" || name == "end_session";
  if (lifecycle) co_await lifecycle_lock_.lock();
  struct Unlock {
    velmoran::async::Mutex* lock;
    ~Unlock() {
      if (lock) lock->unlock();
    }
  } unlock{lifecycle ? &lifecycle_lock_ : nullptr};

  const auto label = adapter_session_label(arguments, options);
  std::optional<EndMark> mark;
  if (label) {
    std::lock_guard lock(tables_->mutex);
    tables_->capture_scopes.try_emplace(*label, CaptureScope::automatic);
    if (name == "end_session") {
      EndMark m{*label, 0, std::nullopt};
      if (auto it = tables_->ended_sessions.find(*label); it != tables_->ended_sessions.end()) m.before = it->second;
      m.ticket = tables_->next_ticket();
      tables_->ended_sessions[*label] = m.ticket;
      mark = std::move(m);
    }
  }
  auto entry = adapter_call_options(arguments, std::move(options));
  auto calling = run_call(runtime_->engine(), name, std::move(arguments), std::move(entry));
  auto called = co_await std::move(calling);
  if (!called) {
    if (mark) undo_end_mark(*mark);
    co_return std::unexpected(std::move(called.error()));
  }
  engine::ToolResult result = std::move(*called);
  if (result.error()) {
    if (mark) undo_end_mark(*mark);
    co_return result;
  }
  if (label) {
    std::optional<CaptureScope> scope;
    const auto* so = result.structured ? result.structured->if_object() : nullptr;
    if (const value* s = so ? so->if_contains("capture_scope") : nullptr) scope = read_capture_scope(*s);
    std::lock_guard lock(tables_->mutex);
    if (name == "start_session") tables_->ended_sessions.erase(*label);
    if (scope) tables_->capture_scopes[*label] = *scope;
  }
  co_return result;
}

boost::asio::awaitable<velmoran::Result<void>> SdkAdapter::end_named_session(std::string label) {
  object arguments{{"session", label}};
  engine::CallOptions options;
  std::string tool = "end_session";
  auto ended = co_await call_adapter_tool(std::move(tool), std::move(arguments), std::move(options));
  velmoran::Result<void> out;
  if (!ended) {
    out = std::unexpected(std::move(ended.error()));
  } else if (ended->error()) {
    std::string why = "the end_session tool reported an error";
    for (const auto& item : ended->content) {
      if (item.text && !item.text->empty()) {
        why = *item.text;
        break;
      }
    }
    out = velmoran::fail(std::string("end_session did not end session '") + label + "': " + why);
  }
  co_return out;
}

std::size_t SdkAdapter::release_scoped_sessions(std::string_view id) const {
  return runtime_->sessions().release_transport_sessions(runtime_scope_ + std::string(id));
}

boost::asio::awaitable<void> SdkAdapter::shutdown_adapter() { co_await engine::close_runtime(*runtime_->engine()); }

}  // namespace quv::sdk
