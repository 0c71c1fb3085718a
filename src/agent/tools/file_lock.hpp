#pragma once

// One lock per file, process-wide, held by the write and edit tools around
// their disk work, so that two changes of one file never interleave and an
// edit never reads a file another call is half-way through rewriting.
// Waiters of one file are served in arrival order; different files never
// wait for each other.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace velmoran::agent::tools {

class FileMutex;

// A held lock; dropping it lets the next waiter in.
class FileLock {
 public:
  explicit FileLock(std::shared_ptr<FileMutex> mutex) : mutex_(std::move(mutex)) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  std::shared_ptr<FileMutex> mutex_;
};

// Blocking: the canonical path; for a file not there yet, its canonical
// folder and its name; else the path as it is.
std::filesystem::path lock_key(const std::filesystem::path& path);

// Waits for the lock of `path` (a resolved tool path); never fails. The key
// is found on `blocking`.
boost::asio::awaitable<FileLock> lock_file(std::filesystem::path path, boost::asio::any_io_executor blocking);

}  // namespace velmoran::agent::tools
