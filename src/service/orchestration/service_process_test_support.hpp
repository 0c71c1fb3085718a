#pragma once

// The service program started as a second host: folders of its own under
// a root, listening on 127.0.0.1 at a port it is given.

#include <poll.h>
#include <signal.h>
#include <unistd.h>


#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/proc.hpp"
#include "base/test_support.hpp"

namespace velmoran::service::orchestration::testing {

// A port that was free a moment ago.
using test_support::free_port;

class ServiceProcess {
 public:
  ServiceProcess(const std::filesystem::path& root, int port) : port_(port) {
    proc::SpawnOptions options;
    options.env = proc::current_environment();
    // The first of two entries wins: the test's home goes before it is replaced.
    std::erase_if(*options.env, [](const std::string& e) { return e.starts_with("HOME="); });
    options.env->push_back("VELMORAN_PORT=" + std::to_string(port));
    options.env->push_back("VELMORAN_BIND=127.0.0.1");
    options.env->push_back("HOME=" + root.string());
    options.pipe_error = true;
    auto child = proc::Child::spawn({::velmoran::test_support::binary_dir() + "/src/velmoran_service", "--data-dir",
                                     (root / "data").string(), "--config-dir", (root / "config").string()},
                                    options);
    if (!child) throw std::runtime_error(child.error().full());
    child_.emplace(std::move(*child));
    err_ = child_->take_error();
    const std::string ready = "listening on ws://127.0.0.1:" + std::to_string(port) + "/ws";
    std::string seen;
    char buf[4096];
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         seen.find(ready) == std::string::npos;) {
      pollfd fd{err_.get(), POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || ::poll(&fd, 1, 200) < 0) throw std::runtime_error(seen);
      if (fd.revents == 0) continue;
      auto n = ::read(err_.get(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the service ended: " + seen);
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Gone before its folders are: a test removes them next.
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  // Stopped (SIGSTOP), it answers nothing until it is let go on: a test's
  // own replies then cannot race the real ones.
  void freeze(bool frozen) {
    if (child_) ::kill(child_->pid(), frozen ? SIGSTOP : SIGCONT);
  }
  // Kills it and waits until it is gone, so that its port refuses; its
  // folders stay.
  void stop() {
    if (!child_) return;
    child_->kill_group();
    child_->wait();
    child_.reset();
  }

 private:
  int port_;
  std::optional<proc::Child> child_;
  proc::Fd err_;
};

}  // namespace velmoran::service::orchestration::testing
