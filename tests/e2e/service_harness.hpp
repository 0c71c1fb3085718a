#pragma once

// Starts the built service program as a user would, with its own folders and
// environment, and reads what it prints.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/test_support.hpp"

extern char** environ;

namespace velmoran::e2e {

inline std::filesystem::path bin_dir() {
  const char* dir = std::getenv("VELMORAN_BIN_DIR");
  if (dir == nullptr) throw std::runtime_error("VELMORAN_BIN_DIR is not set");
  return dir;
}

inline std::filesystem::path service_bin() { return bin_dir() / "velmoran_service"; }

using test_support::free_port;

// A socket that holds 127.0.0.1:port for as long as it lives.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  HeldPort(const HeldPort&) = delete;
  ~HeldPort() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Our environment with some variables replaced (a value) or removed (none).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline std::vector<std::string> make_env(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// A started program whose standard output and standard error are read apart.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const EnvChanges& env) {
    proc::SpawnOptions options;
    options.env = make_env(env);
    options.pipe_output = true;
    options.pipe_error = true;
    auto child = proc::Child::spawn(argv, options);
    if (!child) throw std::runtime_error(child.error().full());
    child_.emplace(std::move(*child));
    out_fd_ = child_->take_output();
    err_fd_ = child_->take_error();
  }
  Process(const Process&) = delete;

  // Reads until standard error holds `text`; false when the program ended or
  // the deadline passed first.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (err_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return err_.find(text) != std::string::npos;
    }
    return true;
  }

  // To the program alone, not to what it started.
  void signal(int sig) const { ::kill(child_->pid(), sig); }
  [[nodiscard]] pid_t pid() const { return child_->pid(); }

  // Reads both outputs to their end and returns the exit status
  // (128 + the signal's number when a signal ended it).
  int wait() {
    if (status_) return *status_;
    while (pump(-1)) {
    }
    status_ = child_->wait();
    return *status_;
  }

  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

 private:
  // One poll round; false once both outputs are closed or the time ran out.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{out_open_ ? out_fd_.get() : -1, POLLIN, 0}, {err_open_ ? err_fd_.get() : -1, POLLIN, 0}};
    if (!out_open_ && !err_open_) return false;
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready <= 0) return false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open_ : err_open_) = false;
      }
    }
    return true;
  }

  // Dropped while running, it is killed with all it started.
  std::optional<proc::Child> child_;
  proc::Fd out_fd_;
  proc::Fd err_fd_;
  bool out_open_ = true;
  bool err_open_ = true;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

struct Ran {
  int status;
  std::string out;
  std::string err;
};

inline Ran run(const std::vector<std::string>& argv, const EnvChanges& env = {}) {
  Process p(argv, env);
  int status = p.wait();
  return {status, p.out(), p.err()};
}

// A temporary folder with the service's two folders and a home inside.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/velmoran_e2e_XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  Sandbox(const Sandbox&) = delete;
  ~Sandbox() { std::filesystem::remove_all(root_); }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path data() const { return root_ / "data"; }
  [[nodiscard]] std::filesystem::path config() const { return root_ / "config"; }
  [[nodiscard]] std::filesystem::path db() const { return data() / "service.db"; }

  [[nodiscard]] std::vector<std::string> argv(const std::vector<std::string>& words = {}) const {
    std::vector<std::string> out{service_bin().string(), "--data-dir", data().string(), "--config-dir",
                                 config().string()};
    out.insert(out.end(), words.begin(), words.end());
    return out;
  }

  // The environment of a run: its own home, no outside settings.
  [[nodiscard]] EnvChanges env(EnvChanges extra = {}) const {
    EnvChanges env{{"HOME", root_.string()},  {"XDG_CONFIG_HOME", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt}, {"VELMORAN_LOG", std::nullopt},
                   {"VELMORAN_BIND", std::nullopt}, {"VELMORAN_PORT", std::nullopt},
                   {"COMPUTERNAME", std::nullopt}};
    for (auto& [k, v] : extra) env[k] = std::move(v);
    return env;
  }

 private:
  std::filesystem::path root_;
};

// The sqlite3 command-line shell's answer to one statement.
inline std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  auto r = run({"sqlite3", db.string(), sql});
  if (r.status != 0) throw std::runtime_error("sqlite3: " + r.err);
  return r.out;
}

}  // namespace velmoran::e2e
