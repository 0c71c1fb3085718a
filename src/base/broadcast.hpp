#pragma once

// A bounded many-receiver channel. Every receiver sees each message sent
// after it subscribed. Sending never blocks: the channel keeps at most the
// newest `capacity` messages, so a receiver that falls further behind skips
// the oldest and is told how many it missed. A message is let go as soon as
// every receiver has taken it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace velmoran {

template <class T>
class Broadcast {
  struct Shared {
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> kept;      // the newest messages, oldest first
    std::uint64_t sent = 0;  // number of the next message
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::uint64_t next_waiter = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
    std::multiset<std::uint64_t> positions;  // each receiver's next message

    [[nodiscard]] std::uint64_t oldest() const { return sent - kept.size(); }

    void move_position(std::uint64_t from, std::uint64_t to) {
      positions.erase(positions.find(from));
      positions.insert(to);
      release_taken();
    }
    void release_taken() {
      std::uint64_t slowest = positions.empty() ? sent : *positions.begin();
      while (!kept.empty() && oldest() < slowest) kept.pop_front();
    }

    void wake_all(std::unique_lock<std::mutex>& lock) {
      auto woken = std::exchange(waiters, {});
      lock.unlock();
      for (auto& [id, wake] : woken) wake();
    }
  };

 public:
  struct Lagged {
    std::uint64_t skipped;
  };
  struct Empty {};
  struct Closed {};
  using Received = std::variant<T, Lagged, Empty, Closed>;

  class Receiver;

  class Sender {
   public:
    Sender(const Sender& other) : shared_(other.shared_) { add(); }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(shared_, other.shared_);
      return *this;
    }
    ~Sender() { drop(); }

    // False when no receiver is subscribed; the message is then dropped.
    bool send(T message) {
      std::unique_lock lock(shared_->mutex);
      if (shared_->receivers == 0) return false;
      if (shared_->kept.size() == shared_->capacity) shared_->kept.pop_front();
      shared_->kept.push_back(std::move(message));
      ++shared_->sent;
      shared_->wake_all(lock);
      return true;
    }

    [[nodiscard]] Receiver subscribe() const { return Receiver(shared_); }

    // Messages kept for receivers that have not taken them yet.
    [[nodiscard]] std::size_t held() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->kept.size();
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { add(); }
    void add() {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void drop() {
      if (!shared_) return;
      std::unique_lock lock(shared_->mutex);
      if (--shared_->senders == 0) shared_->wake_all(lock);
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : shared_(std::move(other.shared_)), next_(other.next_), waiter_(other.waiter_) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->receivers;
      shared_->positions.erase(shared_->positions.find(next_));
      shared_->release_taken();
      forget_waiter();
    }

    Received try_recv() {
      std::lock_guard lock(shared_->mutex);
      if (next_ < shared_->oldest()) {
        std::uint64_t skipped = shared_->oldest() - next_;
        std::uint64_t from = std::exchange(next_, shared_->oldest());
        shared_->move_position(from, next_);
        return Lagged{skipped};
      }
      if (next_ < shared_->sent) {
        T message = shared_->kept[static_cast<std::size_t>(next_ - shared_->oldest())];
        shared_->move_position(next_, next_ + 1);
        ++next_;
        return message;
      }
      if (shared_->senders == 0) return Closed{};
      return Empty{};
    }

    // Calls `wake` once, when try_recv may have something other than Empty:
    // at once if it has, else from the thread that sends or closes.
    void on_ready(std::function<void()> wake) {
      std::unique_lock lock(shared_->mutex);
      forget_waiter();
      if (next_ < shared_->sent || shared_->senders == 0) {
        lock.unlock();
        wake();
        return;
      }
      waiter_ = ++shared_->next_waiter;
      shared_->waiters.emplace_back(waiter_, std::move(wake));
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->receivers;
      next_ = shared_->sent;
      shared_->positions.insert(next_);
    }
    void forget_waiter() {
      std::erase_if(shared_->waiters, [this](const auto& w) { return w.first == waiter_; });
    }
    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
    std::uint64_t waiter_ = 0;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto shared = std::make_shared<Shared>();
    shared->capacity = capacity;
    Sender sender(shared);
    Receiver receiver(shared);
    return {std::move(sender), std::move(receiver)};
  }
};

}  // namespace velmoran
