#include "agent/codemode/codemode.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "agent/codemode/declare.hpp"
#include "agent/codemode/output.hpp"
#include "agent/codemode/slots.hpp"
#include "agent/codemode/vm.hpp"
#include "base/async.hpp"
#include "base/async_doorbell.hpp"
#include "base/text.hpp"

namespace velmoran::agent::codemode {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOptionsPrefix = "// @options:";
constexpr std::string_view kFields = "`max_output_tokens` and `timeout_ms`";
constexpr std::uint64_t kMaxTimeout = 2147483647;
constexpr auto kSlotWait = 60s;
constexpr auto kCallsGrace = 5s;
constexpr std::size_t kListedNames = 8;
constexpr std::string_view kNotStarted = "\n\nThe script did not start.";
constexpr std::string_view kAborted = "Script aborted: Execution aborted";

std::string_view without_leading_space(std::string_view text) {
  while (const std::size_t n = text::leading_white_space(text)) text.remove_prefix(n);
  return text;
}

// A whole number from 0 up, as an options value may write one.
std::optional<std::uint64_t> whole_number(json::View v) {
  if (v.type() == json::Type::u64) return v.as_u64();
  if (v.type() == json::Type::f64) {
    const double d = v.as_f64();
    if (d >= 0 && d < 9e15 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

Result<ScriptOptions> read_options(std::string_view text) {
  ScriptOptions options;
  auto doc = json::Document::parse(std::string(text));
  if (!doc && !text.empty()) {
    return fail(fmt::format("@options must be valid JSON with supported fields {}: {}", kFields, doc.error().message()));
  }
  if (!doc || !doc->root().is_object()) return fail(fmt::format("@options must be a JSON object with supported fields {}", kFields));
  for (const json::View member : doc->root()) {
    const auto number = whole_number(member);
    if (member.key() == "max_output_tokens") {
      if (!number) return fail("@options field `max_output_tokens` must be a non-negative integer");
      options.max_output_tokens = *number;
    } else if (member.key() == "timeout_ms") {
      if (!number || *number < 1 || *number > kMaxTimeout) {
        return fail(fmt::format("@options field `timeout_ms` must be a positive integer up to {}", kMaxTimeout));
      }
      options.timeout = std::chrono::milliseconds(*number);
    } else {
      return fail(fmt::format("@options only supports {}; got `{}`", kFields, member.key()));
    }
  }
  return options;
}

// What a script's call of a tool settles to.
struct CallResult {
  bool ok = false;          // the promise resolves, else it is rejected
  std::string payload;      // the value's JSON, or the rejection's message
  bool failed = false;      // the record's status
  std::optional<std::string> fault;  // the task broke off
};

CallResult result_of(const tools::ToolOutput& output, const std::string& name) {
  CallResult r;
  r.failed = output.is_error;
  const std::string joined = protocol::content_text(output.content);
  if (output.details) {
    r.ok = true;
    r.payload = json::serialize(*output.details);
    return r;
  }
  const protocol::Block::Image* image = nullptr;
  for (const auto& part : output.content) {
    if (!image) image = std::get_if<protocol::Block::Image>(&part);
  }
  if (!output.is_error && image) {
    json::Writer out;
    out.begin_object();
    out.key("type");
    out.string("image");
    out.key("data");
    out.string(text::base64_encode(image->blob));
    out.key("mimeType");
    out.string(image->mime);
    out.key("note");
    out.string(joined);
    out.end_object();
    r.ok = true;
    r.payload = std::move(out).str();
  } else if (!output.is_error) {
    json::Writer out;
    out.string(joined);
    r.ok = true;
    r.payload = std::move(out).str();
  } else {
    r.payload = joined.empty() ? "Tool \"" + name + "\" failed" : joined;
  }
  return r;
}

// The calls of one run and their records, shared with the call tasks. A
// call that ends while the run goes on is settled by its own task: handing
// each result to the run loop first cost that loop a wake-up a call. The
// loop still decides first: once it is cut short (`open` says no) or has
// ended, a task only counts itself as settled.
class RunCalls {
 public:
  RunCalls(std::function<void()> wake, std::shared_ptr<SettlementQueue> settlements, std::function<bool()> open)
      : wake_(std::move(wake)), settlements_(std::move(settlements)), open_(std::move(open)) {}

  // Run loop: a call's record, "cancelled" until its task settles it.
  std::size_t add(std::string name) {
    std::lock_guard lock(mutex_);
    records_.push_back({std::move(name)});
    return records_.size() - 1;
  }
  // Call task, once its call has ended.
  void finish(std::size_t record, std::uint32_t id, CallResult result) {
    {
      std::lock_guard lock(mutex_);
      ++settled_;
      if (!closed_ && result.fault) {
        if (!fault_) fault_ = std::move(result.fault);
      } else if (!closed_ && open_()) {
        records_[record].status = result.failed ? "failed" : "ok";
        settlements_->send({id, result.ok, std::move(result.payload)});
        return;
      }
    }
    wake_();
  }
  // A task that broke off, for the run loop.
  std::optional<std::string> take_fault() {
    std::lock_guard lock(mutex_);
    return std::exchange(fault_, std::nullopt);
  }
  // The run loop has ended: records stay as they are; tasks that end now
  // only count, and wake the wind-down that waits for them.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::size_t settled() {
    std::lock_guard lock(mutex_);
    return settled_;
  }
  std::vector<CallRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<CallRecord> records_;
  std::size_t settled_ = 0;
  std::optional<std::string> fault_;
  bool closed_ = false;
  std::function<void()> wake_;
  std::shared_ptr<SettlementQueue> settlements_;
  std::function<bool()> open_;  // read only before close()
};

asio::awaitable<void> call_task(std::shared_ptr<ToolBox> box, vm_event::Call call, tools::ToolContext context,
                                std::size_t record, std::shared_ptr<RunCalls> calls) {
  CallResult result;
  try {
    auto args = json::Document::parse(call.arguments.value_or("{}"));
    if (!args) {
      result.payload = "The arguments could not be read as JSON: " + args.error().message();
      result.failed = true;
    } else {
      const auto output = co_await box->call_by_name(call.name, std::move(*args), std::move(context));
      result = result_of(output, call.name);
    }
  } catch (const std::exception& fault) {
    result.fault = fault.what();
  }
  calls->finish(record, call.id, std::move(result));
}

// The store writes of a successful script: key to the value, null to delete.
Result<Store> read_store_writes(const std::string& payload, std::vector<OutputItem>& outputs) {
  const auto unreadable = [](std::string why) {
    return fail("Script sandbox failed: what the script stored could not be read: " + why);
  };
  auto doc = json::Document::parse(payload);
  if (!doc) return unreadable(doc.error().message());
  if (!doc->root().is_object()) return unreadable("it is not an object of JSON texts");
  Store writes;
  for (const json::View member : doc->root()) {
    const std::string key(member.key());
    if (member.is_null()) {
      writes[key] = nullptr;
      continue;
    }
    if (!member.is_string()) return unreadable("the value of " + key + " is not a JSON text");
    auto value = json::Document::parse(std::string(member.text()));
    if (!value) {
      json::Writer quoted;
      quoted.string(key);
      outputs.emplace_back(output::Console{"store(" + std::move(quoted).str() +
                                           ") was not kept: its value could not be read as JSON: " +
                                           value.error().message()});
      writes.erase(key);
      continue;
    }
    writes[key] = json::to_value(value->root());
  }
  return writes;
}

class CodemodeTool final : public tools::Tool {
 public:
  explicit CodemodeTool(CodemodeSetup setup) : setup_(std::move(setup)) {}

  [[nodiscard]] tools::ToolDefinition definition() const override {
    auto box = setup_.tool_box;
    const NamespaceLookup lookup = [box](std::string_view name) -> std::optional<ServerInfo> {
      auto found = box->describe_namespace(name);
      if (!found) return std::nullopt;
      return ServerInfo{std::string(name), std::move(found->description), std::move(found->instructions)};
    };
    auto d = tools::tool_spec("codemode", codemode_description(box->tool_definitions(), lookup),
                              tools::input_schema<CodemodeInput>());
    d.summary = "Run JavaScript that calls other tools";
    d.guidelines = {
        "Use codemode to batch independent tool calls (Promise.allSettled), chain them, or filter large output, "
        "instead of many separate calls."};
    return d;
  }

  asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext context) override {
    const auto start = setup_.clock->now();
    auto input = read_script_input(args.root());
    if (!input) co_return std::unexpected(std::move(input.error()));
    const ScriptOptions options = input->options;

    const auto finish = [&](std::vector<OutputItem> outputs, std::optional<std::string> error) {
      return render(std::move(outputs), std::move(error), start, options.max_output_tokens);
    };
    auto wake = async::Doorbell::open(co_await asio::this_coro::executor);
    if (!wake) {
      std::string error = "Script sandbox failed: " + wake.error().full() + std::string(kNotStarted);
      co_return co_await finish(std::vector<OutputItem>(), std::move(error));
    }
    const std::function<void()> poke = [ringer = wake->ringer()] { ringer.ring(); };
    auto abort_hook = context.abort.on_fire(poke);
    std::shared_ptr<void> deadline_timer;
    if (options.timeout) deadline_timer = setup_.clock->call_after(*options.timeout, poke);
    const auto past_deadline = [&] { return options.timeout && setup_.clock->now() - start >= *options.timeout; };

    // A slot first: the cancellation, then a permit, then the wait's limit.
    std::optional<std::string> not_started;
    VmPermit permit;
    {
      const auto limit = options.timeout && *options.timeout < kSlotWait
                             ? *options.timeout
                             : std::chrono::duration_cast<std::chrono::milliseconds>(kSlotWait);
      auto waiter = std::make_shared<VmSlots::Waiter>(poke);
      auto& slots = vm_slots();
      slots.enqueue(waiter);
      auto limit_timer = setup_.clock->call_after(limit, poke);
      for (;;) {
        if (context.abort.fired()) {
          not_started = std::string(kAborted);
        } else if (waiter->granted()) {
          permit = slots.take(waiter);
        } else if (setup_.clock->now() - start >= limit) {
          not_started = options.timeout && *options.timeout <= kSlotWait
                            ? fmt::format("Script timed out: Execution timed out after {} ms while waiting for a "
                                          "free codemode VM",
                                          options.timeout->count())
                            : fmt::format("No codemode VM became free within {} seconds: all that may run at once on "
                                          "this host are held by other scripts. Retry after they finish.",
                                          kSlotWait.count());
        } else {
          co_await wake->wait();
          continue;
        }
        break;
      }
      if (!permit.held()) slots.leave(waiter);
    }
    if (not_started) {
      std::string error = *not_started + std::string(kNotStarted);
      co_return co_await finish(std::vector<OutputItem>(), std::move(error));
    }

    ScriptJob job;
    job.code = std::move(input->script);
    job.tools = setup_.tool_box->tool_definitions();
    std::set<std::string> namespaces;
    for (const auto& tool : job.tools) {
      if (tool.namespace_) namespaces.insert(*tool.namespace_);
    }
    for (const auto& name : namespaces) {
      if (auto found = setup_.tool_box->describe_namespace(name)) {
        job.servers.push_back({name, std::move(found->description), std::move(found->instructions)});
      }
    }
    job.store = setup_.tool_box->load_store();
    auto handle = spawn_script_thread(std::move(job), std::move(permit), poke);
    if (!handle) {
      std::string error = "Script sandbox failed: " + handle.error().full() + std::string(kNotStarted);
      co_return co_await finish(std::vector<OutputItem>(), std::move(error));
    }

    // However the call ends, even with its runtime going away, the thread
    // is told to stop and no longer reaches this call.
    struct StopScript {
      const ScriptHandle& handle;
      void now() const {
        handle.interrupt.fire();
        handle.events->close();
        handle.settlements->close();
      }
      ~StopScript() { now(); }
    } stop_script{*handle};
    const async::Signal calls_abort = context.abort.child();
    std::vector<OutputItem> outputs;
    // Read by call tasks only until the loop below has ended.
    const auto open = [&] { return !context.abort.fired() && !past_deadline(); };
    auto calls = std::make_shared<RunCalls>(poke, handle->settlements, open);
    std::size_t started_calls = 0;
    // One per call task, to abort those still running after the grace; each
    // lives as long as its task.
    std::vector<std::shared_ptr<asio::cancellation_signal>> call_aborts;
    std::optional<std::string> failure;
    std::optional<Store> writes;
    auto ex = co_await asio::this_coro::executor;
    while (!failure && !writes) {
      if (context.abort.fired()) {
        failure = std::string(kAborted);
        break;
      }
      if (past_deadline()) {
        failure = fmt::format("Script timed out: Execution timed out after {} ms", options.timeout->count());
        break;
      }
      bool ended = false;
      if (auto event = handle->events->try_receive(ended)) {
        if (auto* out = std::get_if<vm_event::Output>(&*event)) {
          outputs.push_back(std::move(out->item));
        } else if (auto* call = std::get_if<vm_event::Call>(&*event)) {
          const std::size_t record = calls->add(call->name);
          tools::ToolContext nested{context.call_id, calls_abort, true};
          ++started_calls;
          auto abort_call = call_aborts.emplace_back(std::make_shared<asio::cancellation_signal>());
          auto ended = asio::bind_cancellation_slot(abort_call->slot(), [abort_call](std::exception_ptr) {});
          asio::co_spawn(ex, call_task(setup_.tool_box, std::move(*call), std::move(nested), record, calls),
                         std::move(ended));
        } else if (auto* done = std::get_if<vm_event::Done>(&*event)) {
          if (!done->ok) {
            failure = std::move(done->payload);
          } else if (auto read = read_store_writes(done->payload, outputs)) {
            writes = std::move(*read);
          } else {
            failure = std::move(read.error().message);
          }
        } else {
          failure = "Script sandbox failed: " + std::get<vm_event::Failed>(*event).text;
        }
        continue;
      }
      if (ended) {
        failure = "Script sandbox failed: the VM ended without a result";
        break;
      }
      if (auto fault = calls->take_fault()) {
        failure = "Script sandbox failed: a tool call broke off: " + *fault;
        break;
      }
      co_await wake->wait();
    }
    calls->close();

    // Winding down: the thread is told to stop and the calls still running
    // to give up; they get a few seconds before they are left behind.
    if (failure) {
      bool ended = false;
      while (auto event = handle->events->try_receive(ended)) {
        if (auto* out = std::get_if<vm_event::Output>(&*event)) outputs.push_back(std::move(out->item));
      }
    }
    stop_script.now();
    calls_abort.fire();
    {
      const auto wind_down = setup_.clock->now();
      auto grace_timer = setup_.clock->call_after(kCallsGrace, poke);
      while (calls->settled() < started_calls && setup_.clock->now() - wind_down < kCallsGrace) {
        co_await wake->wait();
      }
      // Those that did not stop when asked are aborted where they wait (the
      // tasks run on this call's executor: a session's strand).
      for (const auto& abort_call : call_aborts) abort_call->emit(asio::cancellation_type::terminal);
    }
    if (failure) {
      std::string error = *failure + "\n\n" + script_result(calls->records());
      co_return co_await finish(std::move(outputs), std::move(error));
    }
    if (!writes->empty()) setup_.tool_box->save_store(std::move(*writes));
    co_return co_await finish(std::move(outputs), std::nullopt);
  }

 private:
  asio::awaitable<Result<tools::ToolOutput>> render(std::vector<OutputItem> outputs, std::optional<std::string> error,
                                                    time::Clock::Instant start, std::uint64_t max_output_tokens) {
    const auto wall = setup_.clock->now() - start;
    const auto& dir = setup_.output_dir;
    auto rendered = co_await async::run_blocking_checked(setup_.blocking, "render the script's output", [&] {
      return render_output(outputs, dir, error, wall, max_output_tokens);
    });
    co_return rendered;
  }

  CodemodeSetup setup_;
};

}  // namespace

Result<ScriptInput> read_script_input(json::View args) {
  const auto code_member = args.is_object() ? args.find("code") : std::nullopt;
  if (!code_member || !code_member->is_string()) {
    return fail("codemode takes `code`: the JavaScript source, as a string");
  }
  const std::string_view code = code_member->text();
  if (text::is_blank(code)) {
    return fail(fmt::format("Expected JavaScript source text (non-empty). Provide JS only, optionally with a first "
                            "line `{} {{\"max_output_tokens\": 1000}}`.",
                            kOptionsPrefix));
  }
  std::size_t line_number = 1;
  for (std::size_t at = code.find('\n'); at != std::string_view::npos; at = code.find('\n', at + 1)) {
    ++line_number;
    const std::size_t end = code.find('\n', at + 1);
    const std::string_view line = code.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    if (without_leading_space(line).starts_with(kOptionsPrefix)) {
      return fail(fmt::format("The {} line must be the first line of the input; found one on line {}", kOptionsPrefix,
                              line_number));
    }
  }
  const std::size_t first_end = code.find('\n');
  const std::string_view first = without_leading_space(code.substr(0, first_end));
  if (!first.starts_with(kOptionsPrefix)) return ScriptInput{std::string(code), {}};
  const std::string_view script = first_end == std::string_view::npos ? std::string_view() : code.substr(first_end);
  if (text::is_blank(script)) return fail("The @options line must be followed by JavaScript source on subsequent lines");
  auto options = read_options(text::trim(first.substr(kOptionsPrefix.size())));
  if (!options) return std::unexpected(std::move(options.error()));
  return ScriptInput{std::string(script), *options};
}

std::string script_result(const std::vector<CallRecord>& records) {
  if (records.empty()) return "No tool calls were made.";
  std::vector<std::string> parts;
  for (const std::string_view status : {"ok", "failed", "cancelled"}) {
    std::map<std::string, std::size_t> times;
    std::size_t count = 0;
    for (const auto& record : records) {
      if (record.status != status) continue;
      ++times[record.name];
      ++count;
    }
    if (count == 0) continue;
    if (status == "ok") {
      parts.push_back(fmt::format("{} ok", count));
      continue;
    }
    std::vector<std::string> names;
    for (const auto& [name, n] : times) {
      if (names.size() == kListedNames) break;
      names.push_back(n > 1 ? fmt::format("{} \u00d7{}", name, n) : name);
    }
    if (times.size() > kListedNames) names.push_back(fmt::format("and {} more tools", times.size() - kListedNames));
    parts.push_back(fmt::format("{} {} ({})", count, status, fmt::join(names, ", ")));
  }
  return fmt::format("Tool calls made before the failure (they are not undone): {}", fmt::join(parts, ", "));
}

std::shared_ptr<tools::Tool> new_codemode_tool(CodemodeSetup setup) {
  return std::make_shared<CodemodeTool>(std::move(setup));
}

std::shared_ptr<tools::Tool> session_codemode_tool(const std::shared_ptr<session::Session>& session) {
  // The thread's own folder, so that no other thread or user reads what its
  // scripts saved.
  std::string folder = session->thread_id();
  for (char& c : folder) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  return new_codemode_tool({std::make_shared<ToolBox>(session),
                            session->data_directory() / "codemode" / folder,
                            session->agent().clock, session->blocking_executor()});
}

}  // namespace velmoran::agent::codemode
