#pragma once

// The queues of one connection's own messages, read by its writer alone:
// replies (and this client's own pushes), screen replies and blob replies.
// Memory is bounded: a client that stops reading is cut off once the bytes
// it has not taken pass the cap, rather than growing the host without end.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text_pieces.hpp"

namespace velmoran::service::edge {

enum class Lane { reply, screen, blob };

class Outbox {
 public:
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{256} << 20;

  // `wake` runs after every accepted message; `overflow` once, with the bytes
  // that were queued, when a message would pass `max_bytes`.
  Outbox(std::size_t max_bytes, std::function<void()> wake,
         std::function<void(std::size_t queued)> overflow);

  // False when the message was dropped: the outbox is closed or full.
  // `taken` runs once the writer has taken the message, or once it is dropped.
  // A message's pieces are written as one frame, in one gather write.
  bool push(Lane lane, text::Pieces text, std::function<void()> taken = {});
  std::optional<text::Pieces> pop(Lane lane);
  // Whether no lane holds a message (what other threads push meanwhile is
  // not seen).
  [[nodiscard]] bool empty() const;
  // Drops what is queued; later pushes are dropped.
  void close();

 private:
  struct Queued {
    text::Pieces text;
    std::function<void()> taken;
  };
  // Takes every queued message out, leaving their `taken` calls to the caller.
  std::vector<std::function<void()>> drop_all();

  std::mutex mutex_;
  std::deque<Queued> lanes_[3];
  // Each lane's length, read without the lock: the writer asks of every
  // lane on every turn, and most are empty.
  std::atomic<std::size_t> lengths_[3] = {};
  std::size_t queued_ = 0;
  std::size_t max_bytes_;
  bool closed_ = false;
  std::function<void()> wake_;
  std::function<void(std::size_t)> overflow_;
};

}  // namespace velmoran::service::edge
