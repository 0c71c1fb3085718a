#include "driver/script/run_script.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <mutex>

#include "base/async.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/batch/json_read.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/script/host.hpp"
#include "driver/script/result.hpp"

namespace quv::script {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

namespace {

constexpr std::size_t kMaxScriptBytes = 65536;
constexpr std::uint64_t kDefaultTimeoutMs = 30000;
constexpr std::uint64_t kMinTimeoutMs = 100;
constexpr std::uint64_t kMaxTimeoutMs = 120000;
constexpr std::uint64_t kDefaultMaxCalls = 100;
constexpr std::uint64_t kMaxCalls = 500;
// After the deadline: this long until the cancel flag is set, then this
// long again for the engine to hand its outcome over.
constexpr auto kAbandonGrace = std::chrono::milliseconds(1500);

constexpr std::string_view kDescription =
    "Run a JavaScript program that drives apps through Quv Driver, in ONE call: loops, conditions, reads and checks "
    "between actions, and only the result comes back. Use it when the flow needs logic (a loop over rows, a branch "
    "on what the app shows, a retry); use run_steps for a fixed list of steps.\n"
    "\n"
    "The script is the body of an async function: use `await`, and `return` a JSON value. It runs in a sandbox with "
    "no filesystem, network, process, timers or environment; the only API is `quv`:\n"
    "- `await quv.getApp(\"TextEdit\" | \"com.apple.TextEdit\" | {pid, windowId})` \xE2\x86\x92 app (follows the "
    "app's frontmost window unless a windowId is given)\n"
    "- `await quv.launch(nameOrBundleId)` \xE2\x86\x92 app; `quv.listApps()`, `quv.listWindows({pid?})`, "
    "`quv.sleep(ms)`, `quv.computer.target`\n"
    "- app.getState(opts?) \xE2\x86\x92 get_window_state result (`tree_markdown` or `tree_diff`, `snapshot_id`; pass "
    "get_window_state options such as {since:\"latest\"})\n"
    "- app.query({role?, name?, text?}) \xE2\x86\x92 matching elements across the app's windows {element_token, role, "
    "label, value, enabled, selected, frame}, then matching static-text rows {role, label, value, text, "
    "display_only} (read text such as a status line from their `value`)\n"
    "- app.waitFor({role?, name?, text?, gone?, value?, timeout_ms?}) and app.verify(predicate | predicates) "
    "(verify_state)\n"
    "- app.click(t), doubleClick(t), rightClick(t), typeText(text, t?), pressKey(\"return\" | \"cmd+s\", t?), "
    "hotkey([\"cmd\",\"s\"]), scroll(t, direction, amount?), setValue(t, value), drag([x,y], [x,y]), "
    "zoom([x1,y1,x2,y2])\n"
    "where a target `t` is {role, name, nth?} (found fresh, waits up to 3 s), an element_token string, a row number "
    "from this app's last getState(), or [x, y] window pixels.\n"
    "- `quv.call(tool, args)` for any other allowed tool: click, double_click, right_click, set_value, type_text, "
    "press_key, hotkey, scroll, drag, launch_app, list_apps, list_windows, get_window_state, verify_state, zoom.\n"
    "A failed driver call throws a QuvError (catch it to recover). Every call goes through the same session, "
    "permission and approval checks as a direct call.\n"
    "\n"
    "Limits: `timeout_ms` wall time (default 30000, max 120000), `max_calls` driver calls (default 100, max 500), "
    "32 MiB heap. Returns the return value, console output, and a per-call log; an error names the script line, the "
    "call and the reason.\n"
    "\n"
    "Example:\n"
    "const app = await quv.getApp(\"Calculator\");\n"
    "for (const key of [\"7\", \"multiply\", \"6\", \"equals\"]) await app.click({role: \"button\", name: key});\n"
    "const [display] = await app.query({role: \"statictext\"});\n"
    "return display.value;";

object script_schema() {
  return object{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxScriptBytes}};
}

// The input's table, for its schema; check_arguments reads the members with
// its own texts.
struct RunScriptInput {
  std::string script;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_calls;
  static constexpr std::string_view json_name = "RunScriptInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = RunScriptInput;
  static constexpr auto json_fields = std::tuple{
      contract::required("script", &S::script)
          .with_schema(&script_schema)
          .describe("JavaScript: the body of an async function. `return` the result."),
      contract::optional("timeout_ms", &S::timeout_ms)
          .with_schema(+[] { return contract::bounded_integer_schema(kMinTimeoutMs, kMaxTimeoutMs); })
          .describe("Wall-time limit. Default 30000."),
      contract::optional("max_calls", &S::max_calls)
          .with_schema(+[] { return contract::bounded_integer_schema(1, kMaxCalls); })
          .describe("Most driver calls the script may make. Default 100.")};
};

value input_schema() { return contract::input_schema_for<RunScriptInput>(false); }

struct Checked {
  std::string script;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  std::uint32_t max_calls = kDefaultMaxCalls;
  std::optional<std::string> session;
};

velmoran::Result<Checked> check_arguments(const value& arguments) {
  const auto* o = arguments.if_object();
  if (!o) return velmoran::fail("arguments must be a JSON object");
  for (const auto* m : velmoran::json::members_by_key(*o)) {
    const std::string_view key = m->key();
    if (key.starts_with("_") || key == "script" || key == "session" || key == "timeout_ms" || key == "max_calls") {
      continue;
    }
    return velmoran::fail("unknown field `" + std::string(key) + "`");
  }
  Checked out;
  auto script = batch::string_member(*o, "script");
  if (!script || velmoran::text::is_blank(*script)) return velmoran::fail("`script` must be a non-empty string");
  if (script->size() > kMaxScriptBytes) {
    return velmoran::fail("`script` is longer than " + std::to_string(kMaxScriptBytes) + " bytes");
  }
  out.script = std::string(*script);
  if (const value* t = o->if_contains("timeout_ms"); t && !t->is_null()) {
    auto ms = batch::unsigned_of(*t);
    if (!ms || *ms < kMinTimeoutMs || *ms > kMaxTimeoutMs) {
      return velmoran::fail("`timeout_ms` must be an integer 100 to " + std::to_string(kMaxTimeoutMs));
    }
    out.timeout_ms = *ms;
  }
  if (const value* m = o->if_contains("max_calls"); m && !m->is_null()) {
    auto n = batch::unsigned_of(*m);
    if (!n || *n < 1 || *n > kMaxCalls) {
      return velmoran::fail("`max_calls` must be an integer 1 to " + std::to_string(kMaxCalls));
    }
    out.max_calls = static_cast<std::uint32_t>(*n);
  }
  return out;
}

std::string call_detail(const HostReply& reply) {
  if (!reply) return reply.error().message;
  const value& v = *reply;
  if (v.is_null()) return "";
  if (const auto* a = v.if_array()) return std::to_string(a->size()) + " item(s)";
  if (const auto* o = v.if_object()) {
    if (const value* t = o->if_contains("target"); t && t->is_object()) {
      if (auto element = batch::string_member(t->get_object(), "element")) return "on " + std::string(*element);
    }
    if (auto text = batch::string_member(*o, "text")) {
      std::string_view line = text->substr(0, text->find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      return truncate_chars(line, 120);
    }
    if (o->contains("window_id") && o->contains("pid")) {
      return "window " + boost::json::serialize(o->at("window_id")) + " of pid " +
             boost::json::serialize(o->at("pid"));
    }
  }
  return truncate_json(v, 120);
}

std::chrono::milliseconds whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

HostReply timed_out() {
  return std::unexpected(CallFailure{"the script's wall-time limit was reached", std::string("timeout")});
}

HostReply cancelled() { return std::unexpected(CallFailure{"the script was cancelled", std::string("cancelled")}); }

// The script's driver calls run on the engine's thread, on a loop of its
// own, while the task waits: a hand-off to the task and back would cost
// more than the call. The task's parts they use (the run, the call log, the
// call's scope) stay valid because the task does not end before the last
// such call has. One timer on the run's clock for the script's deadline and
// one hook on the runtime's stop cut a running call short, as a race per
// call would, at a fraction of its cost.
//
// One coroutine serves every call: the engine's thread resumes it with the
// call, and a call whose work never waits answers before the resumption
// returns, with no task spawned and nothing queued on the loop.
class CallsHere : public std::enable_shared_from_this<CallsHere> {
 public:
  CallsHere(ScriptRun& run, std::vector<CallRecord>& calls, const velmoran::async::Signal& stopping,
            velmoran::async::Wakeup::Link wake)
      : run_(run), calls_(calls), stopping_(stopping), wake_(std::move(wake)) {
    stop_hook_ = stopping.on_fire([this] { asio::post(loop_, [this] { cut(Cut::stop); }); });
  }

  // A call's answer can reach the loop from another thread before that
  // thread lets go of its hold on the loop: the loop runs until no thread
  // holds it, or a late release would land on whatever is allocated in its
  // place (the next script's loop, stopped before its first call).
  ~CallsHere() {
    stop_hook_.reset();
    limit_.reset();
    asio::any_completion_handler<void()>().swap(resume_);
    loop_.restart();
    loop_.run();
  }
  CallsHere(const CallsHere&) = delete;
  CallsHere& operator=(const CallsHere&) = delete;

  // Engine side: the answer, or none once the task has closed this.
  std::optional<HostReply> run(HostRequest& request) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
      running_ = true;
    }
    std::optional<HostReply> reply;
    const auto taken = run_.clock->now();
    if (stopping_.fired()) cut(Cut::stop);
    // No call outlives the script's time: one running at the deadline is dropped there and answered as timed out.
    if (taken >= run_.deadline) cut(Cut::deadline);
    else arm(run_.deadline);
    // A counted call is logged with what it answered, also when the deadline
    // or the runtime's stop cut it off before it began.
    const auto log = [&] {
      if (request.call == 0) return;
      calls_.push_back({request.op, call_detail(*reply), whole_ms(run_.clock->now() - taken),
                        request.call, request.line, reply->has_value()});
    };
    if (cut_ != Cut::none) {
      reply = end(HostReply{});
      log();
    } else {
      if (!resume_) start_serving();
      request_ = &request;
      reply_ = &reply;
      answered_ = false;
      calling_ = true;
      asio::any_completion_handler<void()> resume;
      resume.swap(resume_);
      std::move(resume)();
      while (!reply) loop_.run_one();
      calling_ = false;
      // The call's log entry is written here once it answered: a coroutine
      // around it for the log cost a frame a call.
      if (answered_) log();
    }
    bool closing = false;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      closing = closed_;
    }
    // Only a task that has closed this waits for the call's end.
    if (closing) {
      ended_.notify_all();
      wake_.poke();
    }
    return reply;
  }
  // Task side: no call starts here from now on; whether one still runs.
  bool close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return running_;
  }
  // For a task dropped while a call runs here: waits for it to end.
  void close_and_wait() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    ended_.wait(lock, [&] { return !running_; });
  }

 private:
  enum class Cut : std::uint8_t { none, deadline, stop };
  // On the loop: the running call, if any, is cancelled; later ones never start.
  void cut(Cut why) {
    if (cut_ != Cut::none) return;
    cut_ = why;
    if (calling_) cancel_.emit(asio::cancellation_type::all);
  }
  // The running call is cut at `limit` on the run's clock, whose timer may
  // call from any thread, also once this has gone.
  void arm(SteadyInstant limit) {
    if (limit_ && limit == limit_at_) return;
    limit_at_ = limit;
    const std::uint64_t armed = ++limits_;
    limit_ = run_.clock->call_after(limit - run_.clock->now(), [weak = weak_from_this(), armed] {
      if (auto self = weak.lock()) {
        asio::post(self->loop_, [here = self.get(), armed] {
          if (armed == here->limits_) here->cut(Cut::deadline);
        });
      }
    });
  }
  // After a cut, what the call answered gives way to why it was cut.
  HostReply end(HostReply answered) const {
    return cut_ == Cut::deadline ? timed_out() : cut_ == Cut::stop ? cancelled() : std::move(answered);
  }

  // Starts the serving coroutine and runs the loop until it waits for a call.
  void start_serving() {
    asio::co_spawn(loop_, serve(), asio::bind_cancellation_slot(cancel_.slot(), [](std::exception_ptr) {}));
    while (!resume_) loop_.run_one();
  }

  asio::awaitable<void> serve() {
    for (;;) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          // Swapped in: this Asio's move assignment copies and recurses.
          [this](auto handler) { asio::any_completion_handler<void()>(std::move(handler)).swap(resume_); },
          asio::use_awaitable);
      HostRequest& request = *request_;
      std::optional<HostReply> given;
      try {
        given = co_await handle_script_op(request.op, std::move(request.args), run_);
      } catch (...) {
        given.reset();
      }
      answered_ = given.has_value();
      *reply_ = end(given ? std::move(*given) : HostReply(std::unexpected(CallFailure{"the driver call failed", "internal"})));
    }
  }

  ScriptRun& run_;
  std::vector<CallRecord>& calls_;
  velmoran::async::Signal stopping_;
  velmoran::async::Wakeup::Link wake_;
  asio::io_context loop_{1};
  // The running call's limit, the timer's handle, and how many were set.
  SteadyInstant limit_at_;
  std::shared_ptr<void> limit_;
  std::uint64_t limits_ = 0;
  Cut cut_ = Cut::none;  // on the loop
  // The serving coroutine's cancellation, for the call it runs.
  asio::cancellation_signal cancel_;
  // The serving coroutine, waiting for the next call; freed before the loop.
  asio::any_completion_handler<void()> resume_;
  HostRequest* request_ = nullptr;
  std::optional<HostReply>* reply_ = nullptr;
  bool answered_ = false;
  bool calling_ = false;
  velmoran::async::Signal::Hook stop_hook_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool closed_ = false;
  bool running_ = false;
};

// Sets the cancel flag and lets go of the engine however the call ends:
// with its result, or dropped by its caller.
struct Release {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<EngineLink> link;
  std::shared_ptr<CallsHere> here = nullptr;
  ~Release() {
    cancel->store(true);
    link->let_go();
    if (here) here->close_and_wait();
  }
};

class RunScriptTool final : public engine::DriverTool {
 public:
  explicit RunScriptTool(RunScriptParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return run_script_descriptor(); }

  asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    auto runtime = parts_.slot ? parts_.slot->upgrade() : nullptr;
    if (!runtime) co_return engine::tool_error_result("run_script is not available: registry not initialised yet.");
    auto checked = check_arguments(arguments);
    if (!checked) co_return engine::tool_error_result("run_script rejected: " + checked.error().message);
    if (auto label = scope.public_label()) checked->session = std::string(*label);

    auto executor = co_await asio::this_coro::executor;
    const auto clock = parts_.clock ? parts_.clock : velmoran::time::steady_clock(executor);
    const auto start = clock->now();
    const auto deadline = start + std::chrono::milliseconds(checked->timeout_ms);
    velmoran::async::Wakeup wake(executor);
    // A runtime that closes cancels the script rather than wait for its limit.
    const velmoran::async::Signal& stopping = scope.runtime.stopping();
    ScriptRun run{runtime, &scope, clock, checked->session, deadline, {}};
    std::vector<CallRecord> calls;
    calls.reserve(checked->max_calls);
    // After what the engine's calls use, so that it ends first.
    Release release{std::make_shared<std::atomic<bool>>(false), std::make_shared<EngineLink>(wake.link()),
                    std::make_shared<CallsHere>(run, calls, stopping, wake.link())};
    EngineConfig config;
    config.run_here = [here = release.here](HostRequest& request) { return here->run(request); };
    config.script = std::move(checked->script);
    config.deadline = deadline;
    config.clock = clock;
    config.max_calls = checked->max_calls;
    config.cancel = release.cancel;
    config.link = release.link;
    config.natives = parts_.natives;
    if (auto started = start_engine_thread(std::move(config)); !started) {
      co_return engine::tool_error_result("run_script could not start its engine: " + started.error().message);
    }
    auto stop_hook = stopping.on_fire([cancel = release.cancel] { cancel->store(true); });

    std::optional<ScriptOutcome> outcome;
    const auto abandon_at = deadline + kAbandonGrace;
    std::optional<SteadyInstant> grace_end;
    EngineLink& link = *release.link;
    for (;;) {
      if ((outcome = link.take_outcome()) || link.ended()) break;
      const auto now = clock->now();
      if (!grace_end && now >= abandon_at) {
        release.cancel->store(true);
        grace_end = now + kAbandonGrace;
      }
      if (grace_end && now >= *grace_end) break;
      // The clock wakes the loop as the engine does.
      auto timer = clock->call_after((grace_end ? *grace_end : abandon_at) - now, [poke = wake.link()] { poke.poke(); });
      co_await wake.wait();
    }
    // A call still running on the engine's thread uses this frame.
    while (release.here->close()) co_await wake.wait();
    co_return build_script_result(outcome, calls, std::move(run.collected),
                                  whole_ms(clock->now() - start), checked->max_calls);
  }

 private:
  RunScriptParts parts_;
};

}  // namespace

const engine::ToolDescriptor& run_script_descriptor() {
  static const engine::ToolDescriptor descriptor{"run_script", std::string(kDescription), input_schema(),
                                                 contract::ToolAnnotations{false, true, false, true}};
  return descriptor;
}

std::unique_ptr<engine::DriverTool> make_run_script_tool(RunScriptParts parts) {
  return std::make_unique<RunScriptTool>(std::move(parts));
}

}  // namespace quv::script
