/*
 * Gives coroutines a first-come lock for each file. lock_file finds the file's key on the blocking
 * executor, takes the FileMutex for that key from a process-wide table, waits for its turn and
 * returns a FileLock whose destructor unlocks. The table holds weak pointers, so a mutex lives as
 * long as a holder or waiter shares it.
 */
#include "agent/tools/file_lock.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "base/async.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::tools {

namespace asio = boost::asio;

// A first-come-first-served mutex for coroutines.
class FileMutex {
 public:
  asio::awaitable<void> lock() {
    auto turn = std::make_shared<async::Signal>();
    {
      std::lock_guard guard(mutex_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      queue_.push_back(turn);
    }
    // A wait that ends without the lock (cancelled, or its frame destroyed)
    // leaves the queue, or hands on a turn it was given and never took.
    struct Ticket {
      FileMutex& mutex;
      std::shared_ptr<async::Signal> turn;
      bool taken = false;
      ~Ticket() {
        if (!taken) mutex.give_up(turn);
      }
    } ticket{*this, turn};
    co_await turn->wait();
    ticket.taken = true;
  }

  void unlock() {
    std::shared_ptr<async::Signal> next;
    {
      std::lock_guard guard(mutex_);
      if (queue_.empty()) {
        held_ = false;
        return;
      }
      // held_ stays true while the lock passes on, so a newcomer cannot get ahead of the waiter:
      // with A holding and B, C queued, A's unlock fires B and leaves C at the front.
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next->fire();
  }

 private:
  void give_up(const std::shared_ptr<async::Signal>& turn) {
    {
      std::lock_guard guard(mutex_);
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == turn) {
          queue_.erase(it);
          return;
        }
      }
    }
    unlock();  // the turn had come
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<async::Signal>> queue_;
};

namespace {

struct Table {
  std::mutex mutex;
  // std::filesystem::path compares component by component.
  std::map<std::filesystem::path, std::weak_ptr<FileMutex>> files;
};

Table& table() {
  static Table t;
  return t;
}

std::shared_ptr<FileMutex> mutex_for(const std::filesystem::path& key) {
  auto& t = table();
  std::lock_guard guard(t.mutex);
  // Each lookup first sweeps out the entries nobody shares any more, which keeps the table from
  // growing with every file ever locked.
  std::erase_if(t.files, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = t.files[key];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<FileMutex>();
    slot = mutex;
  }
  return mutex;
}

}  // namespace

FileLock::~FileLock() {
  if (mutex_) mutex_->unlock();
}

std::filesystem::path lock_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (!ec) return canonical;
  // With "link" pointing to "real", the new files link/a.txt and real/a.txt get one key, since
  // only the folder has to exist.
  if (path.has_parent_path() && path.has_filename()) {
    auto folder = std::filesystem::canonical(path.parent_path(), ec);
    if (!ec) return folder / path.filename();
  }
  return path;
}

asio::awaitable<FileLock> lock_file(std::filesystem::path path, asio::any_io_executor blocking) {
  auto find_key = [&path] { return lock_key(path); };
  const std::filesystem::path key = co_await async::run_blocking(std::move(blocking), std::move(find_key));
  auto mutex = mutex_for(key);
  co_await mutex->lock();
  co_return FileLock(std::move(mutex));
}

}  // namespace velmoran::agent::tools
