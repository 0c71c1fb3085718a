#pragma once

// The browser code's tests' set-up: its coroutines run to their end, the
// simulated platform with an engine over it, an environment variable set
// for a scope, a driver started through sudo.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <exception>
#include <optional>
#include <memory>
#include <string>

#include "base/platform_user.hpp"
#include "base/test_support.hpp"
#include "driver/browser/cdp/registry.hpp"
#include "driver/browser/engine.hpp"
#include "driver/browser/testing/sim_platform.hpp"

namespace quv::browser::testing {

// A coroutine's parameters live in its frame; a capturing lambda's would not.
template <class T>
boost::asio::awaitable<void> settle(boost::asio::awaitable<T> task, std::optional<T>* out, std::exception_ptr* failed,
                                    bool* done) {
  try {
    out->emplace(co_await std::move(task));
  } catch (...) {
    *failed = std::current_exception();
  }
  *done = true;
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failed;
  bool done = false;
  boost::asio::co_spawn(io, settle(std::move(task), &out, &failed, &done), boost::asio::detached);
  // Sockets the task opened keep reading on the context: run only to its end.
  io.restart();
  while (!done) io.run_one();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

inline boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) { run(io, finished(std::move(task))); }

// The simulated platform and an engine over it, on a manual clock.
struct SimEngine {
  boost::asio::io_context io;
  std::shared_ptr<velmoran::test_support::ManualClock> clock = std::make_shared<velmoran::test_support::ManualClock>();
  std::shared_ptr<SimBrowserPlatform> sim = std::make_shared<SimBrowserPlatform>();
  BrowserEngine engine{sim, clock, cdp::new_socket_registry(io.get_executor(), clock), io.get_executor()};
};

// Sets an environment variable for the scope, restoring it after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A root driver started through sudo, for the scope: its browsers run as
// nobody.
inline constexpr unsigned kSudoUser = 65534;
struct AsSudoUser {
  ScopedVariable uid{"SUDO_UID", std::to_string(kSudoUser)};
  ScopedVariable gid{"SUDO_GID", std::to_string(kSudoUser)};
};

// Whether that user may enter the folder: a temporary folder may lie where
// only root may go.
inline bool sudo_user_enters(const std::filesystem::path& folder) {
  const velmoran::platform::FileAccessOf as_user(velmoran::platform::UserIds{kSudoUser, kSudoUser});
  return ::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace quv::browser::testing
