#include "agent/codemode/vm.hpp"

#include <quickjs.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "agent/codemode/lock_down.hpp"
#include "agent/codemode/search.hpp"
#include "base/js/host.hpp"
#include "base/threads.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::agent::codemode {

extern const std::string_view kPreludeSource;

// The waker runs after the lock is let go: the tool it wakes takes the lock
// at once, and would otherwise sleep on it. The end's runs under the lock,
// so that once the tool has seen the end the waker is never called again.
void EventQueue::send(VmEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    events_.push_back(std::move(event));
  }
  wake_();
}

void EventQueue::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (!closed_) wake_();
}

std::optional<VmEvent> EventQueue::try_receive(bool& ended) {
  std::lock_guard lock(mutex_);
  ended = events_.empty() && ended_;
  if (events_.empty()) return std::nullopt;
  VmEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

void SettlementQueue::send(Settlement settlement) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    settlements_.push_back(std::move(settlement));
  }
  changes_.fetch_add(1);
  changes_.notify_one();
}

void SettlementQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changes_.fetch_add(1);
  changes_.notify_one();
}

std::optional<Settlement> SettlementQueue::receive() {
  for (;;) {
    const std::uint32_t seen = changes_.load();
    {
      std::lock_guard lock(mutex_);
      if (!settlements_.empty()) {
        Settlement settlement = std::move(settlements_.front());
        settlements_.pop_front();
        return settlement;
      }
      if (closed_) return std::nullopt;
    }
    changes_.wait(seen);
  }
}

std::string out_of_memory_text() {
  return fmt::format("Error: null was thrown: the script most likely ran out of memory (it has {} MB)",
                     kMemoryLimit / (1024 * 1024));
}

namespace {

constexpr std::size_t kCodemodeStack = 8 * 1024 * 1024;
constexpr const char* kPreludeName = "codemode-prelude.js";
constexpr const char* kScriptName = "codemode.js";
// Takes the prelude's default export: this engine has no other way to
// reach a module's exports from outside.
constexpr std::string_view kBootstrap =
    "import prelude from \"codemode-prelude.js\";\n__codemode_take(prelude);\n";

// What the host functions share on the script's thread.
struct HostState {
  const ScriptJob* job = nullptr;
  EventQueue* events = nullptr;
  bool finished = false;
  bool imports_closed = false;
  JSValue entry = JS_UNDEFINED;
  // The promise of each tool call sent and not yet settled, by its id.
  // While there are any, the script has not stalled.
  std::unordered_map<std::uint32_t, JSValue> pending;
  std::uint32_t next_id = 1;
  JSContext* ctx = nullptr;

  HostState() = default;
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;
  ~HostState() {
    for (auto& [id, promise] : pending) JS_FreeValue(ctx, promise);
  }
};

HostState& state_of(JSContext* ctx) { return js::state_of<HostState>(ctx); }

// A JavaScript value's text; a string that holds a lone surrogate is
// mended, as the tool reads UTF-8 only.
std::optional<std::string> string_of(JSContext* ctx, JSValueConst value) {
  auto out = js::string_of(ctx, value);
  if (out && !text::is_valid_utf8(*out)) out = text::lossy_utf8(*out);
  return out;
}

// The engine refused something: its message, as the script sees it.
struct EngineFault {
  std::string message;
};

// A "text" argument: none when it is not a string.
std::optional<std::string> text_argument(JSContext* ctx, JSValueConst value) {
  if (!JS_IsString(value)) return std::nullopt;
  auto out = string_of(ctx, value);
  if (!out) throw EngineFault{};  // the exception is already pending
  return out;
}

double number_argument(JSContext* ctx, JSValueConst value, const char* function) {
  if (!JS_IsNumber(value)) throw EngineFault{fmt::format("host.{}: a number argument must be a number", function)};
  double out = 0;
  JS_ToFloat64(ctx, &out, value);
  return out;
}

// Runs one host function: too few arguments, an engine refusal and a C++
// fault all become a JavaScript exception, so nothing unwinds through the
// engine's C frames.
template <class F>
JSValue host_function(JSContext* ctx, int argc, int wanted, const char* name, F body) {
  try {
    if (argc < wanted) return JS_ThrowTypeError(ctx, "host.%s takes %d arguments", name, wanted);
    return body();
  } catch (const EngineFault& fault) {
    if (fault.message.empty()) return JS_EXCEPTION;
    return JS_ThrowTypeError(ctx, "%s", fault.message.c_str());
  } catch (const std::exception& fault) {
    return JS_ThrowInternalError(ctx, "the host failed: %s", fault.what());
  }
}

JSValue string_value(JSContext* ctx, std::string_view text) { return JS_NewStringLen(ctx, text.data(), text.size()); }

bool namespace_matches(const tools::ToolDefinition& tool, std::string_view wanted) {
  if (!tool.namespace_) return false;
  const std::string own = js_identifier(*tool.namespace_);
  return own == wanted || own == "mcp__" + std::string(wanted);
}

const ServerInfo* server_named(const ScriptJob& job, std::string_view name) {
  const auto it = std::ranges::find(job.servers, name, &ServerInfo::name);
  return it == job.servers.end() ? nullptr : &*it;
}

std::string host_search(const ScriptJob& job, std::string_view query, double limit, const std::optional<std::string>& ns) {
  std::size_t count = 0;
  if (limit >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    count = std::numeric_limits<std::size_t>::max();
  } else if (limit > 0) {
    count = static_cast<std::size_t>(limit);
  }
  const std::string wanted = ns && !ns->empty() ? js_identifier(*ns) : std::string();
  std::vector<tools::SearchRecord> records;
  for (const auto& tool : job.tools) {
    if (!wanted.empty() && !namespace_matches(tool, wanted)) continue;
    records.push_back(tools::tool_search_text(tool, tool.namespace_ ? server_named(job, *tool.namespace_) : nullptr));
  }
  json::Writer out;
  out.begin_array();
  for (const auto& name : rank_tools(query, records, count)) out.string(name);
  out.end_array();
  return std::move(out).str();
}

std::optional<std::string> host_namespace(const ScriptJob& job, std::string_view name) {
  const std::string wanted = js_identifier(name);
  std::vector<const tools::ToolDefinition*> candidates;
  for (const auto& tool : job.tools) {
    if (namespace_matches(tool, wanted)) candidates.push_back(&tool);
  }
  if (candidates.empty()) return std::nullopt;
  const std::string& ns = *candidates.front()->namespace_;
  const ServerInfo* server = server_named(job, ns);
  json::Writer out;
  out.begin_object();
  out.key("name");
  out.string(ns);
  if (server && server->description && !server->description->empty()) {
    out.key("description");
    out.string(*server->description);
  }
  if (server && server->instructions && !server->instructions->empty()) {
    out.key("instructions");
    out.string(*server->instructions);
  }
  out.key("tools");
  out.begin_array();
  for (const auto* tool : candidates) out.string(js_identifier(tool->name));
  out.end_array();
  out.end_object();
  return std::move(out).str();
}

// host.call(name, args, asText): the sent call's promise. With asText,
// `args` is the arguments' JSON text (or undefined for none); else the
// arguments themselves, whose text is written here where it is
// JSON.stringify's, and otherwise nothing is sent and the answer is false.
// The promise is made here and kept until the call settles: no executor and
// no resolving functions are made for it.
JSValue call_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return host_function(ctx, argc, 3, "call", [&] {
    std::string name = text_argument(ctx, argv[0]).value_or("");
    std::optional<std::string> arguments;
    if (JS_ToBool(ctx, argv[2]) > 0) {
      arguments = text_argument(ctx, argv[1]);
    } else if (!JS_IsUndefined(argv[1])) {
      arguments = js::json_text_of(ctx, argv[1]);
      if (!arguments) return JS_FALSE;
    }
    JSValue promise = JS_NewPendingPromise(ctx);
    if (JS_IsException(promise)) return promise;
    auto& state = state_of(ctx);
    const std::uint32_t id = state.next_id++;
    state.pending.emplace(id, JS_DupValue(ctx, promise));
    state.events->send(vm_event::Call{std::move(name), std::move(arguments), id});
    return promise;
  });
}

JSValue output_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return host_function(ctx, argc, 3, "output", [&] {
    const std::string kind = text_argument(ctx, argv[0]).value_or("");
    std::string data = text_argument(ctx, argv[1]).value_or("");
    OutputItem item;
    if (kind == "image") {
      item = output::Image{text_argument(ctx, argv[2]).value_or(""), std::move(data)};
    } else if (kind == "console") {
      item = output::Console{std::move(data)};
    } else {
      item = output::Text{std::move(data)};
    }
    state_of(ctx).events->send(vm_event::Output{std::move(item)});
    return JS_UNDEFINED;
  });
}

JSValue done_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return host_function(ctx, argc, 2, "done", [&] {
    const bool ok = JS_ToBool(ctx, argv[0]) > 0;
    std::string payload = text_argument(ctx, argv[1]).value_or("");
    auto& state = state_of(ctx);
    state.finished = true;
    state.events->send(vm_event::Done{ok, std::move(payload)});
    return JS_UNDEFINED;
  });
}

JSValue search_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return host_function(ctx, argc, 3, "search", [&] {
    const std::string query = text_argument(ctx, argv[0]).value_or("");
    const double limit = number_argument(ctx, argv[1], "search");
    return string_value(ctx, host_search(*state_of(ctx).job, query, limit, text_argument(ctx, argv[2])));
  });
}

JSValue namespace_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return host_function(ctx, argc, 1, "namespace", [&] {
    const auto found = host_namespace(*state_of(ctx).job, text_argument(ctx, argv[0]).value_or(""));
    return found ? string_value(ctx, *found) : JS_UNDEFINED;
  });
}

JSValue take_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc > 0) state_of(ctx).entry = JS_DupValue(ctx, argv[0]);
  return JS_UNDEFINED;
}

char* normalize_module(JSContext* ctx, const char*, const char* name, void*) {
  if (state_of(ctx).imports_closed) {
    JS_ThrowReferenceError(ctx, "a codemode script cannot import modules");
    return nullptr;
  }
  return js_strdup(ctx, name);
}

JSModuleDef* load_module(JSContext* ctx, const char* name, void*) {
  if (std::string_view(name) != kPreludeName) {
    JS_ThrowReferenceError(ctx, "no module named %s", name);
    return nullptr;
  }
  static const js::Compiled prelude(kPreludeSource, kPreludeName, JS_EVAL_TYPE_MODULE);
  JSValue compiled = prelude.load(ctx);
  if (JS_IsException(compiled)) return nullptr;
  auto* module = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(compiled));
  JS_FreeValue(ctx, compiled);
  return module;
}

// Values freed when the run ends, whichever way it does.
class Values {
 public:
  explicit Values(JSContext* ctx) : ctx_(ctx) {}
  ~Values() {
    for (auto& v : values_) JS_FreeValue(ctx_, v);
  }
  JSValue keep(JSValue v) {
    values_.push_back(v);
    return v;
  }

 private:
  JSContext* ctx_;
  std::vector<JSValue> values_;
};

// `script_error_text` of the exception pending in the engine, taking it out.
// Running out of memory reads the same whether the engine still had room
// for its own error or threw null.
std::string exception_text(JSContext* ctx) {
  JSValue error = JS_GetException(ctx);
  std::string out;
  if (JS_IsNull(error)) {
    out = out_of_memory_text();
  } else if (JS_IsObject(error)) {
    const auto property = [&](const char* key) -> std::optional<std::string> {
      JSValue v = JS_GetPropertyStr(ctx, error, key);
      std::optional<std::string> text;
      if (JS_IsException(v)) {
        JS_FreeValue(ctx, JS_GetException(ctx));
      } else if (JS_IsString(v)) {
        text = string_of(ctx, v);
        if (!text) JS_FreeValue(ctx, JS_GetException(ctx));
      }
      JS_FreeValue(ctx, v);
      return text;
    };
    const auto message = property("message");
    out = property("name").value_or("");
    if (out == "InternalError" && message == "out of memory") {
      out = out_of_memory_text();
    } else {
      if (message) out += ": " + *message;
      out += "\n" + property("stack").value_or("");
    }
    while (!out.empty() && text::trailing_white_space(out) > 0) out.resize(out.size() - text::trailing_white_space(out));
  } else if (auto text = string_of(ctx, error)) {
    out = std::move(*text);
  } else {
    JS_FreeValue(ctx, JS_GetException(ctx));
    out = "an exception";
  }
  JS_FreeValue(ctx, error);
  return out;
}

std::string store_json(const std::map<std::string, boost::json::value>& store) {
  json::Writer out;
  out.begin_object();
  for (const auto& [key, value] : store) {
    if (value.is_null()) continue;
    out.key(key);
    out.string(json::serialize(value));
  }
  out.end_object();
  return std::move(out).str();
}

std::string tools_json(const std::vector<tools::ToolDefinition>& tools) {
  json::Writer out;
  out.begin_array();
  for (const auto& tool : tools) {
    out.begin_object();
    out.key("name");
    out.string(tool.name);
    out.key("jsName");
    out.string(js_identifier(tool.name));
    out.key("description");
    out.string(describe_tool_text(tool));
    out.end_object();
  }
  out.end_array();
  return std::move(out).str();
}

// Runs every pending promise job; the exception of a job that failed is
// taken out at once, so the next job runs clean, and the first one is kept
// for the loop to report.
void drain_jobs(const js::Engine& engine, std::optional<std::string>& failed_job) {
  js::run_jobs(engine.rt(), [&engine] { return engine.stopped(); }, [&](JSContext* job_ctx) {
    std::string text = exception_text(job_ctx);
    if (!failed_job) failed_job = std::move(text);
    return true;
  });
}

// Settles a tool call's promise: with a result the engine's JSON reader
// takes, here; with anything else, through the prelude's settle and
// resolving functions made for it then. False, with the exception pending,
// when that threw.
bool settle_call(JSContext* ctx, HostState& state, const Settlement& settlement, JSValueConst controller,
                 JSValueConst settle) {
  const auto found = state.pending.find(settlement.id);
  if (found == state.pending.end()) return true;
  const JSValue promise = found->second;
  state.pending.erase(found);
  JSValue value = settlement.ok ? JS_ParseJSON(ctx, settlement.payload.c_str(), settlement.payload.size(), "<result>")
                                : JS_EXCEPTION;
  if (!JS_IsException(value)) {
    JS_SettlePromise(ctx, promise, value, false);
    JS_FreeValue(ctx, value);
    JS_FreeValue(ctx, promise);
    return true;
  }
  // The prelude reads it again, so that a refusal is its own error.
  if (settlement.ok) JS_FreeValue(ctx, JS_GetException(ctx));
  JSValue resolving[2];
  const bool made = JS_NewResolvingFunctions(ctx, promise, resolving) == 0;
  JS_FreeValue(ctx, promise);
  if (!made) return false;
  JSValue args[] = {resolving[0], resolving[1], JS_NewBool(ctx, settlement.ok), string_value(ctx, settlement.payload)};
  JSValue settled = JS_Call(ctx, settle, controller, 4, args);
  JS_FreeValue(ctx, args[3]);
  JS_FreeValue(ctx, resolving[0]);
  JS_FreeValue(ctx, resolving[1]);
  if (JS_IsException(settled)) return false;
  JS_FreeValue(ctx, settled);
  return true;
}

// The run on its engine; an error text when the engine itself failed.
std::optional<std::string> run_script(const ScriptJob& job, HostState& state, js::Engine& engine,
                                      SettlementQueue& settlements, const async::Signal& interrupt) {
  JSContext* ctx = engine.ctx();
  Values values(ctx);
  const auto failed = [&] { return std::optional<std::string>(exception_text(ctx)); };

  JSValue global = values.keep(JS_GetGlobalObject(ctx));
  JSValue host = values.keep(JS_NewObject(ctx));
  const js::Function functions[] = {{"call", call_function, 3},        {"output", output_function, 3},
                                     {"done", done_function, 2},        {"search", search_function, 3},
                                     {"namespace", namespace_function, 1}, {"lockDown", lock_down_function, 1}};
  if (!js::define_functions(ctx, host, functions)) return failed();

  // The prelude, reached through a bootstrap module and a helper that is
  // gone again before any script code runs.
  if (JS_SetPropertyStr(ctx, global, "__codemode_take", JS_NewCFunction(ctx, take_function, "take", 1)) < 0) {
    return failed();
  }
  JSValue loaded = JS_Eval(ctx, kBootstrap.data(), kBootstrap.size(), "codemode-bootstrap.js", JS_EVAL_TYPE_MODULE);
  if (JS_IsException(loaded)) return failed();
  JS_FreeValue(ctx, loaded);
  const JSAtom take = JS_NewAtom(ctx, "__codemode_take");
  JS_DeleteProperty(ctx, global, take, 0);
  JS_FreeAtom(ctx, take);
  state.imports_closed = true;
  std::optional<std::string> failed_job;
  drain_jobs(engine, failed_job);
  if (failed_job) return failed_job;
  values.keep(state.entry);
  if (!JS_IsFunction(ctx, state.entry)) return "the prelude has no entry function";

  const std::string tools = tools_json(job.tools);
  const std::string store = store_json(job.store);
  const std::string oom = out_of_memory_text();
  JSValue args[] = {host, values.keep(string_value(ctx, tools)), values.keep(string_value(ctx, store)),
                    values.keep(string_value(ctx, oom))};
  JSValue controller = values.keep(JS_Call(ctx, state.entry, JS_UNDEFINED, 4, args));
  if (JS_IsException(controller)) return failed();
  JSValue settle = values.keep(JS_GetPropertyStr(ctx, controller, "settle"));
  JSValue run = values.keep(JS_GetPropertyStr(ctx, controller, "run"));
  JSValue stalled = values.keep(JS_GetPropertyStr(ctx, controller, "stalled"));
  if (JS_IsException(settle) || JS_IsException(run) || JS_IsException(stalled)) return failed();

  // Nothing stands between the brace and the code, so line 1 of the code
  // is line 1 of codemode.js.
  const std::string wrapped = "(async (tools, console) => {" + job.code + "\n})";
  JSValue fn = values.keep(JS_Eval(ctx, wrapped.c_str(), wrapped.size(), kScriptName, JS_EVAL_TYPE_GLOBAL));
  if (JS_IsException(fn)) {
    state.events->send(vm_event::Done{false, exception_text(ctx)});
    return std::nullopt;
  }
  JSValue started = JS_Call(ctx, run, controller, 1, &fn);
  if (JS_IsException(started)) return failed();
  JS_FreeValue(ctx, started);

  for (;;) {
    drain_jobs(engine, failed_job);
    if (state.finished || interrupt.fired()) return std::nullopt;
    if (failed_job) {
      state.events->send(vm_event::Done{false, std::move(*failed_job)});
      return std::nullopt;
    }
    if (state.pending.empty()) {
      JSValue waits = JS_Call(ctx, stalled, controller, 0, nullptr);
      if (JS_IsException(waits)) return failed();
      const bool stall = JS_ToBool(ctx, waits) > 0;
      JS_FreeValue(ctx, waits);
      if (stall) return std::nullopt;
    }
    auto settlement = settlements.receive();
    if (!settlement) return std::nullopt;
    if (!settle_call(ctx, state, *settlement, controller, settle)) return failed();
  }
}

std::optional<std::string> codemode_host(const ScriptJob& job, EventQueue& events, SettlementQueue& settlements,
                                         const async::Signal& interrupt) {
  js::Engine engine({kMemoryLimit, kEngineStack}, [&interrupt] { return interrupt.fired(); });
  if (!engine.ok()) return "the script engine could not start: out of memory";
  JS_SetModuleLoaderFunc(engine.rt(), normalize_module, load_module, nullptr);
  HostState state;
  state.ctx = engine.ctx();
  state.job = &job;
  state.events = &events;
  engine.set_state(&state);
  return run_script(job, state, engine, settlements, interrupt);
}

}  // namespace

Result<ScriptHandle> spawn_script_thread(ScriptJob job, VmPermit permit, std::function<void()> wake) {
  ScriptHandle handle{std::make_shared<EventQueue>(std::move(wake)), std::make_shared<SettlementQueue>(),
                      async::Signal()};
  struct Owned {
    ScriptJob job;
    VmPermit permit;
  };
  auto owned = std::make_shared<Owned>(Owned{std::move(job), std::move(permit)});
  // A thread of its own with a big stack: scripts recurse deeply.
  auto started = threads::start_detached("codemode", [owned, handle] {
    std::optional<std::string> error;
    // Nothing escapes the thread: a fault ends this script only.
    try {
      error = codemode_host(owned->job, *handle.events, *handle.settlements, handle.interrupt);
    } catch (const std::exception& fault) {
      error = fault.what();
    } catch (...) {
      error = "the script's thread failed";
    }
    if (error && !handle.interrupt.fired()) handle.events->send(vm_event::Failed{std::move(*error)});
    owned->permit.release();
    handle.settlements->close();
    handle.events->end();
  }, kCodemodeStack);
  if (!started) return std::unexpected(started.error());
  return handle;
}

}  // namespace velmoran::agent::codemode
