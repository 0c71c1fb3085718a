#pragma once

// Pushes to every connection: each push is serialised once and its text is
// shared by all subscribers. The hub keeps the newest `capacity` pushes; a
// subscriber that falls further behind skips the oldest and learns how many.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace velmoran::service::edge {

using SharedText = std::shared_ptr<const std::string>;

class PushHub {
 public:
  static constexpr std::size_t kCapacity = 1024;
  explicit PushHub(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  struct Lagged {
    std::uint64_t skipped;
  };
  struct Closed {};
  struct Empty {};
  using Next = std::variant<SharedText, Lagged, Empty, Closed>;

  class Subscription {
   public:
    // The next push, a lag notice, or that nothing is waiting / the hub closed.
    Next poll();

   private:
    friend class PushHub;
    Subscription(std::shared_ptr<PushHub> hub, std::uint64_t next, std::function<void()> wake)
        : hub_(std::move(hub)), next_(next), wake_(std::move(wake)) {}
    std::shared_ptr<PushHub> hub_;
    std::uint64_t next_;
    std::function<void()> wake_;
  };

  // `wake` is called (from the publishing thread) after each new push.
  static std::shared_ptr<Subscription> subscribe(const std::shared_ptr<PushHub>& hub,
                                                 std::function<void()> wake);
  void publish(std::string text);
  // Ends every subscription once it has read what is held.
  void close();

 private:
  std::vector<std::shared_ptr<Subscription>> live_subscribers();

  std::mutex mutex_;
  std::size_t capacity_;
  std::deque<SharedText> held_;
  std::uint64_t first_ = 0;  // sequence number of held_.front()
  bool closed_ = false;
  std::vector<std::weak_ptr<Subscription>> subscribers_;
};

}  // namespace velmoran::service::edge
