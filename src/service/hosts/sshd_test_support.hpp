#pragma once

// Test support: a real sshd on loopback with a host key of its own and
// key-only logins, and an `ssh` first on PATH that reaches it with the
// test's key and configuration (ssh reads its configuration from the real
// home whatever $HOME says). With VELMORAN_TEST_SSH_HANG set, that ssh
// hangs instead.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/proc.hpp"
#include "base/test_support.hpp"

namespace velmoran::service::hosts::testing {

class Sshd {
 public:
  Sshd() {
    const auto& d = dir_.path();
    for (const char* key : {"host_key", "user_key"}) {
      auto made = proc::run_capture({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / key).string()},
                                    std::chrono::seconds(10));
      if (!made || made->exit_code != 0) throw std::runtime_error("ssh-keygen failed");
    }
    std::filesystem::copy_file(d / "user_key.pub", d / "authorized_keys");
    std::ofstream(d / "sshd_config") << "ListenAddress 127.0.0.1\nHostKey " << (d / "host_key").string()
                                      << "\nAuthorizedKeysFile " << (d / "authorized_keys").string()
                                      << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                         "UsePAM no\nStrictModes no\nPidFile none\nAllowTcpForwarding yes\n";
    std::ofstream(d / "ssh_config") << "Host *\n  IdentityFile " << (d / "user_key").string()
                                     << "\n  IdentitiesOnly yes\n  UserKnownHostsFile /dev/null\n"
                                        "  StrictHostKeyChecking no\n  LogLevel ERROR\n";
    std::filesystem::create_directories(d / "bin");
    std::ofstream(d / "bin" / "ssh") << "#!/bin/sh\n[ -n \"$VELMORAN_TEST_SSH_HANG\" ] && exec sleep 60\n"
                                        "exec /usr/bin/ssh -F "
                                     << (d / "ssh_config").string() << " \"$@\"\n";
    std::filesystem::permissions(d / "bin" / "ssh", std::filesystem::perms::owner_all);
    // sshd wants its privilege separation folder, which a fresh machine lacks.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);

    // Its log goes to a file, which nothing has to keep draining.
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      port_ = free_port();
      const auto log = d / ("sshd." + std::to_string(attempt) + ".log");
      proc::Fd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      proc::SpawnOptions options;
      options.error_fd = log_fd.get();
      auto child = proc::Child::spawn(
          {"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string(), "-p", std::to_string(port_)}, options);
      if (!child) throw std::runtime_error(child.error().full());
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           std::chrono::steady_clock::now() < end && !child->exit_code(); child->try_reap()) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("Server listening") != std::string::npos) {
          child_.emplace(std::move(*child));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!child_) throw std::runtime_error("sshd did not start");
  }
  ~Sshd() {
    child_->kill_group();
    child_->wait();
  }

  [[nodiscard]] int port() const { return port_; }
  // The folder to put first on PATH.
  [[nodiscard]] std::filesystem::path bin() const { return dir_.path() / "bin"; }
  [[nodiscard]] std::string path_env() const { return bin().string() + ":" + std::getenv("PATH"); }

  // A loopback port that was free a moment ago.
  static int free_port() {
    proc::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no free port");
    }
    return ntohs(address.sin_port);
  }

 private:
  test_support::TempDir dir_;
  int port_ = 0;
  std::optional<proc::Child> child_;
};

}  // namespace velmoran::service::hosts::testing
