/*
 * Runs one script in a QuickJS engine on a detached thread and hands the outcome to an EngineLink.
 * start_engine_thread reserves one of a fixed number of slots, run_engine sets up the engine and
 * the RunState its bridge functions share, and run_script installs those functions, loads the
 * prelude, evaluates the script and runs the queued jobs. Driver calls come in through js_host and
 * go out through config.run_here; the script's end comes in through js_done as JSON text. The
 * cancel flag and the deadline are asked by the interrupt callback and again when an error is
 * classified, so a stopped run is reported as stopped.
 */
#include "driver/script/engine.hpp"

#include <quickjs.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include <limits>
#include <variant>

#include "base/js/host.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace quv::script {

extern const std::string_view kPreludeSource;

namespace json = boost::json;
namespace text = velmoran::text;
using boost::json::object;
using boost::json::value;

// ended_ is set even when the task has let go, so ended() still tells that the engine is through.
// The wake-up is sent under the lock: let_go clears wake_ under the same lock, so no poke can
// follow once it has returned.
void EngineLink::finish(ScriptOutcome outcome) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (gone_) return;
  outcome_ = std::move(outcome);
  wake_.poke();
}

std::optional<ScriptOutcome> EngineLink::take_outcome() {
  std::lock_guard lock(mutex_);
  // Moving from an optional leaves it engaged with a moved-from value, so the reset is what makes
  // a second take return nothing.
  auto out = std::move(outcome_);
  outcome_.reset();
  return out;
}

bool EngineLink::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// After this a late finish drops its outcome, and one that was delivered but not yet taken is
// discarded here.
void EngineLink::let_go() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  wake_ = {};
  outcome_.reset();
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
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "internal";
}

namespace {

constexpr std::size_t kConsoleLines = 200;
constexpr std::size_t kConsoleBytes = 32768;
constexpr std::size_t kConsoleLineChars = 2000;
// As large as the engine thread's whole stack (kEngineThreadStack). run_engine passes 0 in place
// of a stack limit above this.
constexpr std::size_t kUncheckedStack = 16 * 1024 * 1024;
constexpr const char* kScriptFile = "script.js";

constexpr std::string_view kCancelled = "the script was cancelled";
constexpr std::string_view kTimedOut = "the script's wall-time limit was reached";
constexpr std::string_view kStalled =
    "the script awaited something that never settles (a promise nothing resolves); run_script has no timers or "
    "events, only driver calls";

// Slots in use across the process. A slot is taken before its thread is started and given back as
// the thread's last step, or at once when no thread comes of it.
std::atomic<unsigned> live_threads{0};

// What the bridge functions of one run share.
struct RunState {
  // A reference, so the caller's config has to outlive the run.
  const EngineConfig& config;
  JSAtom script_file = JS_ATOM_NULL;  // whose frames name a driver call's line
  std::atomic<std::uint32_t> calls{0};
  std::mutex console_mutex;
  std::vector<std::string> console;
  std::size_t console_bytes = 0;
  bool console_truncated = false;
  std::mutex done_mutex;
  // The settlement as JSON text, set by js_done and read by run_script after the jobs have run.
  std::optional<std::string> done;
  // The last failed call, until the prelude asks for it.
  struct Failure {
    CallFailure failure;
    std::optional<std::uint32_t> call;
    std::uint32_t line = 0;
  };
  std::optional<Failure> failure;

  // The flag is read without a null check, so config.cancel must point to one.
  [[nodiscard]] bool cancelled() const { return config.cancel->load(); }
  // The deadline itself already counts as past. A config without a clock is judged by the steady
  // clock.
  [[nodiscard]] bool past_deadline() const {
    return (config.clock ? config.clock->now() : std::chrono::steady_clock::now()) >= config.deadline;
  }
};

RunState& state_of(JSContext* ctx) { return velmoran::js::state_of<RunState>(ctx); }

using velmoran::js::string_of;

// A string argument, or the conversion error thrown into the script.
std::optional<std::string> string_argument(JSContext* ctx, int argc, JSValueConst* argv, int index) {
  // The index counts from 0 but the message from 1, so a bad argv[0] is reported as argument 1. On
  // nullopt an exception is pending, and the caller must return JS_EXCEPTION.
  if (index >= argc || !JS_IsString(argv[index])) {
    JS_ThrowTypeError(ctx, "argument %d must be a string", index + 1);
    return std::nullopt;
  }
  return string_of(ctx, argv[index]);
}

// A failed call as QuvError reads it: {error, code, call, line}.
JSValue failure_value(JSContext* ctx, CallFailure failure, std::optional<std::uint32_t> call, std::uint32_t line) {
  const object o{{"error", std::move(failure.message)},
                 {"code", failure.code ? value(std::move(*failure.code)) : value(nullptr)},
                 {"call", call ? value(*call) : value(nullptr)},
                 {"line", line}};
  return velmoran::js::value_of(ctx, o);
}

HostReply failed(std::string_view message, std::string_view code) {
  return std::unexpected(CallFailure{std::string(message), std::string(code)});
}

// `call` is the number of a counted call. It stays empty for "platform", "sleep", a call refused
// because the run is cancelled, and one over the limit.
struct Answer {
  HostReply reply;
  std::optional<std::uint32_t> call;
};

// A driver call's arguments: the value read in place, or JSON.stringify's
// text where only the text says what it reads as.
using CallArguments = std::variant<value, std::string>;

// Checks a call, counts it and passes it to run_here. "platform" is answered from the config
// before the cancel test, and costs no call. Everything else is refused once the run is cancelled.
Answer host_bridge(RunState& state, std::string op, CallArguments given, std::uint32_t line) {
  const EngineConfig& config = state.config;
  if (op == "platform") return {value(config.platform), std::nullopt};
  if (state.cancelled()) return {failed(kCancelled, "cancelled"), std::nullopt};
  std::optional<std::uint32_t> call;
  if (op != "sleep") {
    // Calls are numbered from 1. With max_calls at 100 the 101st gets n = 101, is taken back out
    // of the count and refused, so driver_calls ends at 100 however often the script tries again.
    const std::uint32_t n = state.calls.fetch_add(1) + 1;
    if (n > config.max_calls) {
      state.calls.fetch_sub(1);
      return {failed("driver call limit reached (max_calls=" + std::to_string(config.max_calls) + ")", "call_limit"),
              std::nullopt};
    }
    // The number is given before the arguments are looked at, so a call with bad arguments uses up
    // one of the allowed calls too.
    call = n;
  }
  // Made from the moved value: assigning one goes through a temporary and a swap.
  value args = std::holds_alternative<value>(given) ? std::move(std::get<value>(given)) : value();
  if (auto* text = std::get_if<std::string>(&given)) {
    boost::system::error_code ec;
    args = json::parse(*text, ec);
    if (ec) return {failed("bad arguments: " + ec.message(), "invalid_args"), call};
  }
  if (!args.is_object()) return {failed("arguments must be an object", "invalid_args"), call};

  // An uncounted "sleep" goes out as call 0, which no counted call can have.
  HostRequest request{std::move(op), std::move(args.as_object()), line, call.value_or(0)};
  if (config.run_here) {
    if (auto here = config.run_here(request)) return {std::move(*here), call};
  }
  // The task has let go: nothing will answer.
  config.cancel->store(true);
  return {failed(kCancelled, "cancelled"), call};
}

// The arguments as JSON.stringify's text reads: read in place when that
// runs none of the script's code, else through the text. None, with the
// exception pending, where JSON.stringify throws.
std::optional<CallArguments> call_arguments(JSContext* ctx, JSValueConst args) {
  if (auto read = velmoran::js::json_of(ctx, args)) return CallArguments(std::move(*read));
  JSValue text = JS_JSONStringify(ctx, args, JS_UNDEFINED, JS_UNDEFINED);
  if (JS_IsException(text)) return std::nullopt;
  // JSON.stringify gives undefined for undefined itself or for a function. The text "null" stands
  // in for it, and host_bridge then refuses it as not being an object, the same as an explicit
  // null.
  if (JS_IsUndefined(text)) return CallArguments(std::string("null"));
  auto out = string_of(ctx, text);
  JS_FreeValue(ctx, text);
  if (!out) return std::nullopt;
  return CallArguments(std::move(*out));
}

// __host(op, args, failed, settled): the driver call's result (with
// `settled`, a promise already settled with it, as __settled makes), or
// `failed` with the failure kept for __failure(). The call's line is the
// innermost frame of the script, read from the engine's frames rather than
// from a stack text.
JSValue js_host(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // Both conversions come before host_bridge, so an operation that is no string, or arguments
  // whose toJSON throws, raise in the script without using up a call.
  auto op = string_argument(ctx, argc, argv, 0);
  if (!op) return JS_EXCEPTION;
  auto args = call_arguments(ctx, argc > 1 ? argv[1] : JS_UNDEFINED);
  if (!args) return JS_EXCEPTION;
  RunState& state = state_of(ctx);
  const auto line = static_cast<std::uint32_t>(JS_GetFrameLine(ctx, state.script_file));
  Answer answer = host_bridge(state, std::move(*op), std::move(*args), line);
  if (answer.reply) {
    JSValue result = velmoran::js::value_of(ctx, *answer.reply);
    // An exception goes back as it is; wrapping it in a promise would hide that one is pending.
    if (argc < 4 || JS_IsException(result) || JS_ToBool(ctx, argv[3]) <= 0) return result;
    JSValue promise = JS_NewSettledPromise(ctx, result, false);
    // The promise does not take over our reference to the result, so it is released here.
    JS_FreeValue(ctx, result);
    return promise;
  }
  // The details are kept aside and the script gets the `failed` marker it passed in. The next
  // failed call overwrites them, so they have to be fetched by __failure() before another call is
  // made.
  state.failure = RunState::Failure{std::move(answer.reply.error()), answer.call, line};
  // Arguments are borrowed while a return value is owned by the caller, hence the duplicate.
  return JS_DupValue(ctx, argc > 2 ? argv[2] : JS_UNDEFINED);
}

// __failure(): the failed call __host last answered `failed` for.
JSValue js_failure(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  RunState& state = state_of(ctx);
  if (!state.failure) return JS_ThrowTypeError(ctx, "no driver call has failed");
  // Taken out and cleared, so one failure can be read once; a second __failure() without a new
  // failed call throws the TypeError above.
  RunState::Failure kept = std::move(*state.failure);
  state.failure.reset();
  return failure_value(ctx, std::move(kept.failure), kept.call, kept.line);
}

void console_append(RunState& state, std::string_view level, std::string_view line_text) {
  std::lock_guard lock(state.console_mutex);
  // The limits are tested before the line is added, so the last line may carry the total over: at
  // 32767 bytes one more line is kept, and the one after it is dropped. Only dropped lines set the
  // truncated mark, not a line cut short below.
  if (state.console.size() >= kConsoleLines || state.console_bytes >= kConsoleBytes) {
    state.console_truncated = true;
    return;
  }
  std::string line = level == "log" || level == "info" ? std::string(line_text)
                                                         : "[" + std::string(level) + "] " + std::string(line_text);
  bool cut = false;
  // The cut is made after the level prefix is added, so "[warn] " counts towards the 2000
  // characters. The ellipsis comes on top of them.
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
  // The first settlement stands; a later __done is ignored.
  if (!state.done) state.done = std::move(*settled);
  return JS_UNDEFINED;
}

// __settled(value, rejected): a promise already settled with the value.
JSValue js_settled(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return JS_NewSettledPromise(ctx, argc > 0 ? argv[0] : JS_UNDEFINED, argc > 1 && JS_ToBool(ctx, argv[1]) > 0);
}

JSValue js_native(JSContext* ctx, JSValueConst, int, JSValueConst*, int magic) {
  // `magic` is the index run_script gave this function when it installed it, so config.natives
  // must not change during the run.
  state_of(ctx).config.natives.at(static_cast<std::size_t>(magic)).second();
  return JS_UNDEFINED;
}

ScriptFailure simple_failure(FailureKind kind, std::string_view message) { return {kind, std::string(message)}; }

// Cancellation is asked first, so a run that is both cancelled and out of time is reported as
// cancelled.
std::optional<ScriptFailure> stop_reason(const RunState& state) {
  if (state.cancelled()) return simple_failure(FailureKind::cancelled, kCancelled);
  if (state.past_deadline()) return simple_failure(FailureKind::timeout, kTimedOut);
  return std::nullopt;
}

// The first script frame in a stack text: "at f (script.js:12:5)" leaves "12:5)" after the ten
// characters of the file name and colon, and gives 12. More than ten digits cannot be a 32-bit
// number, and refusing them first keeps stoull from overflowing.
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

// Takes the pending exception out of the context and turns it into a failure; call it only right
// after an engine call has failed. `syntax_allowed` is set only for evaluating the script's own
// text.
ScriptFailure classify_eval_error(JSContext* ctx, const RunState& state, bool syntax_allowed) {
  JSValue error = JS_GetException(ctx);
  // Asked before the error is read, because an interrupted script also surfaces as an exception,
  // and its text would hide that the run was cancelled or timed out.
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
    // Turning a thrown value into text can run script code and fail itself, which leaves a second
    // exception to clear.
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

// Builds the failure from the JSON that was handed to __done. The location, operation and code
// members stay empty where that JSON has none.
ScriptFailure rejected_settlement(const object& settled, const EngineConfig& config) {
  auto name = text_member(settled, "name");
  auto message = text_member(settled, "message").value_or("error");
  // With no memory left for an error object QuickJS throws a bare null, which arrives as the
  // message "null" without a name, so that is counted as memory too. A limit of 33554432 bytes is
  // shown as 32 MiB.
  if (message == "out of memory" || (!name && message == "null")) {
    return simple_failure(FailureKind::memory, "the script ran out of memory (limit " +
                                                   std::to_string(config.memory_limit / (1024 * 1024)) + " MiB)");
  }
  // A QuvError's message stands alone; other errors get their name in front, as in "TypeError: x
  // is not a function".
  ScriptFailure out{FailureKind::exception, (!name || *name == "QuvError") ? message : *name + ": " + message};
  out.line = low_bits_of(settled, "line");
  out.call = low_bits_of(settled, "call");
  out.op = text_member(settled, "op");
  out.code = text_member(settled, "code");
  return out;
}

// Once settled, the value is what the script returned; otherwise there is a failure of one kind.
// The exits before the script has been called free the engine values they still hold, as the
// runtime is torn down right after.
std::expected<value, ScriptFailure> run_script(velmoran::js::Engine& engine, RunState& state) {
  JSContext* ctx = engine.ctx();
  const EngineConfig& config = state.config;
  JSValue global = JS_GetGlobalObject(ctx);
  const velmoran::js::Function bridge[] = {{"__host", js_host, 2}, {"__done", js_done, 1}, {"__log", js_log, 2},
                                           {"__settled", js_settled, 2}, {"__failure", js_failure, 0}};
  bool installed = velmoran::js::define_functions(ctx, global, bridge);
  // Stops at the first function that cannot be installed, so that its exception is still the
  // pending one when internal() reads it.
  for (std::size_t i = 0; installed && i < config.natives.size(); ++i) {
    const char* name = config.natives[i].first.c_str();
    installed = JS_SetPropertyStr(ctx, global, name,
                                  JS_NewCFunctionMagic(ctx, js_native, name, 0, JS_CFUNC_generic_magic,
                                                       static_cast<int>(i))) >= 0;
  }
  // Failures in setting up are not the script's doing, so their kind becomes internal, while a
  // timeout or a cancellation during the set-up keeps its own.
  auto internal = [&] {
    ScriptFailure f = classify_eval_error(ctx, state, false);
    if (f.kind != FailureKind::timeout && f.kind != FailureKind::cancelled) f = {FailureKind::internal, f.message};
    return f;
  };
  if (!installed) {
    JS_FreeValue(ctx, global);
    return std::unexpected(internal());
  }
  // Compiled once in the process, on the first run, and loaded into each new context. Initialising
  // a local static is thread-safe, so engines that start together wait for the one compilation.
  static const velmoran::js::Compiled compiled(kPreludeSource, "prelude.js", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  JSValue loaded = compiled.load(ctx);
  // JS_EvalFunction takes over `loaded`, so only its result is left to free.
  JSValue prelude = JS_IsException(loaded) ? loaded : JS_EvalFunction(ctx, loaded);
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
  // __settle is held here and removed from the global object before the script is evaluated, so a
  // script cannot find it there by name.
  JSAtom settle_atom = JS_NewAtom(ctx, "__settle");
  JS_DeleteProperty(ctx, global, settle_atom, 0);
  JS_FreeAtom(ctx, settle_atom);
  JS_FreeValue(ctx, global);

  // The opening stays on the script's first line so that line numbers match what was written. The
  // newline before the closing brace keeps a last line such as "return 1 // done" from commenting
  // it out. The async function also allows a top-level await and return.
  const std::string wrapped = "(async () => {" + config.script + "\n})()";
  JSValue promise = JS_Eval(ctx, wrapped.data(), wrapped.size(), kScriptFile, JS_EVAL_TYPE_GLOBAL);
  if (JS_IsException(promise)) {
    JS_FreeValue(ctx, settle);
    // A throw in the async body rejects the promise instead of coming out here, so what JS_Eval
    // reports as a SyntaxError is the script's text failing to parse.
    return std::unexpected(classify_eval_error(ctx, state, true));
  }
  // Only hooks the prelude's function to the promise; a script that awaits settles later, in the
  // jobs run below.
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
  // No jobs are left and nothing has called __done, so nothing can settle the script any more. It
  // is stalled unless the run was stopped.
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
  // The deadline is not asked on this path, which is how a late value is kept. A settlement
  // without a `value` member reads as null.
  if (const value* ok = o.if_contains("ok"); ok && ok->is_bool() && ok->get_bool()) {
    const value* v = o.if_contains("value");
    return v ? *v : value(nullptr);
  }
  // Driver calls refused because of a cancellation reject the script with their own error, so the
  // reason for the stop is asked before that error is reported.
  if (auto stop = stop_reason(state)) return std::unexpected(*stop);
  return std::unexpected(rejected_settlement(o, config));
}

}  // namespace

ScriptOutcome run_engine(const EngineConfig& config) {
  // Declared before the engine, so it outlives it: the interrupt callback refers to it, and the
  // bridge functions find it through the engine.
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
      // js_host compares frames with this atom, so it has to be there before the script runs. It
      // belongs to the engine's runtime and is freed while that still exists.
      state.script_file = JS_NewAtom(engine.ctx(), kScriptFile);
      outcome.result = run_script(engine, state);
      JS_FreeAtom(engine.ctx(), state.script_file);
    }
  }
  // Read after the engine is gone, and for a failed run too, so the lines printed before a failure
  // are kept.
  std::lock_guard lock(state.console_mutex);
  outcome.console = std::move(state.console);
  outcome.console_truncated = state.console_truncated;
  outcome.driver_calls = state.calls.load();
  return outcome;
}

velmoran::Result<void> start_engine_thread(EngineConfig config) {
  // The slot is taken first and tested afterwards, so two threads starting at once cannot both get
  // the last one. With four engines alive the fifth sees 4, gives its slot back and fails.
  if (live_threads.fetch_add(1) >= kMaxEngineThreads) {
    live_threads.fetch_sub(1);
    return velmoran::fail(std::to_string(kMaxEngineThreads) +
                          " script engines are already running; try again once one has ended");
  }
  // run_engine takes the config by reference and the thread is detached, so the thread's function
  // has to own it.
  auto owned = std::make_shared<EngineConfig>(std::move(config));
  auto started = velmoran::threads::start_detached(
      "quv-run-script",
      [owned] {
        ScriptOutcome outcome;
        // The run is one turn of a loop of its own, so that the coroutine
        // frames of its driver calls are recycled by this thread: outside
        // any loop each went to malloc and back.
        boost::asio::io_context frames(1);
        boost::asio::post(frames, [&] {
          try {
            outcome = run_engine(*owned);
          } catch (const std::exception& fault) {
            // An exception that left the thread's function would end the process, so it becomes an
            // internal failure and the link still gets its outcome.
            outcome.result = std::unexpected(simple_failure(FailureKind::internal, fault.what()));
          }
        });
        // Returns when the posted run is done, so the references it captured are still valid.
        frames.run();
        // The outcome is handed over before the slot is given back, so a task woken by it may for
        // a moment still find this thread counted.
        if (owned->link) owned->link->finish(std::move(outcome));
        live_threads.fetch_sub(1);
      },
      kEngineThreadStack);
  if (!started) {
    // The thread's function will not run, so its slot is given back here.
    live_threads.fetch_sub(1);
    return std::unexpected(started.error());
  }
  return {};
}

unsigned live_engine_threads() { return live_threads.load(); }

}  // namespace quv::script
