#include "base/proc.hpp"
#include "base/proc_copy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/time.hpp"

extern char** environ;

namespace velmoran::proc {

namespace {

// Exit status as one signed number: the code, or 128 + the signal's number.
int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// posix_spawn's two attribute objects, destroyed with the scope.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Starts argv[0] (a path, or a name looked up on PATH) with the default
  // signal handling and none blocked, in a session of its own when `session`;
  // posix_spawn's error number.
  int spawn(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env, bool session,
            pid_t& pid) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, (session ? POSIX_SPAWN_SETSID : 0) | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env_ptrs;
    char** envp = environ;
    if (env) {
      env_ptrs.reserve(env->size() + 1);
      for (const auto& e : *env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
      env_ptrs.push_back(nullptr);
      envp = env_ptrs.data();
    }
    const std::string& program = argv[0];
    return program.find('/') != std::string::npos
               ? ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp)
               : ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp);
  }
};

Result<std::pair<Fd, Fd>> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_error("create a pipe", errno));
  return std::pair{Fd(ends[0]), Fd(ends[1])};
}

// The exit code of the child behind a pidfd once it has ended (reaping it);
// 127 when it cannot be waited on; none while it runs.
std::optional<int> reap(int pidfd) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  // Someone else reaped it (or the handle is broken): it is gone either way.
  if (rc != 0) return 127;
  if (info.si_pid == 0) return std::nullopt;
  return exit_code_of(info);
}

// Reaps the children whose last owner let go of them before they ended, so
// that dropping a child never waits, whatever thread drops it. One thread,
// started on first use, waits on all their handles at once.
class Reaper {
 public:
  static Reaper& get() {
    // Never destroyed: its thread may still wait when the program ends.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void take(Fd pidfd) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(pidfd));
    }
    char one = 1;
    while (::write(wake_.second.get(), &one, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  Reaper() {
    auto ends = make_pipe();
    if (ends) wake_ = std::move(*ends);
    ::fcntl(wake_.first.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(wake_.second.get(), F_SETFL, O_NONBLOCK);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_.first.get(), POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& fd : waiting_) fds.push_back({fd.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      char drain[64];
      while (::read(wake_.first.get(), drain, sizeof drain) > 0) {
      }
      std::lock_guard lock(mutex_);
      std::erase_if(waiting_, [](const Fd& fd) { return reap(fd.get()).has_value(); });
    }
  }

  std::mutex mutex_;
  std::vector<Fd> waiting_;
  std::pair<Fd, Fd> wake_;
};

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

struct Child::State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Guards `code` against a kill racing the reap: a signal goes out only
  // while the pid is still held by our unreaped child.
  std::mutex mutex;
  pid_t pid = -1;
  Fd pidfd;
  Fd output;
  Fd error;
  Fd input;
  std::optional<int> code;

  // Signals the child, or its whole group, while it is still ours.
  bool signal(bool group, int signal);
};

namespace {

// Every child that is held by a handle, so a stop can end them all. Its lock
// comes before a child's.
struct LiveChildren {
  std::mutex mutex;
  std::set<Child::State*> children;

  static LiveChildren& get() {
    // Never destroyed: children may be dropped while the program ends.
    static auto* live = new LiveChildren();
    return *live;
  }
};

}  // namespace

Child::State::State() {
  auto& live = LiveChildren::get();
  std::lock_guard lock(live.mutex);
  live.children.insert(this);
}

Child::State::~State() {
  auto& live = LiveChildren::get();
  std::lock_guard lock(live.mutex);
  live.children.erase(this);
}

bool Child::State::signal(bool group, int signal) {
  std::lock_guard lock(mutex);
  if (code || pid < 0) return false;
  // Ask the pidfd whether the child is still ours, running or a zombie. If
  // something else reaped it, its pid may already be someone else's group.
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    code = 127;
    return false;
  }
  return ::kill(group ? -pid : pid, signal) == 0;
}

void kill_every_group(int signal) {
  auto& live = LiveChildren::get();
  std::lock_guard lock(live.mutex);
  for (Child::State* child : live.children) child->signal(true, signal);
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_ || exit_code()) return;
  kill_group(SIGKILL);
  // Killed children end quickly, but not always at once: the reaper waits.
  if (try_reap()) return;
  Fd pidfd;
  {
    std::lock_guard lock(state_->mutex);
    pidfd = std::move(state_->pidfd);
    state_->code = 127;  // the reaper's now: no signal may go out through this handle
  }
  Reaper::get().take(std::move(pidfd));
}

pid_t Child::pid() const { return state_->pid; }
int Child::pidfd() const { return state_->pidfd.get(); }

Result<Fd> Child::watch_fd() const {
  int copy = ::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(system_error("copy a process handle", errno));
  return Fd(copy);
}

Fd Child::take_output() { return std::move(state_->output); }
Fd Child::take_error() { return std::move(state_->error); }
Fd Child::take_input() { return std::move(state_->input); }

std::optional<int> Child::try_reap() {
  std::lock_guard lock(state_->mutex);
  if (!state_->code) state_->code = reap(state_->pidfd.get());
  return state_->code;
}

std::optional<int> Child::peek_exit() const {
  std::lock_guard lock(state_->mutex);
  if (state_->code) return state_->code;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(state_->pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return 127;
  if (info.si_pid == 0) return std::nullopt;
  return exit_code_of(info);
}

int Child::wait() {
  for (;;) {
    if (auto code = try_reap()) return *code;
    pollfd p{state_->pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      std::lock_guard lock(state_->mutex);
      if (!state_->code) state_->code = 127;
      return *state_->code;
    }
  }
}

std::optional<int> Child::exit_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->code;
}

bool Child::kill_group(int signal) { return state_->signal(true, signal); }
bool Child::kill(int signal) { return state_->signal(false, signal); }

namespace {

// "pid (comm) state ppid …" after the comm, which may hold blanks and
// parentheses: the fields from the third on.
std::optional<std::string> stat_fields(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  return line.substr(close + 2);
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ignored)) {
    std::ifstream file(task.path() / "children");
    for (pid_t child = 0; file >> child;) children.push_back(child);
  }
  return children;
}

}  // namespace

bool Child::kill_with_children() {
  if (!kill(SIGSTOP)) return false;
  const pid_t parent = pid();
  (void)time::poll_until([&] {
    auto fields = stat_fields(parent);
    return !fields || fields->starts_with('T') || fields->starts_with('t') || fields->starts_with('Z');
  }, std::chrono::seconds(1), std::chrono::milliseconds(1));
  // A stopped parent does not reap them: each number stays its child's.
  for (pid_t child : children_of(parent)) {
    Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (handle) ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0);
  }
  return kill(SIGKILL);
}

Result<Child> Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return fail("name a program to start");
  const std::string& program = argv[0];
  auto start_failed = [&](int error) { return std::unexpected(system_error("start " + program, error)); };

  SpawnSetup setup;
  auto state = std::make_unique<State>();
  Fd child_in, child_out, child_err;

  if (options.pipe_input) {
    auto ends = make_pipe();
    if (!ends) return std::unexpected(ends.error());
    child_in = std::move(ends->first);
    state->input = std::move(ends->second);
    posix_spawn_file_actions_adddup2(&setup.actions, child_in.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  if (options.pipe_output) {
    auto ends = make_pipe();
    if (!ends) return std::unexpected(ends.error());
    state->output = std::move(ends->first);
    child_out = std::move(ends->second);
    posix_spawn_file_actions_adddup2(&setup.actions, child_out.get(), STDOUT_FILENO);
  } else if (options.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, options.output_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.pipe_error) {
    auto ends = make_pipe();
    if (!ends) return std::unexpected(ends.error());
    state->error = std::move(ends->first);
    child_err = std::move(ends->second);
    posix_spawn_file_actions_adddup2(&setup.actions, child_err.get(), STDERR_FILENO);
  } else if (options.error_fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, options.error_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Whatever another thread opened without O_CLOEXEC stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

  pid_t pid = -1;
  if (int rc = setup.spawn(argv, options.env, true, pid); rc != 0) return start_failed(rc);
  if (auto watched = watch_started(*state, pid, program); !watched) return std::unexpected(watched.error());
  return Child(std::move(state));
}

Result<void> Child::watch_started(State& state, pid_t pid, const std::string& program) {
  // The child is unreaped, so its pid cannot be reused before the handle is open.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int error = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(system_error("watch " + program, error));
  }
  std::lock_guard lock(state.mutex);
  state.pid = pid;
  state.pidfd.reset(pidfd);
  return {};
}

namespace {

// What a forked child does first: the death signal, a session of its own,
// default signal handling. The errno of a step that failed, else 0.
int settle_forked_child(pid_t parent, int death_signal) {
  if (death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) return errno;
    // The starter may already have gone before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }
  if (::setsid() < 0) return errno;
  sigset_t none;
  sigemptyset(&none);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  return 0;
}

}  // namespace

Result<Child> Child::fork_exec(const std::vector<std::string>& argv, const ForkExecOptions& options) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return fail("name a program to start by its absolute path");
  const std::string& program = argv[0];
  for (int fd : options.keep_fds) {
    if (fd <= STDERR_FILENO) return fail("keep descriptors above standard error only");
  }
  for (int fd : {options.input_fd, options.output_fd, options.error_fd}) {
    if (fd >= 0 && fd <= STDERR_FILENO) return fail("give standard streams from descriptors above standard error");
  }
  // Everything the child touches is made before the fork: after it only
  // async-signal-safe calls may run.
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return std::unexpected(system_error("open /dev/null", errno));
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The gaps close_range clears: everything but the kept descriptors and
  // the report pipe, which closes itself on exec.
  std::vector<unsigned> kept(options.keep_fds.begin(), options.keep_fds.end());
  kept.push_back(static_cast<unsigned>(report->second.get()));
  std::ranges::sort(kept);
  const int streams[3] = {options.input_fd >= 0 ? options.input_fd : null.get(),
                          options.output_fd >= 0 ? options.output_fd : null.get(),
                          options.error_fd >= 0 ? options.error_fd : null.get()};
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  const pid_t parent = ::getpid();
  const int report_fd = report->second.get();

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error("start " + program, errno));
  if (pid == 0) {
    auto die = [&](int error) {
      while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    };
    if (int error = settle_forked_child(parent, options.parent_death_signal); error != 0) die(error);
    for (const auto& limit : options.limits) {
      rlimit value{static_cast<rlim_t>(limit.soft), static_cast<rlim_t>(limit.hard)};
      if (::setrlimit(limit.resource, &value) != 0) die(errno);
    }
    for (int target = 0; target < 3; ++target) {
      if (::dup2(streams[target], target) < 0) die(errno);
    }
    for (int fd : options.keep_fds) {
      if (::fcntl(fd, F_SETFD, 0) != 0) die(errno);
    }
    unsigned from = STDERR_FILENO + 1;
    for (unsigned fd : kept) {
      if (fd > from) ::close_range(from, fd - 1, 0);
      from = fd + 1;
    }
    ::close_range(from, ~0U, 0);
    if (cwd != nullptr && ::chdir(cwd) != 0) die(errno);
    ::execve(args[0], args.data(), envp.data());
    die(errno);
  }
  report->second.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report->first.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(system_error("start " + program, error));
  }
  auto state = std::make_unique<State>();
  if (auto watched = watch_started(*state, pid, program); !watched) return std::unexpected(watched.error());
  return Child(std::move(state));
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

Result<int> run_forked_copy(const std::function<int()>& body, int parent_death_signal) {
  if (thread_count() != 1) return fail("fork this process only while it runs a single thread");
  // Nothing buffered before the fork may be written twice.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error("fork this process", errno));
  if (pid == 0) {
    if (settle_forked_child(parent, parent_death_signal) != 0) ::_exit(127);
    // An exception out of the body ends the copy as it would end a program.
    std::exit([&]() noexcept { return body(); }());
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(system_error("wait for the copy of this process", errno));
  }
  return exit_code_of(info);
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  if (argv.empty() || argv[0].empty()) return fail("name a program to start");
  SpawnSetup setup;
  if (!options.keep_standard_streams) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Sockets and files of ours would outlive us in it: a listener it holds
  // keeps our port taken, a connection it holds never ends for the peer.
  // A dup2 onto itself clears close-on-exec, so a passed 3 stays open.
  constexpr int kPassed = STDERR_FILENO + 1;
  if (options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.pass_fd, kPassed);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, options.pass_fd >= 0 ? kPassed + 1 : kPassed);
  pid_t pid = -1;
  if (int rc = setup.spawn(argv, options.env, !options.keep_process_group, pid); rc != 0) {
    return std::unexpected(system_error("start " + argv[0], rc));
  }
  if (options.caller_reaps) return pid;
  // Reaped by the reaper if it ends first; without a handle it stays a
  // zombie until we end, which is harmless.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) Reaper::get().take(std::move(pidfd));
  return pid;
}

int wait_for_exit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return 127;
  }
  return exit_code_of(info);
}

std::optional<std::uint64_t> start_time(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  // The start time is the 22nd field.
  std::istringstream rest(*fields);
  std::string field;
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  std::uint64_t started = 0;
  if (!(rest >> started)) return std::nullopt;
  return started;
}

bool kill_group_started_at(pid_t leader, std::uint64_t started) {
  if (leader <= 1) return false;
  // The handle holds the number while we look, so the check and the signal
  // are about one process.
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, leader, 0)));
  if (!handle || start_time(leader) != started) return false;
  if (::getpgid(leader) != leader) return false;
  return ::kill(-leader, SIGKILL) == 0;
}

bool kill_started_at(pid_t pid, std::uint64_t started, std::chrono::milliseconds limit) {
  if (pid <= 1) return false;
  // The handle holds the number while we look, so the check, the signal and
  // the wait are about one process.
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle || start_time(pid) != started) return false;
  if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) != 0) return false;
  pollfd ended{handle.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&ended, 1, static_cast<int>(left.count())) >= 0 || errno != EINTR) break;
  }
  return true;
}

Result<Captured> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                             const SpawnOptions& options, int stop_fd) {
  SpawnOptions piped = options;
  piped.pipe_output = true;
  piped.output_fd = -1;
  auto child = Child::spawn(argv, piped);
  if (!child) return std::unexpected(child.error());
  Fd output = child->take_output();
  Fd error = child->take_error();

  using Clock = std::chrono::steady_clock;
  const bool limited = limit != kNoLimit;
  const auto deadline = limited ? Clock::now() + limit : Clock::time_point::max();
  Captured result;
  bool exited = false;
  char buffer[16384];
  struct Stream {
    Fd& fd;
    std::string& text;
  };
  Stream streams[] = {{output, result.output}, {error, result.error}};
  auto open_streams = [&] { return std::ranges::any_of(streams, [](const Stream& s) { return bool(s.fd); }); };
  // Wait for both the end of the output and the exit, leaving the child
  // unreaped so a kill on expiry still reaches its whole group.
  while (open_streams() || !exited) {
    const auto left = limited ? std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
                              : std::chrono::milliseconds(-1);
    if (limited && left.count() <= 0) {
      child->kill_group(SIGKILL);
      child->wait();
      return fail(fmt::format("{} did not finish within {} ms and was stopped; try again later", argv[0],
                              limit.count()));
    }
    pollfd fds[4];
    Stream* owners[4] = {};
    nfds_t n = 0;
    for (auto& stream : streams) {
      if (!stream.fd) continue;
      owners[n] = &stream;
      fds[n++] = {stream.fd.get(), POLLIN, 0};
    }
    if (!exited) fds[n++] = {child->pidfd(), POLLIN, 0};
    if (stop_fd >= 0) fds[n++] = {stop_fd, POLLIN, 0};
    int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("wait for " + argv[0], errno));
    }
    if (stop_fd >= 0 && fds[n - 1].revents != 0) {
      child->kill_group(SIGKILL);
      child->wait();
      return fail(fmt::format("{} was stopped before it finished", argv[0]));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == nullptr) {
        exited = true;
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        owners[i]->text.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        owners[i]->fd.reset();
      }
    }
  }
  result.exit_code = child->wait();
  return result;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Error replace_process(const char* path, char* const argv[]) {
  ::execv(path, argv);
  return system_error(std::string("start ") + path, errno);
}

}  // namespace velmoran::proc
