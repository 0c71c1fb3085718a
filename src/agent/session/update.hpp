#pragma once

// What a session hands the service: one SessionUpdate at a time, with its
// thread id, through the agent's one ordered channel.

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/tools/session.hpp"
#include "base/async.hpp"
#include "base/result.hpp"
#include "protocol/ask.hpp"
#include "protocol/entry.hpp"
#include "protocol/event.hpp"
#include "protocol/request_records.hpp"

namespace velmoran::agent::session {

// Running jobs that will tell the thread when they end, and those that won't.
struct JobCountsUpdate {
  std::uint32_t notify = 0;
  std::uint32_t silent = 0;
  friend bool operator==(const JobCountsUpdate&, const JobCountsUpdate&) = default;
};

// One boolean state of the thread that the service keeps live.
struct ThreadFlag {
  std::string name;
  bool on = false;
  friend bool operator==(const ThreadFlag&, const ThreadFlag&) = default;
};

// A screen update of the computer tool; its fields are the tool's own.
struct ScreenUpdate {
  tools::ScreenFrame frame;
  friend bool operator==(const ScreenUpdate&, const ScreenUpdate&) = default;
};

// A user message that came in while a run was going.
struct QueuedMessage {
  std::string id;                                  // also the id of its entry once it reaches the log
  std::string text;                                // as typed
  std::vector<protocol::ImageAttachment> images;   // as received
  std::vector<protocol::Block> content;            // as intake built it
  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

// Every user message the session holds queued, sent at each change of the
// queues: the host keeps them, so that a stop loses none.
struct QueuedMessages {
  std::vector<QueuedMessage> steering;
  std::vector<QueuedMessage> follow_up;
  friend bool operator==(const QueuedMessages&, const QueuedMessages&) = default;
};

// Whether the write sent just before it (an entry or the queued messages)
// is stored, answered by the host once it has tried. An answer dropped
// unsent (the output never reached the host) closes the wait with none.
class StoredAnswer {
 public:
  explicit StoredAnswer(async::Oneshot<Result<void>> done) : done_(std::move(done)) {}
  StoredAnswer(const StoredAnswer&) = delete;
  StoredAnswer& operator=(const StoredAnswer&) = delete;
  ~StoredAnswer() { done_.close(); }
  void answer(Result<void> stored) const { done_.send(std::move(stored)); }

 private:
  async::Oneshot<Result<void>> done_;
};
struct StoredCheck {
  std::shared_ptr<const StoredAnswer> answer;
  friend bool operator==(const StoredCheck&, const StoredCheck&) = default;
};

using SessionUpdate = std::variant<protocol::Entry, protocol::Event, protocol::Ask, JobCountsUpdate, ThreadFlag,
                                   ScreenUpdate, QueuedMessages, StoredCheck>;

}  // namespace velmoran::agent::session
