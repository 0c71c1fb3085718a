#pragma once

// Test support shared by the test binaries: a temporary folder, shell
// commands fed an input, the live members of a process group (read from
// /proc), a clock tests move, and the node scripts of tests/peers as child
// processes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc.hpp"
#include "base/time.hpp"
#include "base/test_paths.hpp"

namespace velmoran::test_support {


// The small Rust program of tests/peers/<name>, built offline from Debian's
// crates into the build tree: its path, or "" where cargo or the crate
// `needs` (a folder of the crate registry, such as "serde_derive-1.0.152")
// is not installed.
inline std::string cargo_peer(const std::string& name, const std::string& needs) {
  namespace fs = std::filesystem;
  const fs::path registry = "/usr/share/cargo/registry";
  if (!fs::exists("/usr/bin/cargo") || !fs::exists(registry / needs)) return "";
  const fs::path dir = fs::path(binary_dir()) / name;
  fs::create_directories(dir / "src");
  for (const char* f : {"Cargo.toml", "src/main.rs"}) {
    fs::copy_file(fs::path(source_dir()) / "tests/peers" / name / f, dir / f,
                  fs::copy_options::update_existing);
  }
  const std::string build = "/usr/bin/cargo build --release --offline --quiet"
                            " --config 'source.crates-io.replace-with=\"debian\"'"
                            " --config 'source.debian.directory=\"" + registry.string() + "\"'"
                            " --manifest-path " + (dir / "Cargo.toml").string();
  if (std::system(build.c_str()) != 0) return "";
  return (dir / "target/release" / name).string();
}

// A golden file's text, for a test to compare what it wrote with; when
// QUV_UPDATE_GOLDEN is set, `written` becomes the golden first.
inline std::string golden_text(const std::filesystem::path& path, const std::string& written) {
  if (std::getenv("QUV_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << written;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Claims a port for two minutes against every other test process of this
// machine (the Node tests' picker shares the folder): a port free when
// picked is not yet bound by the program it was picked for.
inline bool claim_port(int port) {
  const std::string folder = "/tmp/velmoran-test-ports";
  ::mkdir(folder.c_str(), 0700);
  const std::string file = folder + "/" + std::to_string(port);
  for (int round = 0; round < 2; ++round) {
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return true;  // no folder to share: nothing to claim against
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    if (::time(nullptr) - st.st_mtime < 120) return false;
    ::unlink(file.c_str());
  }
  return false;
}

// A loopback port that was free a moment ago. It is chosen below the
// kernel's ephemeral range (32768 up): a port that bind(0) hands out is one
// an outgoing connection of a parallel test may take before the program
// under test binds it.
inline int free_port() {
  static std::mutex mutex;
  static std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port;
    {
      std::lock_guard lock(mutex);
      port = std::uniform_int_distribution<int>(20000, 32767)(pick);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free && claim_port(port)) return port;
  }
  throw std::runtime_error("no free loopback port below 32768");
}

// A fresh folder under the temporary directory, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& name = "velmoran-test-XXXXXX") {
    std::string templ = (std::filesystem::temp_directory_path() / name).string();
    path_ = ::mkdtemp(templ.data());
  }
  // A process the test killed a moment ago may still be finishing a write
  // here (a service's git unlinking its lock): a file gone under the walk
  // is tried again, not the end of the run.
  ~TempDir() {
    std::error_code ec;
    (void)time::poll_until([&] { return std::filesystem::remove_all(path_, ec), !ec; }, std::chrono::seconds(5),
                           std::chrono::milliseconds(10));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TempDir any user may enter, whose copies all may read: what a test runs
// as another user is copied here, since the checkout may sit in a folder
// only its owner may enter.
class SharedDir {
 public:
  SharedDir() : dir_("velmoran-shared-XXXXXX") { ::chmod(dir_.path().c_str(), 0755); }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
  // Copies `from` (a file or a folder) to `name` inside; returns its path.
  std::filesystem::path copy(const std::filesystem::path& from, const std::filesystem::path& name) {
    namespace fs = std::filesystem;
    const fs::path to = dir_.path() / name;
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive);
    make_readable(dir_.path());
    return to;
  }
  // A script of tests/peers with the npm packages it imports.
  std::filesystem::path copy_peer(const std::string& script, std::initializer_list<const char*> packages) {
    const std::filesystem::path peers = std::filesystem::path(source_dir()) / "tests/peers";
    for (const char* package : packages) copy(peers / "node_modules" / package, std::filesystem::path("node_modules") / package);
    return copy(peers / script, script);
  }

 private:
  static void make_readable(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    const bool directory = fs::is_directory(path);
    const bool program = (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
    ::chmod(path.c_str(), directory || program ? 0755 : 0644);
    if (!directory) return;
    for (const auto& entry : std::filesystem::directory_iterator(path)) make_readable(entry.path());
  }
  TempDir dir_;
};

// The folder `name` under `root` (made with its parents) handed to `owner`
// and `group`: another user's folders, for tests that run as root.
inline std::string folder_owned_by(const std::filesystem::path& root, const std::string& name, uid_t owner,
                                   gid_t group) {
  const std::filesystem::path path = root / name;
  std::filesystem::create_directories(path);
  if (::chown(path.c_str(), owner, group) != 0) throw std::runtime_error("could not hand " + path.string() + " over");
  return path.string();
}

// Runs a shell command with `input` on its standard input: its standard
// output, and its exit status in `status`.
inline std::string run_with_input(const std::string& command, const std::string& input, int& status) {
  TempDir dir("velmoran-input-XXXXXX");
  auto in = dir.path() / "in";
  std::ofstream(in, std::ios::binary) << input;
  const std::string full = command + " < " + in.string();
  FILE* pipe = ::popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  while (pipe) {
    std::size_t n = std::fread(buf, 1, sizeof buf, pipe);
    if (n == 0) break;
    out.append(buf, n);
  }
  status = pipe ? ::pclose(pipe) : -1;
  return out;
}

// Live processes whose process group is `group`.
inline std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks, so start after ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z') out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// The members still live after a bounded wait for killed ones to finish.
inline std::vector<pid_t> members_after_kill(pid_t group) {
  for (int i = 0; i < 2000; ++i) {
    auto left = live_group_members(group);
    if (left.empty()) return left;
    ::usleep(1000);
  }
  return live_group_members(group);
}

// A monotonic clock that moves only when told; its timers fire as it
// passes them. With `instant_waits` every timer is due at once: the clock
// jumps to it, so a thread's pauses cost the test nothing.
class ManualClock final : public time::Clock {
 public:
  explicit ManualClock(bool instant_waits = false) : instant_waits_(instant_waits) {}
  [[nodiscard]] Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::shared_ptr<void> call_after(Duration delay, std::function<void()> due) override {
    auto timer = std::make_shared<std::function<void()>>(std::move(due));
    if (instant_waits_) {
      {
        std::lock_guard lock(mutex_);
        now_ += delay;
      }
      (*timer)();
      return timer;
    }
    {
      std::lock_guard lock(mutex_);
      timers_.emplace(now_ + delay, timer);
    }
    timer_added_.notify_all();
    return timer;  // a dropped handle leaves only an expired weak pointer behind
  }
  // When the earliest timer still wanted is due.
  [[nodiscard]] std::optional<Instant> next_due() const {
    std::lock_guard lock(mutex_);
    for (const auto& [at, timer] : timers_) {
      if (!timer.expired()) return at;
    }
    return std::nullopt;
  }
  void advance(Duration by) {
    std::vector<std::shared_ptr<std::function<void()>>> fire;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      while (!timers_.empty() && timers_.begin()->first <= now_) {
        if (auto timer = timers_.begin()->second.lock()) fire.push_back(timer);
        timers_.erase(timers_.begin());
      }
    }
    for (auto& timer : fire) (*timer)();
  }
  // Blocks until `count` timers are pending: their waiters, on other
  // threads, have started waiting.
  void wait_for_timers(std::size_t count) {
    std::unique_lock lock(mutex_);
    timer_added_.wait(lock, [&] {
      std::size_t live = 0;
      for (const auto& [at, timer] : timers_) live += timer.expired() ? 0 : 1;
      return live >= count;
    });
  }

 private:
  const bool instant_waits_ = false;
  mutable std::mutex mutex_;
  std::condition_variable timer_added_;
  Instant now_{std::chrono::hours(1)};
  std::multimap<Instant, std::weak_ptr<std::function<void()>>> timers_;
};

// A node script from tests/peers (a path relative to that folder), started
// with stdin held open and its standard error on the test's; closing stdin
// ends the script. One that outlives its stdin by three seconds is killed.
class NodePeer {
 public:
  // `as` goes before the command line: a way to run it as another user, who
  // gets a copy of the script and of the one package such scripts import.
  explicit NodePeer(const std::string& script, std::vector<std::string> args = {},
                    std::vector<std::string> extra_env = {}, std::vector<std::string> as = {}) {
    std::string path = source_dir() + "/tests/peers/" + script;
    if (!as.empty()) path = shared_.emplace().copy_peer(script, {"ws"}).string();
    std::vector<std::string> argv = std::move(as);
    argv.insert(argv.end(), {"node", path});
    argv.insert(argv.end(), args.begin(), args.end());
    proc::SpawnOptions options;
    options.pipe_input = true;
    options.pipe_output = true;
    options.error_fd = STDERR_FILENO;
    if (!extra_env.empty()) {
      options.env = proc::current_environment();
      options.env->insert(options.env->end(), extra_env.begin(), extra_env.end());
    }
    auto child = proc::Child::spawn(argv, options);
    if (!child) throw std::runtime_error(child.error().full());
    child_.emplace(std::move(*child));
    stdin_ = child_->take_input();
    stdout_ = child_->take_output();
  }
  ~NodePeer() {
    stdin_.reset();
    for (int i = 0; i < 300 && !child_->try_reap(); ++i) ::usleep(10000);
    if (!child_->exit_code()) {
      child_->kill_group();
      child_->wait();
    }
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  [[nodiscard]] pid_t pid() const { return child_->pid(); }

  // Reads stdout up to the end (for one-shot scripts).
  std::string read_all() {
    stdin_.reset();
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(stdout_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Writes one line to its stdin.
  void write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(stdin_.get(), text.data() + at, text.size() - at);
      if (n <= 0) throw std::runtime_error("the peer's stdin closed");
      at += static_cast<std::size_t>(n);
    }
  }
  // Reads one line of stdout.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  std::optional<SharedDir> shared_;
  std::optional<proc::Child> child_;
  proc::Fd stdin_;
  proc::Fd stdout_;
};

// Sets and unsets variables for one test; the old values come back after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    keep(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void keep(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmoran::test_support
