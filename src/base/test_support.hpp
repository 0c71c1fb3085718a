#pragma once

// Test support shared by the test binaries: a temporary folder, the live
// members of a process group (read from /proc), a clock tests move, and the
// node scripts of tests/peers as child processes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/time.hpp"

extern char** environ;

namespace velmoran::test_support {

// A fresh folder under the temporary directory, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& name = "velmoran-test-XXXXXX") {
    std::string templ = (std::filesystem::temp_directory_path() / name).string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

// A monotonic clock that moves only when told; its timers fire as it passes them.
class ManualClock final : public time::Clock {
 public:
  [[nodiscard]] Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::shared_ptr<void> call_after(Duration delay, std::function<void()> due) override {
    auto timer = std::make_shared<std::function<void()>>(std::move(due));
    std::lock_guard lock(mutex_);
    timers_.emplace(now_ + delay, timer);
    return timer;  // a dropped handle leaves only an expired weak pointer behind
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

 private:
  mutable std::mutex mutex_;
  Instant now_{std::chrono::hours(1)};
  std::multimap<Instant, std::weak_ptr<std::function<void()>>> timers_;
};

// A node script from tests/peers (a path relative to that folder), started
// with stdin held open; closing it ends the script. One that outlives its
// stdin is killed, by its own pid, a few seconds later.
class NodePeer {
 public:
  explicit NodePeer(const std::string& script, std::vector<std::string> args = {},
                    std::vector<std::string> extra_env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string path = std::string(VELMORAN_SOURCE_DIR) + "/tests/peers/" + script;
    std::vector<std::string> argv_s{"node", path};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) envp.push_back(*e);
    for (auto& e : extra_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn node");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~NodePeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Reads stdout up to the end (for one-shot scripts).
  std::string read_all() {
    ::close(stdin_);
    stdin_ = -1;
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(stdout_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Reads one line of stdout.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace velmoran::test_support
