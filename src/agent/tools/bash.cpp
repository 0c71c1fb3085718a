/*
 * Runs a shell command in the foreground and answers with the end of its output. run_bash starts a
 * job and races its end against an abort, the caller's timeout and the moment it may move to the
 * background. A command that ends, is aborted or times out leaves the registry, and bash_output
 * builds the answer from its log. One that moves stays registered, and watch_moved_command later
 * sends the same kind of answer as a notice. Output passes through the log file in all cases, so
 * that file must exist until the answer is built.
 */
#include "agent/tools/bash.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "agent/tools/truncate.hpp"
#include "base/async.hpp"

namespace velmoran::agent::tools {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// In seconds; a longer timeout is refused, not shortened.
constexpr double kMaxTimeout = 2147483.647;
// Bytes read at a time, so a scan's memory does not grow with the log.
constexpr std::size_t kPiece = 65536;
// How many bytes from the end of the log are kept for cutting down to the answer.
constexpr std::size_t kAnswerWindow = 102400;
// Output up to this many bytes goes whole into the structured details. Beyond it, the first and
// the last half of this amount are kept.
constexpr std::size_t kDetailsLimit = 1048576;
constexpr std::size_t kDetailsHalf = kDetailsLimit / 2;

// Facts about the whole log next to just its end: the notes in an answer quote totals that the
// window alone cannot give.
struct LogScan {
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  std::uint64_t last_filled_line_bytes = 0;  // the last line holding more than white space
  std::string window;                        // the last bytes, up to kAnswerWindow
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads the log twice: once through for the counts, then its last bytes for the window.
Result<LogScan> scan_log(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(system_error("read " + path.string(), errno));
  LogScan scan;
  std::string piece(kPiece, '\0');
  // Both line variables live outside the loop because a line may span pieces: 70000 bytes arrive
  // as 65536 and 4464 and still count as one line.
  std::uint64_t line_bytes = 0;
  bool line_filled = false;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    scan.size += got;
    for (std::size_t i = 0; i < got; ++i) {
      char c = piece[i];
      if (c == '\n') {
        ++scan.lines;
        // Blank lines do not replace the value: after "abc\n\n" it is still 3.
        if (line_filled) scan.last_filled_line_bytes = line_bytes;
        line_bytes = 0;
        line_filled = false;
      } else {
        ++line_bytes;
        line_filled = line_filled || !is_space(c);
      }
    }
  }
  if (in.bad()) return std::unexpected(Error("the log could not be read").context("read " + path.string()));
  // A last line without a newline counts too, so "a\nb" and "a\nb\n" both have two lines.
  if (line_bytes > 0) {
    ++scan.lines;
    if (line_filled) scan.last_filled_line_bytes = line_bytes;
  }
  // A log of 150000 bytes is read from 47600; one of up to 102400 bytes from the start.
  std::uint64_t from = scan.size > kAnswerWindow ? scan.size - kAnswerWindow : 0;
  // The loop ended on a read past the end, which set the fail bit; the seek and read below would
  // do nothing without this.
  in.clear();
  in.seekg(static_cast<std::streamoff>(from));
  scan.window.resize(scan.size - from);
  in.read(scan.window.data(), static_cast<std::streamsize>(scan.window.size()));
  // The size comes from the first pass. Bytes appended since then are ignored, but a log that
  // shrank cannot fill the window and is an error.
  if (!in) return std::unexpected(Error("the log changed while it was read").context("read " + path.string()));
  return scan;
}

// Builds the details of a structured answer with its own, larger limit. Being cut here is separate
// from being cut in the text, so the two can differ for the same log.
Result<boost::json::object> structured_details(const Job& job, std::int32_t code) {
  std::ifstream in(job.log_path, std::ios::binary);
  if (!in) return std::unexpected(system_error("read " + job.log_path.string(), errno));
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  in.seekg(0);
  // Seeks before each read, so the two halves below may be read in either order. A short read
  // leaves the stream failed, and the single check after both branches catches it.
  auto read_bytes = [&](std::uint64_t from, std::uint64_t count) {
    std::string bytes(count, '\0');
    in.seekg(static_cast<std::streamoff>(from));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    return bytes;
  };
  bool truncated = size > kDetailsLimit;
  std::string output;
  if (!truncated) {
    output = text::lossy_utf8(read_bytes(0, size));
  } else {
    // One byte over the limit, 1048577, keeps two halves of 524288 and reports 1 byte omitted.
    output = fmt::format("{}\n\n[... {} bytes omitted ...]\n\n{}", text::lossy_utf8(read_bytes(0, kDetailsHalf)),
                         size - kDetailsLimit, text::lossy_utf8(read_bytes(size - kDetailsHalf, kDetailsHalf)));
  }
  if (!in) return fail("the log changed while it was read");
  boost::json::object details;
  details["output"] = output;
  details["truncated"] = truncated;
  details["exit_code"] = code;
  // Rounded to tenths of a second: 1234 ms gives 12.34, then 12, then 1.2.
  details["wall_time_seconds"] = std::round(static_cast<double>(job_elapsed_ms(job)) / 100.0) / 10.0;
  if (truncated) details["full_output_path"] = text::lossy_utf8(job.log_path.string());
  return details;
}

// The answer is built on the blocking pool, since a log may be large.
asio::awaitable<Result<ToolOutput>> answer_from_log(ToolSession& session, JobPtr job, CommandOutcome outcome,
                                                    bool structured, bool keep_log) {
  auto answer = [job, outcome, structured, keep_log] { return bash_output(*job, outcome, structured, keep_log); };
  // The lambda owns copies of all it needs, the JobPtr included, so the job stays alive while
  // another thread reads its log.
  co_return co_await async::run_blocking(session.blocking_executor(), std::move(answer));
}

// Follows a command after its call has answered. A remaining time is passed only together with a
// timeout, so reading *timeout in that branch is sound. The session is held weakly during the wait
// and locked just for the delivery.
asio::awaitable<void> watch_moved_command(JobPtr job, std::weak_ptr<ToolSession> session,
                                          std::optional<double> timeout,
                                          std::optional<std::chrono::duration<double>> remaining) {
  CommandOutcome outcome = Exited{0};
  if (remaining) {
    if (auto code = co_await wait_job_for(job, *remaining)) {
      outcome = Exited{*code};
    } else {
      terminate_job(*job);
      // Waits for the real end, so that the log is finished before it is read.
      co_await wait_job(job);
      outcome = TimedOut{*timeout};
    }
  } else {
    outcome = Exited{co_await wait_job(job)};
  }
  auto live = session.lock();
  if (!live) co_return;
  // Comes before the check below: a stopped job changes the counts even though it sends no notice.
  live->report_job_counts();
  if (job_stopped(*job)) co_return;
  // The log is kept, since the job stays listed and the earlier answer named its path.
  auto answer = co_await answer_from_log(*live, job, outcome, false, true);
  std::string text = answer ? protocol::content_text(answer->content) : answer.error().message;
  live->wake_run(job_notice(*job, job_report(*job, false) + "\n" + text), false);
}

asio::awaitable<Result<ToolOutput>> run_bash(std::weak_ptr<ToolSession> weak, std::chrono::milliseconds move_after,
                                             json::Document args, ToolContext context) {
  auto input = read_input<BashInput>(args);
  if (!input) co_return std::unexpected(input.error());
  auto session = weak.lock();
  if (!session) co_return fail(std::string(kThreadUnloaded));
  const auto timeout = input->timeout;
  if (timeout) {
    // The finite check also turns away NaN, which would pass the comparison with zero.
    if (!std::isfinite(*timeout) || *timeout <= 0) co_return fail("Invalid timeout: must be a finite number of seconds");
    if (*timeout > kMaxTimeout) {
      co_return fail(fmt::format("Invalid timeout: maximum is {} seconds", format_seconds(kMaxTimeout)));
    }
  }
  if (context.abort.fired()) co_return fail("Command aborted");

  auto executor = co_await asio::this_coro::executor;
  auto started = co_await start_job(*session, session->working_directory(), input->command);
  if (!started) co_return std::unexpected(started.error());
  JobPtr job = *started;
  // A structured call needs the exit code and full details, which a moved command cannot give yet,
  // so it waits to the end. Both features must be on, since the moving text points the agent to
  // async_bash.
  const bool may_move =
      !context.structured && session->feature_enabled("async_bash") && session->feature_enabled("bash_background");

  asio::steady_timer limit(executor);
  asio::steady_timer move(executor);
  // A timer at the maximum time point does not fire in practice, so the race below can name both
  // timers even when one is unused.
  limit.expires_at(asio::steady_timer::time_point::max());
  move.expires_at(asio::steady_timer::time_point::max());
  // Rounded up, so the timer never expires early and a tiny positive timeout does not become zero.
  if (timeout) limit.expires_after(std::chrono::ceil<asio::steady_timer::duration>(std::chrono::duration<double>(*timeout)));
  if (may_move) move.expires_after(move_after);

  // The winner's index selects the case: 0 the end, 1 the abort, 2 the timeout, 3 the move. The
  // other waits are cancelled, while the process runs on unless the case stops it.
  auto won = co_await (wait_job(job) || context.abort.wait() || limit.async_wait(asio::use_awaitable) ||
                       move.async_wait(asio::use_awaitable));
  CommandOutcome outcome = Aborted{};
  switch (won.index()) {
    case 0:
      // A job stopped from elsewhere also ends here. It keeps the Aborted outcome instead of
      // passing its exit code off as the command's own.
      if (!job_stopped(*job)) outcome = Exited{std::get<0>(won)};
      break;
    case 1:
      stop_job(*job);
      co_await wait_job(job);
      break;
    case 2:
      terminate_job(*job);
      co_await wait_job(job);
      outcome = TimedOut{*timeout};
      break;
    default: {
      set_job_notify(*job, NotifyMode::asap);
      session->report_job_counts();
      const std::chrono::duration<double> moved = move_after;
      std::optional<std::chrono::duration<double>> remaining;
      // The timeout counts from the start of the command: 30 seconds with a move after 10 leaves
      // the watcher 20.
      if (timeout && *timeout >= moved.count()) remaining = std::chrono::duration<double>(*timeout) - moved;
      asio::co_spawn(executor, watch_moved_command(job, weak, timeout, remaining), asio::detached);
      co_return text_output(fmt::format(
          "Still running after {}s, so it moved to the background as job {} (log: {}). You will be told when it "
          "ends, with its output; `async_bash wait` if you have nothing else to do.",
          format_seconds(moved.count()), job->id, job->log_path.string()));
    }
  }
  // Reached by the three cases that ended the job. The moved one has returned above and keeps its
  // registration.
  session->job_registry().remove_job(job->id);
  auto answer = co_await answer_from_log(*session, job, outcome, context.structured, false);
  co_return answer;
}

}  // namespace

// Writes the shortest digits that read back as the same number, so 10.0 gives "10" and 2.5 gives
// "2.5".
std::string format_seconds(double seconds) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
  return std::string(buf, end);
}

// Builds the text from the log's tail, adds a note if something was cut, then shapes it by
// outcome: an abort or timeout is an error with the output in front, an exit is a normal result.
// The log is removed on the way out unless the text was cut or keep_log is set.
Result<ToolOutput> bash_output(const Job& job, const CommandOutcome& outcome, bool structured, bool keep_log) {
  auto scan = scan_log(job.log_path);
  if (!scan) return std::unexpected(scan.error());
  // The window starts at a byte offset and may split a multi-byte character, hence the lossy
  // conversion.
  TruncationResult cut = truncate_tail(text::lossy_utf8(scan->window));
  // truncate_tail saw just the window, so its own total would be too low for a longer log.
  cut.total_lines = scan->lines;

  std::string text = std::move(cut.content);
  if (cut.truncated_by != TruncatedBy::none) {
    std::uint64_t end = cut.total_lines;
    std::uint64_t start = end - cut.output_lines + 1;
    std::string path = job.log_path.string();
    if (cut.last_line_partial) {
      // Measured before the note is appended, and up to the first newline, so the size covers just
      // the kept part of that line.
      std::string_view kept = std::string_view(text).substr(0, text.find('\n'));
      text += fmt::format("\n\n[Showing last {} of line {} (line is {}). Full output: {}]", format_size(kept.size()),
                          start, format_size(scan->last_filled_line_bytes), path);
    } else if (cut.truncated_by == TruncatedBy::bytes) {
      text += fmt::format("\n\n[Showing lines {}-{} of {} ({} limit). Full output: {}]", start, end, end,
                          format_size(MAX_BYTES), path);
    } else {
      text += fmt::format("\n\n[Showing lines {}-{} of {}. Full output: {}]", start, end, end, path);
    }
  }
  auto finish = [&] {
    // A cut text names the log as the place of the full output, so the file has to stay.
    if (cut.truncated_by == TruncatedBy::none && !keep_log) {
      std::error_code ec;
      // With an error code given, a failed removal does not throw and the answer still goes out.
      std::filesystem::remove(job.log_path, ec);
    }
  };
  auto with_tail = [&](std::string_view tail) { return text.empty() ? std::string(tail) : text + "\n\n" + std::string(tail); };

  if (const auto* aborted = std::get_if<Aborted>(&outcome)) {
    (void)aborted;
    finish();
    return fail(with_tail("Command aborted"));
  }
  if (const auto* timed_out = std::get_if<TimedOut>(&outcome)) {
    finish();
    return fail(with_tail(fmt::format("Command timed out after {} seconds", format_seconds(timed_out->limit))));
  }
  std::int32_t code = std::get<Exited>(outcome).code;
  // A non-zero code is still a result with its output, marked by the error flag, not a failed
  // call.
  ToolOutput out = text_output(code == 0 ? (text.empty() ? "(no output)" : text)
                                         : (text.empty() ? "(no output)" : text) +
                                               fmt::format("\n\nCommand exited with code {}", code),
                               code != 0);
  // Runs ahead of finish, because it reads the log that finish may delete.
  if (structured) {
    auto details = structured_details(job, code);
    if (!details) return std::unexpected(details.error());
    out.details = std::move(*details);
  }
  finish();
  return out;
}

// move_after is how long a command may hold the call before it moves to the background.
BashTool::BashTool(std::weak_ptr<ToolSession> session, std::chrono::milliseconds move_after)
    : session_(std::move(session)), move_after_(move_after) {}

ToolDefinition BashTool::definition() const {
  ToolDefinition d = tool_spec("bash",
                               fmt::format("Execute a bash command in the current working directory. Returns stdout and "
                                           "stderr. Output is truncated to last {} lines or {}KB (whichever is hit "
                                           "first). If truncated, full output is saved to a temp file. Optionally "
                                           "provide a timeout in seconds.",
                                           MAX_LINES, MAX_BYTES / 1024),
                               input_schema<BashInput>());
  d.summary = "Execute bash commands (ls, grep, find, etc.)";
  d.output_type =
      "{ output: string; truncated: boolean; full_output_path?: string; exit_code: number; wall_time_seconds: number }";
  return d;
}

asio::awaitable<Result<ToolOutput>> BashTool::call(json::Document args, ToolContext context) {
  // run_bash is a free coroutine that takes all of this by value, so once called it does not
  // depend on the tool object staying alive.
  return run_bash(session_, move_after_, std::move(args), std::move(context));
}

}  // namespace velmoran::agent::tools
