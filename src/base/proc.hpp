#pragma once

// Child processes: posix_spawn in a session of their own, exits watched
// through a pidfd, whole-group kills that never reach a reused pid; and
// programs started to outlive us.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace velmoran::proc {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment as "NAME=value" entries; absent: ours.
  std::optional<std::vector<std::string>> env;
  // Standard output and standard error both go to a copy of this borrowed
  // descriptor; -1 (and no pipe) sends them to /dev/null.
  int output_fd = -1;
  // Standard output and standard error both go to a pipe; read it through
  // `Child::take_output`.
  bool pipe_output = false;
  // Standard error goes to a pipe of its own (`Child::take_error`) rather
  // than following standard output.
  bool pipe_error = false;
  // Without that pipe, standard error goes to a copy of this borrowed
  // descriptor; -1 makes it follow standard output.
  int error_fd = -1;
  // Standard input is a pipe (`Child::take_input`); otherwise /dev/null.
  bool pipe_input = false;
};

// A resource limit set in a forked child before it runs its program.
struct ResourceLimit {
  int resource;  // RLIMIT_*
  std::uint64_t soft;
  std::uint64_t hard;
};

struct ForkExecOptions {
  // The program's whole environment as "NAME=value" entries.
  std::vector<std::string> env;
  std::optional<std::filesystem::path> cwd;
  // Borrowed descriptors for standard input, output and error; -1 gives
  // /dev/null. Each must be above 2.
  int input_fd = -1;
  int output_fd = -1;
  int error_fd = -1;
  // Borrowed descriptors (above 2) the program keeps at their numbers;
  // every other one is closed before it runs.
  std::vector<int> keep_fds;
  std::vector<ResourceLimit> limits;
  // Sent to the child when the thread that started it ends (0: none).
  int parent_death_signal = SIGKILL;
};

// A started child. The pid stays reserved (at worst as a zombie) until the
// exit code has been recorded, and signals go out only before that, so a
// kill can never reach a process that merely reuses the number.
// Destroying a child that is still running kills its group; it is reaped
// in the background, so that destroying one never waits.
class Child {
 public:
  // argv[0] is the program: a path, or a name looked up on PATH.
  static Result<Child> spawn(const std::vector<std::string>& argv,
                             const SpawnOptions& options = {});

  // Starts the program at the absolute path argv[0] by fork and exec, for
  // what posix_spawn cannot set up: resource limits and a death signal. The
  // signal follows the starting thread, not the process, so call it only
  // from a thread that lives as long as the child should. A program that
  // cannot be run fails with its errno, reported from the child.
  static Result<Child> fork_exec(const std::vector<std::string>& argv, const ForkExecOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  [[nodiscard]] pid_t pid() const;
  // Readable once the child has exited. For an asio wait, hand a copy
  // (`watch_fd`) to boost::asio::posix::stream_descriptor and async_wait
  // for wait_read, then call `try_reap`.
  [[nodiscard]] int pidfd() const;
  [[nodiscard]] Result<Fd> watch_fd() const;
  Fd take_output();
  Fd take_error();
  Fd take_input();

  // The exit code once the child has ended (reaping it), else nothing.
  // A child killed by a signal gives 128 + the signal's number.
  std::optional<int> try_reap();
  // The exit code once the child has ended, leaving it unreaped: its pid
  // stays ours until try_reap, wait or the handle's end.
  [[nodiscard]] std::optional<int> peek_exit() const;
  // Blocks until the child ends and reaps it; 127 when it cannot be waited on.
  int wait();
  [[nodiscard]] std::optional<int> exit_code() const;

  // Signals the child's whole process group, only while the child is not
  // reaped yet. Returns whether a signal was sent.
  bool kill_group(int signal = SIGKILL);
  // The same for the child alone.
  bool kill(int signal = SIGKILL);
  // Kills the child's own children, then the child: those in a session of
  // their own, which the group's signal misses, as a sandbox whose inner
  // process missed its parent-death signal. The child is stopped first, so
  // that it can neither start nor reap one meanwhile.
  bool kill_with_children();

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  static Result<void> watch_started(State& state, pid_t pid, const std::string& program);
  std::unique_ptr<State> state_;
};

struct DetachedOptions {
  // Our own standard streams rather than /dev/null.
  bool keep_standard_streams = false;
  // Our process group (a terminal's job control still reaches it) rather
  // than a session of its own.
  bool keep_process_group = false;
  // The program's whole environment as "NAME=value" entries; absent: ours.
  std::optional<std::vector<std::string>> env;
  // A borrowed descriptor the program gets as its descriptor 3, for a word
  // back from it; -1: none.
  int pass_fd = -1;
  // Left for the caller to reap (`wait_for_exit`), for one that waits on
  // how its start goes; otherwise reaped in the background.
  bool caller_reaps = false;
};

// Starts a program that is not kept as a child: it outlives us, gets no
// descriptor of ours above standard error but `pass_fd`, and if it ends
// before us it is reaped in the background unless `caller_reaps`, so it never
// lingers as a zombie. Returns its pid.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options = {});
// Blocks until the child `pid` ends and reaps it: its exit code, 128 + the
// signal's number for a signal, 127 when it cannot be waited on.
int wait_for_exit(pid_t pid);

// Signals the group of every child that a handle still holds unreaped, for
// a stop that must not wait on any of them.
void kill_every_group(int signal = SIGKILL);

// When the process started, in clock ticks since boot (the kernel's own
// count); none when there is no such process. A pid with another start time
// is another process.
std::optional<std::uint64_t> start_time(pid_t pid);
// Kills the group led by `leader` when the leader is still the process that
// started at `started`, for children of an earlier life of this program.
// Returns whether the group was signalled.
bool kill_group_started_at(pid_t leader, std::uint64_t started);
// Kills the process `pid` when it is still the one that started at
// `started`, and waits up to `limit` for it to end; for a process that is
// not our child. Returns whether it was signalled.
bool kill_started_at(pid_t pid, std::uint64_t started, std::chrono::milliseconds limit);

struct Captured {
  int exit_code = 0;
  std::string output;  // standard output, with standard error unless split
  std::string error;   // standard error, when `pipe_error` split it off
};

// run_capture's limit for a command that may take as long as it takes.
inline constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

// Runs a short command to its end and returns its output. When it is still
// running after `limit`, or when `stop_fd` becomes readable first (a caller
// that gave up on it), its whole group is killed and the run fails.
Result<Captured> run_capture(const std::vector<std::string>& argv,
                             std::chrono::milliseconds limit,
                             const SpawnOptions& options = {}, int stop_fd = -1);

// The first file of that name in a folder of PATH that is a regular file we
// may run. Empty entries, which would mean the current folder, are passed
// over, so a command is never picked up from wherever the service stands.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Our environment as "NAME=value" entries, for building a child's.
std::vector<std::string> current_environment();

}  // namespace velmoran::proc
