#pragma once

// The agent's one output channel: unbounded, first in first out, read by one
// forwarding thread that hands each output to the host in send order. The
// host stores entries in SQLite, so delivery runs on a thread of its own and
// never on an io thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/session/update.hpp"
#include "base/threads.hpp"

namespace velmoran::agent::session {

using Deliver = std::function<void(const std::string& thread_id, SessionUpdate update)>;

class Outputs {
 public:
  // Starts the forwarding thread. It runs until the last holder of the
  // returned pointer drops it, then delivers what is left and ends.
  static std::shared_ptr<Outputs> start(Deliver deliver);
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  void send(std::string thread_id, SessionUpdate update);

 private:
  struct Message {
    std::string thread_id;
    SessionUpdate update;
  };
  // Shared with the forwarding thread, which may outlive this object when
  // the host drops the last holder from inside a delivery.
  struct Channel {
    Deliver deliver;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> queue;
    bool closed = false;
  };
  Outputs() = default;
  static void forward(const std::shared_ptr<Channel>& channel);

  std::shared_ptr<Channel> channel_;
  threads::Joinable thread_;
};

}  // namespace velmoran::agent::session
