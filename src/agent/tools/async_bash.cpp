/*
 * Carries out the four actions of the async_bash tool on the jobs in a session's registry. A call
 * parses its input, takes shared hold of the session and branches on the action. A start launches
 * the command and races its end against an abort and a two second pause: a job that has ended by
 * then is reported and dropped from the registry, and one still running gets a detached watcher
 * for its end. A wait registers a waiter with the session and sleeps until something wakes it, it
 * is aborted or its time runs out.
 */
#include "agent/tools/async_bash.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "agent/tools/shell.hpp"
#include "base/async.hpp"
#include "base/text.hpp"

namespace velmoran::agent::tools {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// In seconds, the upper bound a wait's timeout is clamped to.
constexpr double kMaxWait = 2147483.647;
// How long a start holds back its answer in case the command ends quickly.
constexpr std::chrono::seconds kStartWait{2};

// Matches exact lower-case names. Nothing is returned for other text, which lets the caller quote
// the bad value in its error.
std::optional<NotifyMode> notify_mode(std::string_view text) {
  if (text == "asap") return NotifyMode::asap;
  if (text == "when_idle") return NotifyMode::when_idle;
  if (text == "never") return NotifyMode::never;
  return std::nullopt;
}

std::string no_job(std::string_view id) { return fmt::format("no job {} in this thread", id); }

// With a job_id the report includes the end of the log; without one, each listed job gets the
// short report, joined by newlines. An unknown id is an error, while an empty registry answers "no
// jobs".
asio::awaitable<Result<ToolOutput>> status(ToolSession& session, const AsyncBashInput& input) {
  JobRegistry& registry = session.job_registry();
  if (input.job_id) {
    auto job = registry.get_job(*input.job_id);
    if (!job) co_return fail(no_job(*input.job_id));
    co_return text_output(co_await job_report_with_tail(session, job));
  }
  std::string text;
  for (const auto& job : registry.list_jobs()) {
    if (!text.empty()) text += '\n';
    text += job_report(*job, false);
  }
  co_return text_output(text.empty() ? "no jobs" : text);
}

}  // namespace

AsyncBashTool::AsyncBashTool(std::weak_ptr<ToolSession> session, std::shared_ptr<time::Clock> clock)
    : session_(std::move(session)), clock_(std::move(clock)) {}

ToolDefinition AsyncBashTool::definition() const {
  ToolDefinition d = tool_spec(
      "async_bash",
      "Run a command in the background and keep working; a message tells you when it ends. Start a server or watcher "
      "you leave running with `notify: \"never\"`. Use `bash` when you'd only wait for the output. When you have "
      "nothing left to do but wait for jobs or sub-agents, use `wait`; never `sleep` or poll `status`.",
      input_schema<AsyncBashInput>());
  d.summary = "Run commands in the background while you keep working, or leave servers and watchers running";
  d.guidelines = {
      "If a bash call returns a job id instead of output, the command moved to the background: its output comes in a "
      "message when it ends.",
      "To wait for async_bash jobs or sub-agents, call async_bash `wait` instead of `sleep` / polling: it returns the "
      "moment one ends.",
  };
  return d;
}

asio::awaitable<Result<ToolOutput>> AsyncBashTool::call(json::Document args, ToolContext context) {
  auto input = read_input<AsyncBashInput>(args);
  if (!input) co_return std::unexpected(input.error());
  auto session = session_.lock();
  if (!session) co_return fail(std::string(kThreadUnloaded));
  // A bare {"command":"ls"} is therefore a start.
  const std::string action = input->action.value_or("start");
  if (action == "start") co_return co_await start(session, *input, context);
  if (action == "wait") co_return co_await wait(session, *input, context);

  if (action == "status") co_return co_await status(*session, *input);
  if (action == "kill") {
    if (!input->job_id) co_return fail("`job_id` is required");
    auto job = session->job_registry().get_job(*input->job_id);
    if (!job) co_return fail(no_job(*input->job_id));
    // Checked before stopping, so a job that ended by itself keeps its own exit code in the
    // answer. A killed job stays in the registry, and a second kill lands here as well.
    if (auto code = job_exit_code(*job)) co_return text_output(fmt::format("job {} already ended with exit {}", job->id, *code));
    stop_job(*job);
    // Reported after the stop, so that the killed job is no longer counted as running.
    session->report_job_counts();
    co_return text_output(fmt::format("job {} killed", job->id));
  }
  co_return fail(fmt::format("`action` is \"start\", \"status\", \"kill\" or \"wait\", not \"{}\"", action));
}

asio::awaitable<Result<ToolOutput>> AsyncBashTool::start(std::shared_ptr<ToolSession> session,
                                                         const AsyncBashInput& input, const ToolContext& context) {
  if (!input.command || text::is_blank(*input.command)) co_return fail("`command` is required to start a job");
  const std::string notify_text = input.notify.value_or("asap");
  auto mode = notify_mode(notify_text);
  if (!mode) co_return fail(fmt::format("`notify` is \"asap\", \"when_idle\" or \"never\", not \"{}\"", notify_text));
  // Last check before a process exists; from here on an abort has to stop the job as well.
  if (context.abort.fired()) co_return fail("Command aborted");

  auto executor = co_await asio::this_coro::executor;
  auto started = co_await start_job(*session, session->working_directory(), *input.command);
  if (!started) co_return std::unexpected(started.error());
  JobPtr job = *started;

  auto clock = clock_ ? clock_ : time::steady_clock(executor);
  // The index tells who won: 0 the command, 1 the abort, 2 the clock. The losing waits are
  // cancelled, but the job itself runs on.
  auto won = co_await (wait_job(job) || context.abort.wait() || async::sleep(*clock, kStartWait));
  if (won.index() == 1) {
    stop_job(*job);
    // Stopping does not wait for the end. Without this the exit code could still be missing below,
    // and an aborted command would be treated as left running.
    co_await wait_job(job);
  }
  // A command that ended within the wait answers like a foreground one.
  if (job_exit_code(*job)) {
    // The answer carries the complete result, so the job would be noise in later status lists. The
    // local JobPtr keeps it alive for the report.
    session->job_registry().remove_job(job->id);
    co_return text_output(co_await job_report_with_tail(*session, job));
  }
  // The mode decides whether the job counts as waited or as free, so it is set before the counts
  // are reported.
  set_job_notify(*job, *mode);
  session->report_job_counts();
  // The watcher outlives this call. It gets the weak session pointer, so a long job does not keep
  // an unloaded thread alive.
  asio::co_spawn(executor, notify_job_end(job, session_, *mode), asio::detached);
  co_return text_output(fmt::format("job {} started: `{}`\nlog: {}\n{}", job->id, job->command,
                                    job->log_path.string(),
                                    *mode == NotifyMode::never
                                        ? "It runs on until killed; you won't be told when it ends."
                                        : "You will be told when it ends; `wait` if you have nothing else to do."));
}

asio::awaitable<Result<ToolOutput>> AsyncBashTool::wait(std::shared_ptr<ToolSession> session,
                                                        const AsyncBashInput& input, const ToolContext& context) {
  // No timeout means 600 seconds, and -5 becomes 0, which ends the wait at once.
  const double limit = std::clamp(input.timeout.value_or(kDefaultWait), 0.0, kMaxWait);
  // Taken out again however the wait ends, a dropped call included.
  struct Registered {
    // A plain reference is enough: the session parameter lives in the coroutine frame and is
    // destroyed after this local.
    ToolSession& session;
    WaiterId id;
    ~Registered() { session.remove_waiter(id); }
  } waiter{*session, session->add_waiter()};

  WakeOutcome outcome = co_await session->wait_for_wake(waiter.id, std::chrono::duration<double>(limit), context.abort);
  // Timed on the wait's own clock, as its "Woke after" text is.
  const std::string elapsed = format_elapsed(outcome.elapsed_ms);
  switch (outcome.kind) {
    case WakeOutcome::Kind::woken: co_return text_output(std::move(outcome.text));
    case WakeOutcome::Kind::aborted: co_return text_output(fmt::format("wait stopped after {}", elapsed));
    case WakeOutcome::Kind::failed: co_return fail(std::move(outcome.text));
    case WakeOutcome::Kind::timed_out: break;
  }
  std::string running;
  for (const auto& job : waited_jobs(session->job_registry())) {
    // The first job brings the heading and the later ones just a newline. With no waited job the
    // text stays empty and the answer ends after "Nothing came in 0s."
    running += running.empty() ? " Still running:\n" : "\n";
    running += job_report(*job, false);
  }
  co_return text_output(fmt::format("Nothing came in {}.{}", elapsed, running));
}

}  // namespace velmoran::agent::tools
