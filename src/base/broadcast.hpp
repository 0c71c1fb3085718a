#pragma once

// A bounded many-receiver channel. Every receiver sees each message sent
// after it subscribed. Sending never blocks: the channel keeps at most the
// newest `capacity` messages, so a receiver that falls further behind skips
// the oldest and is told how many it missed. A message is let go as soon as
// every receiver has taken it. A channel made with a bound on bytes also
// cuts off a receiver that falls more bytes behind than that: it lets go of
// all it held, and hears only that it was cut off.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <variant>
#include <vector>

namespace velmoran {

template <class T>
class Broadcast {
  // One receiver's place; it stays where it is while the receiver lives.
  struct Seat {
    std::uint64_t next = 0;  // number of the next message it takes
    // The bytes sent before that message: what it skipped, it has not read
    // either.
    std::uint64_t next_start = 0;
    bool cut = false;
    std::function<void()> on_cut;
  };
  struct Kept {
    T message;
    std::uint64_t start = 0;  // the bytes sent before it
  };

  struct Shared {
    std::mutex mutex;
    std::size_t capacity;
    std::uint64_t max_behind = 0;  // bytes; none when 0
    std::function<std::size_t(const T&)> weigh;
    std::deque<Kept> kept;          // the newest messages, oldest first
    std::uint64_t sent = 0;         // number of the next message
    std::uint64_t sent_bytes = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::uint64_t next_waiter = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
    std::set<std::pair<std::uint64_t, Seat*>> positions;  // of the receivers not cut off

    [[nodiscard]] std::uint64_t oldest() const { return sent - kept.size(); }

    void move_position(Seat* seat, std::uint64_t to) {
      positions.erase({seat->next, seat});
      seat->next = to;
      seat->next_start = to == sent ? sent_bytes : kept[static_cast<std::size_t>(to - oldest())].start;
      positions.insert({to, seat});
      release_taken();
    }
    void release_taken() {
      std::uint64_t slowest = positions.empty() ? sent : positions.begin()->first;
      while (!kept.empty() && oldest() < slowest) kept.pop_front();
    }
    // The receivers past the bound, slowest first, are cut off; their calls
    // to make once the lock is let go. A receiver that takes nothing is cut
    // off however small the messages: those it skipped count too.
    std::vector<std::function<void()>> cut_slow() {
      std::vector<std::function<void()>> told;
      while (max_behind > 0 && !positions.empty() &&
             sent_bytes - positions.begin()->second->next_start > max_behind) {
        Seat* seat = positions.begin()->second;
        positions.erase(positions.begin());
        seat->cut = true;
        told.push_back(std::move(seat->on_cut));
      }
      release_taken();
      return told;
    }

    void wake_all(std::unique_lock<std::mutex>& lock, std::vector<std::function<void()>> also = {}) {
      auto woken = std::exchange(waiters, {});
      lock.unlock();
      for (auto& call : also) {
        if (call) call();
      }
      for (auto& [id, wake] : woken) wake();
    }
  };

 public:
  struct Lagged {
    std::uint64_t skipped;
  };
  struct Empty {};
  struct Closed {};
  // Fell more bytes behind than the channel's bound: nothing more comes.
  struct CutOff {};
  using Received = std::variant<T, Lagged, Empty, Closed, CutOff>;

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
      const std::uint64_t start = shared_->sent_bytes;
      if (shared_->weigh) shared_->sent_bytes += shared_->weigh(message);
      shared_->kept.push_back({std::move(message), start});
      ++shared_->sent;
      shared_->wake_all(lock, shared_->cut_slow());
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
        : shared_(std::move(other.shared_)), seat_(std::move(other.seat_)), waiter_(other.waiter_) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->receivers;
      if (!seat_->cut) shared_->positions.erase({seat_->next, seat_.get()});
      shared_->release_taken();
      forget_waiter();
    }

    Received try_recv() {
      std::lock_guard lock(shared_->mutex);
      if (seat_->cut) return CutOff{};
      if (seat_->next < shared_->oldest()) {
        std::uint64_t skipped = shared_->oldest() - seat_->next;
        shared_->move_position(seat_.get(), shared_->oldest());
        return Lagged{skipped};
      }
      if (seat_->next < shared_->sent) {
        T message = shared_->kept[static_cast<std::size_t>(seat_->next - shared_->oldest())].message;
        shared_->move_position(seat_.get(), seat_->next + 1);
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
      if (seat_->cut || seat_->next < shared_->sent || shared_->senders == 0) {
        lock.unlock();
        wake();
        return;
      }
      waiter_ = ++shared_->next_waiter;
      shared_->waiters.emplace_back(waiter_, std::move(wake));
    }

    // Calls `told` once this receiver is cut off, from the thread whose send
    // did it (at once when it is already).
    void on_cut_off(std::function<void()> told) {
      std::unique_lock lock(shared_->mutex);
      if (!seat_->cut) {
        seat_->on_cut = std::move(told);
        return;
      }
      lock.unlock();
      told();
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), seat_(std::make_unique<Seat>()) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->receivers;
      seat_->next = shared_->sent;
      seat_->next_start = shared_->sent_bytes;
      shared_->positions.insert({seat_->next, seat_.get()});
    }
    void forget_waiter() {
      std::erase_if(shared_->waiters, [this](const auto& w) { return w.first == waiter_; });
    }
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Seat> seat_;
    std::uint64_t waiter_ = 0;
  };

  // `max_behind` bytes, as `weigh` counts them, bound how far a receiver
  // may fall behind; none when 0.
  static std::pair<Sender, Receiver> make(std::size_t capacity, std::uint64_t max_behind = 0,
                                          std::function<std::size_t(const T&)> weigh = {}) {
    auto shared = std::make_shared<Shared>();
    shared->capacity = capacity;
    shared->max_behind = weigh ? max_behind : 0;
    shared->weigh = std::move(weigh);
    Sender sender(shared);
    Receiver receiver(shared);
    return {std::move(sender), std::move(receiver)};
  }
};

}  // namespace velmoran
