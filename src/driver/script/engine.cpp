#include "driver/script/engine.hpp"

#include <quickjs.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>

#include "base/js/host.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace quv::script {

extern const std::string_view kPreludeSource;

namespace json = boost::json;
namespace text = velmoran::text;
using boost::json::object;
using boost::json::value;

void ReplySlot::answer(HostReply reply) {
  {
    std::lock_guard lock(mutex_);
    if (reply_ || closed_) return;
    reply_ = std::move(reply);
    settled_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

void ReplySlot::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    settled_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

ReplySlot::Waited ReplySlot::wait_until(SteadyInstant until, HostReply& out) {
  velmoran::threads::spin_until([this] { return settled_.load(std::memory_order_acquire); }, kHandOffSpin);
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return reply_.has_value() || closed_; });
  if (reply_) {
    out = std::move(*reply_);
    reply_.reset();
    return Waited::answered;
  }
  return closed_ ? Waited::closed : Waited::timed_out;
}

bool EngineLink::send(HostRequest request) {
  std::lock_guard lock(mutex_);
  if (gone_) return false;
  requests_.push_back(std::move(request));
  pending_.store(true, std::memory_order_release);
  wake_.poke();
  return true;
}

void EngineLink::finish(ScriptOutcome outcome) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (gone_) return;
  outcome_ = std::move(outcome);
  pending_.store(true, std::memory_order_release);
  wake_.poke();
}

std::optional<HostRequest> EngineLink::take_request() {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return std::nullopt;
  HostRequest request = std::move(requests_.front());
  requests_.pop_front();
  pending_.store(!requests_.empty() || outcome_.has_value(), std::memory_order_release);
  return request;
}

std::optional<ScriptOutcome> EngineLink::take_outcome() {
  std::lock_guard lock(mutex_);
  auto out = std::move(outcome_);
  outcome_.reset();
  pending_.store(!requests_.empty(), std::memory_order_release);
  return out;
}

bool EngineLink::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void EngineLink::let_go() {
  std::deque<HostRequest> dropped;
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    wake_ = {};
    dropped.swap(requests_);
    outcome_.reset();
  }
  for (auto& request : dropped) request.reply->close();
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::exception: return "exception";
    case FailureKind::syntax: return "syntax";
    case FailureKind::timeout: return "timeout";
    case FailureKind::cancelled: return "cancelled";
    case FailureKind::memory: return "memory";
    case FailureKind::stalled: return "stalled";
    case FailureKind::internal: return "internal";
  }
  return "internal";
}

namespace {

constexpr std::size_t kConsoleLines = 200;
constexpr std::size_t kConsoleBytes = 32768;
constexpr std::size_t kConsoleLineChars = 2000;
constexpr std::size_t kUncheckedStack = 16 * 1024 * 1024;
constexpr auto kReplyGrace = std::chrono::milliseconds(250);

constexpr std::string_view kCancelled = "the script was cancelled";
constexpr std::string_view kTimedOut = "the script's wall-time limit was reached";
constexpr std::string_view kStalled =
    "the script awaited something that never settles (a promise nothing resolves); run_script has no timers or "
    "events, only driver calls";

std::atomic<unsigned> live_threads{0};

// What the bridge functions of one run share.
struct RunState {
  const EngineConfig& config;
  std::atomic<std::uint32_t> calls{0};
  std::mutex console_mutex;
  std::vector<std::string> console;
  std::size_t console_bytes = 0;
  bool console_truncated = false;
  std::mutex done_mutex;
  std::optional<std::string> done;

  [[nodiscard]] bool cancelled() const { return config.cancel->load(); }
  [[nodiscard]] bool past_deadline() const { return std::chrono::steady_clock::now() >= config.deadline; }
};

RunState& state_of(JSContext* ctx) { return velmoran::js::state_of<RunState>(ctx); }

using velmoran::js::string_of;

// A string argument, or the conversion error thrown into the script.
std::optional<std::string> string_argument(JSContext* ctx, int argc, JSValueConst* argv, int index) {
  if (index >= argc || !JS_IsString(argv[index])) {
    JS_ThrowTypeError(ctx, "argument %d must be a string", index + 1);
    return std::nullopt;
  }
  return string_of(ctx, argv[index]);
}

std::string reply_text(const HostReply& reply, std::optional<std::uint32_t> call) {
  object o;
  if (reply) {
    o["ok"] = true;
    o["result"] = *reply;
  } else {
    o["ok"] = false;
    o["error"] = reply.error().message;
    o["code"] = reply.error().code ? value(*reply.error().code) : value(nullptr);
    o["call"] = call ? value(*call) : value(nullptr);
  }
  return json::serialize(o);
}

HostReply failed(std::string_view message, std::string_view code) {
  return std::unexpected(CallFailure{std::string(message), std::string(code)});
}

std::string host_bridge(RunState& state, std::string op, std::string_view args_text, std::uint32_t line) {
  const EngineConfig& config = state.config;
  if (op == "platform") return reply_text(value(config.platform), std::nullopt);
  if (state.cancelled()) return reply_text(failed(kCancelled, "cancelled"), std::nullopt);
  std::optional<std::uint32_t> call;
  if (op != "sleep") {
    const std::uint32_t n = state.calls.fetch_add(1) + 1;
    if (n > config.max_calls) {
      state.calls.fetch_sub(1);
      return reply_text(failed("driver call limit reached (max_calls=" + std::to_string(config.max_calls) + ")",
                               "call_limit"),
                        std::nullopt);
    }
    call = n;
  }
  boost::system::error_code ec;
  value args = json::parse(args_text, ec);
  if (ec) return reply_text(failed("bad arguments: " + ec.message(), "invalid_args"), call);
  if (!args.is_object()) return reply_text(failed("arguments must be an object", "invalid_args"), call);

  auto slot = std::make_shared<ReplySlot>();
  HostRequest request{slot, std::move(op), std::move(args.as_object()), line, call.value_or(0)};
  if (config.run_here) {
    if (auto here = config.run_here(request)) return reply_text(*here, call);
  }
  if (!config.link || !config.link->send(std::move(request))) {
    config.cancel->store(true);
    return reply_text(failed(kCancelled, "cancelled"), call);
  }
  const auto now = std::chrono::steady_clock::now();
  const auto until = std::max(now, config.deadline) + kReplyGrace;
  HostReply reply;
  switch (slot->wait_until(until, reply)) {
    case ReplySlot::Waited::answered: return reply_text(reply, call);
    case ReplySlot::Waited::timed_out: return reply_text(failed(kTimedOut, "timeout"), call);
    case ReplySlot::Waited::closed: break;
  }
  config.cancel->store(true);
  return reply_text(failed(kCancelled, "cancelled"), call);
}

JSValue js_host(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto op = string_argument(ctx, argc, argv, 0);
  if (!op) return JS_EXCEPTION;
  auto args = string_argument(ctx, argc, argv, 1);
  if (!args) return JS_EXCEPTION;
  double line = 0;
  if (argc < 3 || !JS_IsNumber(argv[2])) return JS_ThrowTypeError(ctx, "argument 3 must be a number");
  if (JS_ToFloat64(ctx, &line, argv[2]) < 0) return JS_EXCEPTION;
  if (!(line >= 0 && line <= std::numeric_limits<std::uint32_t>::max()) || std::floor(line) != line) {
    return JS_ThrowRangeError(ctx, "argument 3 must be an integer 0 to 4294967295");
  }
  const std::string reply = host_bridge(state_of(ctx), std::move(*op), *args, static_cast<std::uint32_t>(line));
  return JS_NewStringLen(ctx, reply.data(), reply.size());
}

void console_append(RunState& state, std::string_view level, std::string_view line_text) {
  std::lock_guard lock(state.console_mutex);
  if (state.console.size() >= kConsoleLines || state.console_bytes >= kConsoleBytes) {
    state.console_truncated = true;
    return;
  }
  std::string line = level == "log" || level == "info" ? std::string(line_text)
                                                         : "[" + std::string(level) + "] " + std::string(line_text);
  bool cut = false;
  std::string kept(text::first_chars(line, kConsoleLineChars, &cut));
  if (cut) kept += "\xE2\x80\xA6";
  state.console_bytes += kept.size();
  state.console.push_back(std::move(kept));
}

JSValue js_log(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto level = string_argument(ctx, argc, argv, 0);
  if (!level) return JS_EXCEPTION;
  auto line = string_argument(ctx, argc, argv, 1);
  if (!line) return JS_EXCEPTION;
  console_append(state_of(ctx), *level, *line);
  return JS_UNDEFINED;
}

JSValue js_done(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto settled = string_argument(ctx, argc, argv, 0);
  if (!settled) return JS_EXCEPTION;
  RunState& state = state_of(ctx);
  std::lock_guard lock(state.done_mutex);
  if (!state.done) state.done = std::move(*settled);
  return JS_UNDEFINED;
}

JSValue js_native(JSContext* ctx, JSValueConst, int, JSValueConst*, int magic) {
  state_of(ctx).config.natives.at(static_cast<std::size_t>(magic)).second();
  return JS_UNDEFINED;
}

ScriptFailure simple_failure(FailureKind kind, std::string_view message) { return {kind, std::string(message)}; }

std::optional<ScriptFailure> stop_reason(const RunState& state) {
  if (state.cancelled()) return simple_failure(FailureKind::cancelled, kCancelled);
  if (state.past_deadline()) return simple_failure(FailureKind::timeout, kTimedOut);
  return std::nullopt;
}

std::optional<std::uint32_t> line_in_stack(std::string_view stack) {
  auto at = stack.find("script.js:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = stack.substr(at + 10);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 10) return std::nullopt;
  const auto n = std::stoull(std::string(rest.substr(0, digits)));
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::string> string_property(JSContext* ctx, JSValueConst o, const char* name) {
  JSValue v = JS_GetPropertyStr(ctx, o, name);
  std::optional<std::string> out;
  if (JS_IsString(v)) out = string_of(ctx, v);
  else if (JS_IsException(v)) JS_FreeValue(ctx, JS_GetException(ctx));
  JS_FreeValue(ctx, v);
  return out;
}

ScriptFailure classify_eval_error(JSContext* ctx, const RunState& state, bool syntax_allowed) {
  JSValue error = JS_GetException(ctx);
  if (auto stop = stop_reason(state)) {
    JS_FreeValue(ctx, error);
    return *stop;
  }
  ScriptFailure out{FailureKind::exception, {}};
  if (JS_IsError(ctx, error)) {
    auto name = string_property(ctx, error, "name");
    auto message = string_property(ctx, error, "message").value_or("");
    auto stack = string_property(ctx, error, "stack");
    if (syntax_allowed && name == "SyntaxError") out.kind = FailureKind::syntax;
    else if (message == "out of memory") out.kind = FailureKind::memory;
    out.message = name ? *name + ": " + message : message;
    if (stack) out.line = line_in_stack(*stack);
  } else {
    auto shown = string_of(ctx, error);
    if (!shown) JS_FreeValue(ctx, JS_GetException(ctx));
    out.message = shown.value_or("an exception that has no text form");
  }
  JS_FreeValue(ctx, error);
  return out;
}

std::optional<std::uint32_t> low_bits_of(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return static_cast<std::uint32_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint32_t>(v->get_int64());
  return std::nullopt;
}

std::optional<std::string> text_member(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

ScriptFailure rejected_settlement(const object& settled, const EngineConfig& config) {
  auto name = text_member(settled, "name");
  auto message = text_member(settled, "message").value_or("error");
  if (message == "out of memory" || (!name && message == "null")) {
    return simple_failure(FailureKind::memory, "the script ran out of memory (limit " +
                                                   std::to_string(config.memory_limit / (1024 * 1024)) + " MiB)");
  }
  ScriptFailure out{FailureKind::exception, (!name || *name == "QuvError") ? message : *name + ": " + message};
  out.line = low_bits_of(settled, "line");
  out.call = low_bits_of(settled, "call");
  out.op = text_member(settled, "op");
  out.code = text_member(settled, "code");
  return out;
}

std::expected<value, ScriptFailure> run_script(velmoran::js::Engine& engine, RunState& state) {
  JSContext* ctx = engine.ctx();
  const EngineConfig& config = state.config;
  JSValue global = JS_GetGlobalObject(ctx);
  const velmoran::js::Function bridge[] = {{"__host", js_host, 3}, {"__done", js_done, 1}, {"__log", js_log, 2}};
  bool installed = velmoran::js::define_functions(ctx, global, bridge);
  for (std::size_t i = 0; installed && i < config.natives.size(); ++i) {
    const char* name = config.natives[i].first.c_str();
    installed = JS_SetPropertyStr(ctx, global, name,
                                  JS_NewCFunctionMagic(ctx, js_native, name, 0, JS_CFUNC_generic_magic,
                                                       static_cast<int>(i))) >= 0;
  }
  auto internal = [&] {
    ScriptFailure f = classify_eval_error(ctx, state, false);
    if (f.kind != FailureKind::timeout && f.kind != FailureKind::cancelled) f = {FailureKind::internal, f.message};
    return f;
  };
  if (!installed) {
    JS_FreeValue(ctx, global);
    return std::unexpected(internal());
  }
  JSValue prelude = JS_Eval(ctx, kPreludeSource.data(), kPreludeSource.size(), "prelude.js",
                            JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (JS_IsException(prelude)) {
    JS_FreeValue(ctx, global);
    return std::unexpected(internal());
  }
  JS_FreeValue(ctx, prelude);
  JSValue settle = JS_GetPropertyStr(ctx, global, "__settle");
  if (JS_IsException(settle) || !JS_IsFunction(ctx, settle)) {
    if (!JS_IsException(settle)) JS_ThrowTypeError(ctx, "the prelude defined no __settle function");
    JS_FreeValue(ctx, settle);
    JS_FreeValue(ctx, global);
    return std::unexpected(internal());
  }
  JSAtom settle_atom = JS_NewAtom(ctx, "__settle");
  JS_DeleteProperty(ctx, global, settle_atom, 0);
  JS_FreeAtom(ctx, settle_atom);
  JS_FreeValue(ctx, global);

  const std::string wrapped = "(async () => {" + config.script + "\n})()";
  JSValue promise = JS_Eval(ctx, wrapped.data(), wrapped.size(), "script.js", JS_EVAL_TYPE_GLOBAL);
  if (JS_IsException(promise)) {
    JS_FreeValue(ctx, settle);
    return std::unexpected(classify_eval_error(ctx, state, true));
  }
  JSValue settled = JS_Call(ctx, settle, JS_UNDEFINED, 1, &promise);
  JS_FreeValue(ctx, promise);
  JS_FreeValue(ctx, settle);
  if (JS_IsException(settled)) return std::unexpected(classify_eval_error(ctx, state, false));
  JS_FreeValue(ctx, settled);

  // A job that threw is the script's own affair unless the run was stopped;
  // a script that settles past the deadline keeps its value.
  const bool drained = velmoran::js::run_jobs(engine.rt(), {}, [&](JSContext* job_ctx) {
    if (stop_reason(state)) return false;
    JS_FreeValue(job_ctx, JS_GetException(job_ctx));
    return true;
  });
  if (!drained) {
    if (auto stop = stop_reason(state)) return std::unexpected(*stop);
  }

  std::optional<std::string> done;
  {
    std::lock_guard lock(state.done_mutex);
    done = std::move(state.done);
  }
  if (!done) {
    if (auto stop = stop_reason(state)) return std::unexpected(*stop);
    return std::unexpected(simple_failure(FailureKind::stalled, kStalled));
  }
  boost::system::error_code ec;
  value parsed = json::parse(*done, ec);
  if (ec || !parsed.is_object()) {
    return std::unexpected(simple_failure(FailureKind::internal,
                                          "bad result: " + (ec ? ec.message() : std::string("not an object"))));
  }
  const object& o = parsed.as_object();
  if (const value* ok = o.if_contains("ok"); ok && ok->is_bool() && ok->get_bool()) {
    const value* v = o.if_contains("value");
    return v ? *v : value(nullptr);
  }
  if (auto stop = stop_reason(state)) return std::unexpected(*stop);
  return std::unexpected(rejected_settlement(o, config));
}

}  // namespace

ScriptOutcome run_engine(const EngineConfig& config) {
  RunState state{config};
  ScriptOutcome outcome;
  {
    // The runtime and context are freed on this thread whichever way the run ends.
    velmoran::js::Engine engine({config.memory_limit, config.stack_limit > kUncheckedStack ? 0 : config.stack_limit},
                                [&state] { return state.cancelled() || state.past_deadline(); });
    if (!engine.ok()) {
      outcome.result = std::unexpected(simple_failure(FailureKind::internal, "the script engine could not be created"));
    } else {
      engine.set_state(&state);
      outcome.result = run_script(engine, state);
    }
  }
  std::lock_guard lock(state.console_mutex);
  outcome.console = std::move(state.console);
  outcome.console_truncated = state.console_truncated;
  outcome.driver_calls = state.calls.load();
  return outcome;
}

velmoran::Result<void> start_engine_thread(EngineConfig config) {
  if (live_threads.fetch_add(1) >= kMaxEngineThreads) {
    live_threads.fetch_sub(1);
    return velmoran::fail(std::to_string(kMaxEngineThreads) +
                          " script engines are already running; try again once one has ended");
  }
  auto owned = std::make_shared<EngineConfig>(std::move(config));
  auto started = velmoran::threads::start_detached(
      "quv-run-script",
      [owned] {
        ScriptOutcome outcome;
        try {
          outcome = run_engine(*owned);
        } catch (const std::exception& fault) {
          outcome.result = std::unexpected(simple_failure(FailureKind::internal, fault.what()));
        }
        if (owned->link) owned->link->finish(std::move(outcome));
        live_threads.fetch_sub(1);
      },
      kEngineThreadStack);
  if (!started) {
    live_threads.fetch_sub(1);
    return std::unexpected(started.error());
  }
  return {};
}

unsigned live_engine_threads() { return live_threads.load(); }

}  // namespace quv::script
