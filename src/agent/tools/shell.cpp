#include "agent/tools/shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"

namespace velmoran::agent::tools {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// ---- exit cell ----

void ExitCell::publish(std::optional<std::int32_t> code) {
  {
    std::lock_guard lock(mutex_);
    if (published_) return;
    published_ = true;
    code_ = code;
  }
  done_.fire();
}

std::optional<std::int32_t> ExitCell::code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

asio::awaitable<std::int32_t> ExitCell::wait() const {
  co_await done_.wait();
  co_return code().value_or(127);
}

// ---- registry ----

Result<JobPtr> JobRegistry::insert_job(JobPtr job) {
  std::unique_lock lock(mutex_);
  if (closing_) {
    lock.unlock();
    stop_job(*job);
    return fail(std::string(kThreadUnloaded));
  }
  by_id_[job->id] = job;
  return job;
}

JobPtr JobRegistry::get_job(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  std::lock_guard job_lock(it->second->mutex);
  return it->second->notify ? it->second : nullptr;
}

std::vector<JobPtr> JobRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<JobPtr> out;
  out.reserve(by_id_.size());
  for (const auto& [id, job] : by_id_) {
    std::lock_guard job_lock(job->mutex);
    if (job->notify) out.push_back(job);
  }
  return out;
}

std::vector<JobPtr> JobRegistry::list_jobs() const {
  auto jobs = snapshot();
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const JobPtr& a, const JobPtr& b) { return a->started_at_ms < b->started_at_ms; });
  return jobs;
}

void JobRegistry::remove_job(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = by_id_.find(id); it != by_id_.end()) by_id_.erase(it);
}

JobCounts JobRegistry::job_counts() const {
  JobCounts counts;
  for (const auto& job : snapshot()) {
    if (job->exit.code()) continue;
    std::lock_guard lock(job->mutex);
    if (job->killed) continue;
    if (job->notify == NotifyMode::never) {
      ++counts.free;
    } else {
      ++counts.waited;
    }
  }
  return counts;
}

void JobRegistry::stop_jobs(bool spare_never) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, job] : by_id_) {
    if (job->exit.code()) continue;
    if (spare_never) {
      std::lock_guard job_lock(job->mutex);
      if (job->notify == NotifyMode::never) continue;
    }
    stop_job(*job);
  }
}

void JobRegistry::stop_all_jobs() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  for (const auto& [id, job] : by_id_) stop_job(*job);
}

asio::awaitable<void> JobRegistry::wait_all_ended() const {
  std::vector<JobPtr> jobs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, job] : by_id_) jobs.push_back(job);
  }
  for (const auto& job : jobs) co_await job->exit.wait();
}

bool JobRegistry::id_in_use(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return by_id_.contains(id);
}

// ---- job operations ----

void set_job_notify(Job& job, NotifyMode mode) {
  std::lock_guard lock(job.mutex);
  job.notify = mode;
}

bool job_stopped(const Job& job) {
  std::lock_guard lock(job.mutex);
  return job.killed;
}

std::int64_t job_elapsed_ms(const Job& job) {
  std::optional<std::int64_t> ended;
  {
    std::lock_guard lock(job.mutex);
    ended = job.ended_at_ms;
  }
  return ended.value_or(time::wall_ms()) - job.started_at_ms;
}

std::optional<std::int32_t> job_exit_code(const Job& job) { return job.exit.code(); }

void kill_process_tree(Job& job) {
  // The process refuses the signal itself once it has been reaped, so a
  // pid that the system handed to someone else is never signalled.
  if (job.process) job.process->kill_group(SIGKILL);
}

void stop_job(Job& job) {
  {
    std::lock_guard lock(job.mutex);
    job.killed = true;
  }
  terminate_job(job);
}

void terminate_job(Job& job) {
  if (job.pid && !job.exit.code()) kill_process_tree(job);
}

asio::awaitable<std::int32_t> wait_job(JobPtr job) { co_return co_await job->exit.wait(); }

asio::awaitable<std::optional<std::int32_t>> wait_job_for(JobPtr job, std::chrono::duration<double> limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::ceil<asio::steady_timer::duration>(limit));
  auto won = co_await (job->exit.wait() || timer.async_wait(asio::use_awaitable));
  if (won.index() == 0) co_return std::get<0>(won);
  co_return std::nullopt;
}

std::string format_elapsed(std::int64_t ms) {
  auto seconds = static_cast<std::int64_t>(std::llround(static_cast<double>(ms) / 1000.0));
  if (seconds < 60) return fmt::format("{}s", seconds);
  return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
}

namespace {

constexpr std::size_t kTailWindow = 65536;
constexpr std::size_t kTailLines = 30;
constexpr std::size_t kTailBytes = 4000;

// The last lines of a log, or empty when it cannot be read.
std::string log_tail(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  std::size_t from = size > kTailWindow ? size - kTailWindow : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string bytes(size - from, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) return {};
  std::string text = text::lossy_utf8(bytes);

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined.append(lines[i]);
  }
  if (joined.size() > kTailBytes) {
    std::size_t start = joined.size() - kTailBytes;
    while (start < joined.size() && (static_cast<unsigned char>(joined[start]) & 0xC0) == 0x80) ++start;
    joined = "\xE2\x80\xA6" + joined.substr(start);
  }
  return joined;
}

}  // namespace

std::string job_report(const Job& job, bool with_tail) {
  std::string elapsed = format_elapsed(job_elapsed_ms(job));
  std::string head;
  if (auto code = job.exit.code()) {
    std::string status = job_stopped(job) ? "was killed"
                         : *code == 0     ? "succeeded"
                                          : fmt::format("failed with exit {}", *code);
    head = fmt::format("job {} {} after {}: `{}`", job.id, status, elapsed, job.command);
  } else {
    head = fmt::format("job {} running for {}: `{}`", job.id, elapsed, job.command);
  }
  if (!with_tail) return head;
  std::string tail = log_tail(job.log_path);
  if (tail.empty()) return fmt::format("{}\nlog: {}\n(no output)", head, job.log_path.string());
  return fmt::format("{}\nlog: {}\nlast lines:\n{}", head, job.log_path.string(), tail);
}

std::vector<JobPtr> waited_jobs(const JobRegistry& registry) {
  std::vector<JobPtr> out;
  for (auto& job : registry.list_jobs()) {
    if (job->exit.code()) continue;
    std::lock_guard lock(job->mutex);
    if (!job->killed && job->notify != NotifyMode::never) out.push_back(job);
  }
  return out;
}

JobNotice job_notice(const Job& job, std::string text) {
  JobNotice notice;
  notice.text = std::move(text);
  notice.job_id = job.id;
  notice.command = job.command;
  notice.exit_code = job.exit.code().value_or(-1);
  notice.duration_ms = job_elapsed_ms(job);
  notice.log = text::lossy_utf8(job.log_path.string());
  return notice;
}

asio::awaitable<void> notify_job_end(JobPtr job, std::weak_ptr<ToolSession> session, NotifyMode mode) {
  co_await wait_job(job);
  auto live = session.lock();
  if (!live) co_return;
  live->report_job_counts();
  if (mode == NotifyMode::never || job_stopped(*job)) co_return;
  std::string report = co_await job_report_with_tail(*live, job);
  live->wake_run(job_notice(*job, std::move(report)), mode == NotifyMode::when_idle);
}

// ---- finding bash ----

Result<Shell> find_bash() {
  auto bash = proc::find_on_path("bash");
  if (!bash) return fail("No bash shell found. Install bash, or add the folder that holds it to PATH.");
  return Shell{*bash, {"-c"}};
}

namespace {

// Found once per process; a failed search is tried again on the next start.
Result<Shell> shell_slot() {
  static std::mutex mutex;
  static std::optional<Shell> found;
  {
    std::lock_guard lock(mutex);
    if (found) return *found;
  }
  auto shell = find_bash();
  if (!shell) return shell;
  std::lock_guard lock(mutex);
  if (!found) found = *shell;
  return *found;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<std::string> command_environment(ToolSession& session) {
  std::map<std::string, std::string> env;
  for (const auto& entry : proc::current_environment()) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (auto& [name, value] : session.environment()) env.insert_or_assign(name, value);
  env.insert_or_assign("VELMORAN_THREAD_ID", session.thread_id());
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

constexpr std::string_view kRunningJobsFolder = "running_jobs";

// Notes a running job's process group and its leader's start time, so that
// a service that died without stopping it ends the group at its next start.
// Without the note the job still runs; it is only not cleaned up after a crash.
std::filesystem::path note_running(const std::filesystem::path& data_dir, pid_t leader) {
  auto started = proc::start_time(leader);
  std::filesystem::path folder = data_dir / kRunningJobsFolder;
  std::filesystem::path note = folder / std::to_string(leader);
  // Only a crash of the service needs it, not one of the machine: no flush.
  auto write = [&]() -> Result<void> {
    if (!started) return fail("the job's process has already gone");
    if (auto made = platform::create_private_dirs(folder); !made) return made;
    std::ofstream out(note, std::ios::trunc);
    if (!(out << *started << '\n') || !out.flush()) return fail("write " + note.string());
    return {};
  };
  auto written = write();
  if (!written) {
    log::warn("velmoran_agent::tools", "a job that outlives a crash will not be ended: " + written.error().full());
    return {};
  }
  return note;
}

asio::awaitable<void> watch_job_exit(std::shared_ptr<proc::Child> process, JobPtr job,
                                     asio::any_io_executor blocking) {
  // Publishes "no code" should this task be dropped before the exit.
  struct Publisher {
    Job& job;
    ~Publisher() { job.exit.publish(std::nullopt); }
  } publisher{*job};

  std::int32_t code = 127;
  if (auto fd = process->watch_fd()) {
    asio::posix::stream_descriptor handle(co_await asio::this_coro::executor, fd->release());
    for (;;) {
      if (auto reaped = process->try_reap()) {
        code = *reaped;
        break;
      }
      boost::system::error_code ec;
      co_await handle.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  {
    std::lock_guard lock(job->mutex);
    job->ended_at_ms = time::wall_ms();
  }
  job->exit.publish(code);
  if (!job->running_note.empty()) {
    auto forget = [note = job->running_note] {
      std::error_code ignored;
      std::filesystem::remove(note, ignored);
    };
    co_await async::run_blocking(blocking, std::move(forget));
  }
}

constexpr int kIdAttempts = 16;

// The blocking part of a start: the checks, the folders, the log and the
// spawn. The job has no exit watcher yet.
Result<JobPtr> launch_job(ToolSession& session, const std::filesystem::path& working_directory,
                          const std::string& command) {
  auto shell = shell_slot();
  if (!shell) return std::unexpected(shell.error());
  std::error_code ec;
  if (!std::filesystem::is_directory(working_directory, ec)) {
    return fail(fmt::format("Working directory does not exist: {}\nCannot execute bash commands.",
                            working_directory.string()));
  }
  std::string thread_id = session.thread_id();
  if (!plain_name(thread_id)) return fail("the thread's id cannot name a log folder; reload the thread");
  std::filesystem::path log_dir = session.data_directory() / "jobs" / thread_id;
  // Owner-only folders: the logs hold whatever the commands printed.
  if (auto made = platform::create_private_dirs(log_dir); !made) return std::unexpected(made.error());

  // A fresh id that no job of the session holds and no earlier log uses,
  // so a collision can never overwrite another command's output.
  JobRegistry& registry = session.job_registry();
  std::string id;
  std::filesystem::path log_path;
  proc::Fd log;
  for (int attempt = 0; attempt < kIdAttempts && !log; ++attempt) {
    id = session.new_id(6);
    if (registry.id_in_use(id) || !plain_name(id)) continue;
    log_path = log_dir / (id + ".log");
    log.reset(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!log && errno != EEXIST) return std::unexpected(system_error("create " + log_path.string(), errno));
  }
  if (!log) return fail(fmt::format("create a log in {}: no free job id; try again", log_dir.string()));

  proc::SpawnOptions options;
  options.cwd = working_directory;
  options.env = command_environment(session);
  options.output_fd = log.get();
  std::vector<std::string> argv{shell->program.string()};
  argv.insert(argv.end(), shell->args.begin(), shell->args.end());
  argv.push_back(command);
  auto child = proc::Child::spawn(argv, options);
  if (!child) return std::unexpected(child.error());
  log.reset();

  auto job = std::make_shared<Job>();
  job->id = id;
  job->command = command;
  job->log_path = log_path;
  job->pid = static_cast<std::uint32_t>(child->pid());
  job->started_at_ms = time::wall_ms();
  job->process = std::make_shared<proc::Child>(std::move(*child));
  job->running_note = note_running(session.data_directory(), static_cast<pid_t>(*job->pid));
  return job;
}

}  // namespace

asio::awaitable<Result<JobPtr>> start_job(ToolSession& session, std::filesystem::path working_directory,
                                          std::string command) {
  auto launch = [&] { return launch_job(session, working_directory, command); };
  auto job = co_await async::run_blocking(session.blocking_executor(), launch);
  if (!job) co_return job;
  asio::co_spawn(co_await asio::this_coro::executor,
                 watch_job_exit((*job)->process, *job, session.blocking_executor()), asio::detached);
  co_return session.job_registry().insert_job(*job);
}

std::size_t end_jobs_of_earlier_life(const std::filesystem::path& data_dir) {
  std::size_t ended = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / kRunningJobsFolder, ec)) {
    auto leader = text::plus_decimal(entry.path().filename().string());
    std::ifstream note(entry.path());
    std::uint64_t started = 0;
    if (leader && *leader <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) && (note >> started) &&
        proc::kill_group_started_at(static_cast<pid_t>(*leader), started)) {
      ++ended;
    }
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
  return ended;
}

asio::awaitable<std::string> job_report_with_tail(ToolSession& session, JobPtr job) {
  auto report = [&job] { return job_report(*job, true); };
  co_return co_await async::run_blocking(session.blocking_executor(), report);
}

}  // namespace velmoran::agent::tools
