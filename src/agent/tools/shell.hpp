#pragma once

// Shell commands as jobs: finding bash, starting a command with its log,
// the session's job registry, reports and end notices.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/session.hpp"
#include "base/signal.hpp"
#include "base/result.hpp"

namespace velmoran::proc {
class Child;
}

namespace velmoran::agent::tools {

enum class NotifyMode : std::uint8_t { asap, when_idle, never };

// The job's exit code, written once by its exit watcher.
class ExitCell {
 public:
  // The first publication wins; none means the watcher went away without one.
  void publish(std::optional<std::int32_t> code);
  // The code, once there is one; never waits.
  [[nodiscard]] std::optional<std::int32_t> code() const;
  // The code once published; 127 when the watcher went away without one.
  [[nodiscard]] boost::asio::awaitable<std::int32_t> wait() const;

 private:
  mutable std::mutex mutex_;
  bool published_ = false;
  std::optional<std::int32_t> code_;
  async::Signal done_;
};

struct Job {
  std::string id;
  std::string command;
  std::filesystem::path log_path;
  std::optional<std::uint32_t> pid;
  ExitCell exit;
  std::int64_t started_at_ms = 0;
  // The running process; kills go through it so a reused pid is never hit.
  std::shared_ptr<proc::Child> process;
  // The note that lets the next start end this job should the service die
  // first; empty when none could be written.
  std::filesystem::path running_note;

  mutable std::mutex mutex;  // after the registry's lock, never before
  std::optional<std::int64_t> ended_at_ms;
  bool killed = false;
  std::optional<NotifyMode> notify;
};

using JobPtr = std::shared_ptr<Job>;

struct JobCounts {
  std::size_t waited = 0;
  std::size_t free = 0;
};

class JobRegistry {
 public:
  // Fails, stopping the job, once the registry is closing.
  Result<JobPtr> insert_job(JobPtr job);
  // Background jobs only: a foreground command is not found.
  [[nodiscard]] JobPtr get_job(std::string_view id) const;
  // In the order the jobs started.
  [[nodiscard]] std::vector<JobPtr> list_jobs() const;
  void remove_job(std::string_view id);
  [[nodiscard]] JobCounts job_counts() const;
  void stop_jobs(bool spare_never);
  void stop_all_jobs();
  // Completes once every job the registry holds has ended and its exit was
  // taken, so that a stop leaves no exit watcher behind.
  boost::asio::awaitable<void> wait_all_ended() const;
  // Whether any job, in any state, holds this id.
  [[nodiscard]] bool id_in_use(std::string_view id) const;

 private:
  [[nodiscard]] std::vector<JobPtr> snapshot() const;
  mutable std::mutex mutex_;
  std::map<std::string, JobPtr, std::less<>> by_id_;
  bool closing_ = false;
};

void set_job_notify(Job& job, NotifyMode mode);
bool job_stopped(const Job& job);
std::int64_t job_elapsed_ms(const Job& job);
// The exit code once the job has ended, none while it runs.
std::optional<std::int32_t> job_exit_code(const Job& job);
// Marks the job killed and kills its process group.
void stop_job(Job& job);
// Kills the process group without marking the job killed.
void terminate_job(Job& job);
void kill_process_tree(Job& job);
boost::asio::awaitable<std::int32_t> wait_job(JobPtr job);
// The code, or none when `limit` passed first.
boost::asio::awaitable<std::optional<std::int32_t>> wait_job_for(JobPtr job, std::chrono::duration<double> limit);

// "42s", "1m 00s", "125m 40s".
std::string format_elapsed(std::int64_t ms);
// Reads the log for its tail: blocks.
std::string job_report(const Job& job, bool with_tail);
// The report with the log's tail, read on the session's blocking pool.
boost::asio::awaitable<std::string> job_report_with_tail(ToolSession& session, JobPtr job);
// The background jobs the thread still waits on, oldest first.
std::vector<JobPtr> waited_jobs(const JobRegistry& registry);

JobNotice job_notice(const Job& job, std::string text);
// Waits for a background job's end and tells the session about it.
boost::asio::awaitable<void> notify_job_end(JobPtr job, std::weak_ptr<ToolSession> session, NotifyMode mode);

struct Shell {
  std::filesystem::path program;
  std::vector<std::string> args;
};

Result<Shell> find_bash();

// Ends the process groups of jobs that a service which died before it could
// stop them left running (their notes in the data folder), checking that each
// group's leader is still the process that was noted. Blocks; returns how many
// groups were ended.
std::size_t end_jobs_of_earlier_life(const std::filesystem::path& data_dir);

// Starts `command` in bash as a foreground job of the session's registry.
// The checks, folders, log and spawn run on the session's blocking pool;
// the job's exit watcher runs on the caller's executor.
boost::asio::awaitable<Result<JobPtr>> start_job(ToolSession& session, std::filesystem::path working_directory,
                                                 std::string command);

}  // namespace velmoran::agent::tools
