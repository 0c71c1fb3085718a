#pragma once

// Edits of a host's threads and projects that the desktop shows at once and
// hands to the host later, one at a time and in the order made: the change
// records, their stored form, their effect on the mirrored lists and the
// queue's sending state. No I/O here: the root model sends and stores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/client_message.hpp"
#include "protocol/service_records.hpp"
#include "protocol/thread_summary.hpp"

namespace velmoran::desktop::services {

namespace change {
struct RemoveProject {
  std::string project_id;
  friend bool operator==(const RemoveProject&, const RemoveProject&) = default;
};
// `updated_at`: the thread's when the user acted; it is stored, never sent,
// so that a change overtaken by newer activity can be dropped. A stored
// change without it is never taken as overtaken.
struct Archive {
  std::string thread_id;
  bool archived = false;
  std::optional<std::int64_t> updated_at;
  friend bool operator==(const Archive&, const Archive&) = default;
};
struct Delete {
  std::string thread_id;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Rename {
  std::string thread_id, name;
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct Pin {
  std::string thread_id;
  bool pinned = false;
  friend bool operator==(const Pin&, const Pin&) = default;
};
struct Snooze {
  std::string thread_id;
  bool snoozed = false;
  std::optional<std::int64_t> updated_at;
  friend bool operator==(const Snooze&, const Snooze&) = default;
};
struct Seen {
  std::string thread_id;
  std::int64_t updated_at = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};
struct PinMessage {
  std::string thread_id, entry_id;
  bool pinned = false;
  friend bool operator==(const PinMessage&, const PinMessage&) = default;
};
}  // namespace change

// The order of the alternatives is that of the stored tags.
using Change = std::variant<change::RemoveProject, change::Archive, change::Delete, change::Rename, change::Pin,
                            change::Snooze, change::Seen, change::PinMessage>;

// The queue as one compact JSON array, "type" first in every element.
std::string serialize_change(const std::vector<Change>& changes);
// A stored queue: elements that are no change are dropped, the rest keep
// their order; a text that is no array gives an empty queue.
std::vector<Change> decode_outbox(std::string_view text);

// Every project of that id leaves the list.
void remove_project_by_id(std::vector<protocol::Project>& projects, std::string_view project_id);
// Every occurrence of the entry leaves the thread's pinned entries.
void unpin_entry(protocol::ThreadSummary& thread, std::string_view entry_id);

// The change's effect on a host's lists; a change whose project or thread
// is not listed changes nothing. Applying one twice is applying it once.
void apply_change(const Change& change, std::vector<protocol::Project>& projects,
                  std::vector<protocol::ThreadSummary>& threads);

// The request that carries the change, with `id` as its request id.
protocol::ClientMessage change_request(const Change& change, std::uint64_t id);

// Whether a host's refusal of a change may pass by itself: the host could
// not store it (its disk is full), so the change is kept and sent again.
bool refusal_may_pass(std::string_view message);

// One host's queue of changes not yet answered, oldest first.
class OutboxQueue {
 public:
  // Held: the front change was refused for a reason that may pass; nothing
  // goes out until its wait is over.
  enum class State : std::uint8_t { NotReady, Ready, InFlight, Held };

  OutboxQueue() = default;
  explicit OutboxQueue(std::vector<Change> changes) : changes_(std::move(changes)) {}

  [[nodiscard]] const std::vector<Change>& changes() const { return changes_; }
  [[nodiscard]] State state() const { return state_; }
  void push(Change change) { changes_.push_back(std::move(change)); }
  // The connection changed: nothing goes out until its first thread list.
  void set_not_ready() { state_ = State::NotReady; }
  // At the connection's first thread list: a queued archive or snooze that
  // the thread's newer activity overtook leaves the queue.
  void prune_outbox(const std::vector<protocol::ThreadSummary>& fresh);
  // Sending may start; an in-flight mark or a wait of an earlier connection
  // is forgotten.
  void set_ready() { state_ = State::Ready; }
  // The front change's request with `id`, when ready and not empty; the
  // queue is then in flight with that id.
  std::optional<protocol::ClientMessage> take_next(std::uint64_t id);
  // Whether `reply_to` answers the change in flight; it then leaves the queue.
  bool take_answered_change(std::uint64_t reply_to);
  // Whether `reply_to` answers the change in flight; it then stays first and
  // the queue is held until `now_ms` plus a wait that doubles with each
  // refusal in a row, up to kLongestHold.
  bool hold_answered_change(std::uint64_t reply_to, std::int64_t now_ms);
  // Whether a held queue's wait is over at `now_ms`; it is then ready again.
  bool end_hold(std::int64_t now_ms);
  // Whether the host refused the last change it answered.
  [[nodiscard]] bool refused_last() const { return hold_ms_ != 0; }

  static constexpr std::int64_t kFirstHoldMs = 2'000;
  static constexpr std::int64_t kLongestHoldMs = 30'000;

 private:
  std::vector<Change> changes_;
  State state_ = State::NotReady;
  std::uint64_t in_flight_ = 0;
  std::int64_t hold_ms_ = 0;     // the wait after the last refusal in a row; 0 after an answer
  std::int64_t held_until_ = 0;  // while held
};

}  // namespace velmoran::desktop::services
