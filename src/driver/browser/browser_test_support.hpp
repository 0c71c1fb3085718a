#pragma once

// Running the browser code's coroutines to their end in a test.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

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

}  // namespace quv::browser::testing
