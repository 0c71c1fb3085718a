/*
 * Turns queued edits into stored JSON and back, applies them to the mirrored lists, builds their
 * requests and runs the queue's sending state. A change is pushed at the back, and take_next sends
 * the front one while leaving it in place. Only a matching answer removes it, so a change whose
 * connection drops is still first and goes out again after set_ready. A refusal that may pass
 * holds the queue for a growing wait instead, which end_hold finishes.
 */
#include "desktop/services/outbox.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <type_traits>

namespace velmoran::desktop::services {
namespace {

namespace bj = boost::json;

// These tags are part of the stored form, and from_value compares against the same words. Changing
// one makes queues already stored lose those elements on reading.
template <class C>
constexpr std::string_view tag_of() {
  if constexpr (std::is_same_v<C, change::RemoveProject>) return "remove_project";
  if constexpr (std::is_same_v<C, change::Archive>) return "archive";
  if constexpr (std::is_same_v<C, change::Delete>) return "delete";
  if constexpr (std::is_same_v<C, change::Rename>) return "rename";
  if constexpr (std::is_same_v<C, change::Pin>) return "pin";
  if constexpr (std::is_same_v<C, change::Snooze>) return "snooze";
  if constexpr (std::is_same_v<C, change::Seen>) return "seen";
  if constexpr (std::is_same_v<C, change::PinMessage>) return "pin_message";
}

// Boost.JSON writes members in the order they were inserted, so "type" must be assigned first.
// Archive{"t-1", true, 50} becomes
// {"type":"archive","thread_id":"t-1","archived":true,"updated_at":50}.
bj::object to_object(const Change& change) {
  bj::object o;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        o["type"] = tag_of<C>();
        if constexpr (std::is_same_v<C, change::RemoveProject>) {
          o["project_id"] = c.project_id;
        } else {
          o["thread_id"] = c.thread_id;
          if constexpr (std::is_same_v<C, change::Archive>) {
            o["archived"] = c.archived;
            // With no time the member is left out rather than written as null: the reader takes
            // null for a wrong type and would drop the whole change.
            if (c.updated_at) o["updated_at"] = *c.updated_at;
          } else if constexpr (std::is_same_v<C, change::Rename>) {
            o["name"] = c.name;
          } else if constexpr (std::is_same_v<C, change::Pin>) {
            o["pinned"] = c.pinned;
          } else if constexpr (std::is_same_v<C, change::Snooze>) {
            o["snoozed"] = c.snoozed;
            if (c.updated_at) o["updated_at"] = *c.updated_at;
          } else if constexpr (std::is_same_v<C, change::Seen>) {
            o["updated_at"] = c.updated_at;
          } else if constexpr (std::is_same_v<C, change::PinMessage>) {
            o["entry_id"] = c.entry_id;
            o["pinned"] = c.pinned;
          }
        }
      },
      change);
  return o;
}

// Field readers: false when the member is missing or of another type.
bool text_field(const bj::object& o, std::string_view key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}
bool bool_field(const bj::object& o, std::string_view key, bool& out) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_bool()) return false;
  out = v->get_bool();
  return true;
}
// Only what the parser holds as int64 passes. 5 reads, but 5.0 is a double and 9223372036854775808
// is a uint64, so both are refused.
bool i64_field(const bj::object& o, std::string_view key, std::int64_t& out) {
  const auto* v = o.if_contains(key);
  if (!v) return false;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  return false;
}
// An absent member is no time; one of another type spoils the element.
bool optional_i64_field(const bj::object& o, std::string_view key, std::optional<std::int64_t>& out) {
  if (!o.contains(key)) return true;
  std::int64_t at = 0;
  // Reads into a local first, so a member of the wrong type leaves `out` untouched.
  if (!i64_field(o, key, at)) return false;
  out = at;
  return true;
}

// Gives nothing unless each member the type requires is present with the right type; unknown tags
// end at the last return. Extra members are ignored, and the order of members does not matter.
std::optional<Change> from_value(const bj::value& value) {
  const auto* o = value.if_object();
  if (!o) return std::nullopt;
  std::string type;
  if (!text_field(*o, "type", type)) return std::nullopt;
  // Handled before the others because it is the one change without a thread_id, which is required
  // from here on.
  if (type == "remove_project") {
    change::RemoveProject c;
    if (text_field(*o, "project_id", c.project_id)) return c;
    return std::nullopt;
  }
  std::string thread_id;
  if (!text_field(*o, "thread_id", thread_id)) return std::nullopt;
  if (type == "archive") {
    // When a member fails, the half-filled record is discarded and control falls through to the
    // last return.
    change::Archive c{thread_id};
    if (bool_field(*o, "archived", c.archived) && optional_i64_field(*o, "updated_at", c.updated_at)) return c;
  } else if (type == "delete") {
    return change::Delete{thread_id};
  } else if (type == "rename") {
    change::Rename c{thread_id, {}};
    if (text_field(*o, "name", c.name)) return c;
  } else if (type == "pin") {
    change::Pin c{thread_id};
    if (bool_field(*o, "pinned", c.pinned)) return c;
  } else if (type == "snooze") {
    change::Snooze c{thread_id};
    if (bool_field(*o, "snoozed", c.snoozed) && optional_i64_field(*o, "updated_at", c.updated_at)) return c;
  } else if (type == "seen") {
    change::Seen c{thread_id};
    if (i64_field(*o, "updated_at", c.updated_at)) return c;
  } else if (type == "pin_message") {
    change::PinMessage c{thread_id, {}};
    if (text_field(*o, "entry_id", c.entry_id) && bool_field(*o, "pinned", c.pinned)) return c;
  }
  return std::nullopt;
}

// The pointer leads into the vector, so it holds only until the vector grows or loses elements.
protocol::ThreadSummary* first_thread(std::vector<protocol::ThreadSummary>& threads, std::string_view id) {
  const auto it = std::ranges::find(threads, id, &protocol::ThreadSummary::id);
  return it == threads.end() ? nullptr : &*it;
}

}  // namespace

// An empty queue gives "[]", which decode_outbox reads back as an empty queue.
std::string serialize_change(const std::vector<Change>& changes) {
  bj::array array;
  for (const auto& c : changes) array.push_back(to_object(c));
  return bj::serialize(array);
}

std::vector<Change> decode_outbox(std::string_view text) {
  std::error_code ec;
  // The overload with an error code reports bad text without throwing; empty text counts as an
  // error too and gives an empty queue.
  const bj::value parsed = bj::parse(text, ec);
  std::vector<Change> out;
  if (ec || !parsed.is_array()) return out;
  for (const auto& element : parsed.get_array()) {
    // One unreadable element costs only itself; the changes around it are still sent.
    if (auto c = from_value(element)) out.push_back(std::move(*c));
  }
  return out;
}

// Touches the project list alone: threads are not removed along with their project, here or in
// apply_change.
void remove_project_by_id(std::vector<protocol::Project>& projects, std::string_view project_id) {
  std::erase_if(projects, [&](const protocol::Project& p) { return p.id == project_id; });
}

void unpin_entry(protocol::ThreadSummary& thread, std::string_view entry_id) {
  std::erase_if(thread.pinned_entries, [&](const std::string& id) { return id == entry_id; });
}

// Each branch sets a value instead of toggling it, which is what makes a second application
// harmless. For Seen, a thread seen at 50 stays at 50 when a change of 40 arrives, and moves to 60
// for one of 60.
void apply_change(const Change& change, std::vector<protocol::Project>& projects,
                  std::vector<protocol::ThreadSummary>& threads) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, change::RemoveProject>) {
          remove_project_by_id(projects, c.project_id);
        } else if constexpr (std::is_same_v<C, change::Delete>) {
          std::erase_if(threads, [&](const protocol::ThreadSummary& t) { return t.id == c.thread_id; });
        } else {
          protocol::ThreadSummary* t = first_thread(threads, c.thread_id);
          // Leaves the visitor only; a thread that is not listed is no error.
          if (!t) return;
          if constexpr (std::is_same_v<C, change::Archive>) {
            t->archived = c.archived;
          } else if constexpr (std::is_same_v<C, change::Rename>) {
            t->name = c.name;
          } else if constexpr (std::is_same_v<C, change::Pin>) {
            t->pinned = c.pinned;
          } else if constexpr (std::is_same_v<C, change::Snooze>) {
            t->snoozed = c.snoozed;
          } else if constexpr (std::is_same_v<C, change::Seen>) {
            // Seen never moves back.
            if (!t->seen_at || *t->seen_at <= c.updated_at) t->seen_at = c.updated_at;
          } else if constexpr (std::is_same_v<C, change::PinMessage>) {
            // Pinned again, it stands once, at the end.
            unpin_entry(*t, c.entry_id);
            // With a and b pinned, pinning a again gives b, a; without the removal first it would
            // stand twice.
            if (c.pinned) t->pinned_entries.push_back(c.entry_id);
          }
        }
      },
      change);
}

// The id comes back in the host's reply and is what ties the answer to the change. The time of an
// archive or snooze is not passed on, while that of Seen is, being the value to set.
protocol::ClientMessage change_request(const Change& change, std::uint64_t id) {
  namespace rq = protocol::request;
  // The return type is spelled out because the branches return different request types, and
  // std::visit needs one common type.
  return std::visit(
      [&](const auto& c) -> protocol::ClientMessage {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, change::RemoveProject>) return rq::RemoveProject{id, c.project_id};
        if constexpr (std::is_same_v<C, change::Archive>) return rq::ArchiveThread{id, c.thread_id, c.archived};
        if constexpr (std::is_same_v<C, change::Delete>) return rq::DeleteThread{id, c.thread_id};
        if constexpr (std::is_same_v<C, change::Rename>) return rq::RenameThread{id, c.thread_id, c.name};
        if constexpr (std::is_same_v<C, change::Pin>) return rq::PinThread{id, c.thread_id, c.pinned};
        if constexpr (std::is_same_v<C, change::Snooze>) return rq::SnoozeThread{id, c.thread_id, c.snoozed};
        if constexpr (std::is_same_v<C, change::Seen>) return rq::MarkSeen{id, c.thread_id, c.updated_at};
        if constexpr (std::is_same_v<C, change::PinMessage>) {
          return rq::PinMessage{id, c.thread_id, c.entry_id, c.pinned};
        }
      },
      change);
}

// Belongs before set_ready, while nothing is in flight: take_answered_change erases whatever
// stands first, so taking out a sent front change here would make its answer remove the next one.
void OutboxQueue::prune_outbox(const std::vector<protocol::ThreadSummary>& fresh) {
  const auto overtaken = [&](const std::string& thread_id, std::optional<std::int64_t> at) {
    if (!at) return false;
    const auto it = std::ranges::find(fresh, thread_id, &protocol::ThreadSummary::id);
    // Strictly newer: a change made at 100 stays when the thread is still at 100 and goes when it
    // is at 101. A thread missing from the list overtakes nothing.
    return it != fresh.end() && it->updated_at > *at;
  };
  std::erase_if(changes_, [&](const Change& c) {
    // Only archiving can be overtaken; an unarchive stays queued whatever the thread did since.
    // Snoozing follows the same rule.
    if (const auto* a = std::get_if<change::Archive>(&c)) return a->archived && overtaken(a->thread_id, a->updated_at);
    if (const auto* s = std::get_if<change::Snooze>(&c)) return s->snoozed && overtaken(s->thread_id, s->updated_at);
    return false;
  });
}

// The change stays in the queue while in flight, so a lost connection does not lose it. One change
// is out at a time: until it is answered the state is not Ready and this gives nothing.
std::optional<protocol::ClientMessage> OutboxQueue::take_next(std::uint64_t id) {
  if (state_ != State::Ready || changes_.empty()) return std::nullopt;
  state_ = State::InFlight;
  in_flight_ = id;
  return change_request(changes_.front(), id);
}

bool OutboxQueue::take_answered_change(std::uint64_t reply_to) {
  // Both checks are needed: the id of an earlier request stays in in_flight_ after its answer, and
  // a late reply with another id must not remove the front.
  if (state_ != State::InFlight || in_flight_ != reply_to) return false;
  state_ = State::Ready;
  // Ends the run of refusals, so the next one waits kFirstHoldMs again and refused_last() turns
  // false.
  hold_ms_ = 0;
  // The front is still the change that was sent, since push only appends.
  changes_.erase(changes_.begin());
  return true;
}

bool OutboxQueue::hold_answered_change(std::uint64_t reply_to, std::int64_t now_ms) {
  if (state_ != State::InFlight || in_flight_ != reply_to) return false;
  state_ = State::Held;
  // Refusals in a row wait 2000, 4000, 8000, 16000 and then 30000 ms, as 32000 is over the limit.
  // set_ready leaves hold_ms_ alone, so the run goes on across a reconnect.
  hold_ms_ = hold_ms_ == 0 ? kFirstHoldMs : std::min(hold_ms_ * 2, kLongestHoldMs);
  held_until_ = now_ms + hold_ms_;
  return true;
}

// `now_ms` must come from the same clock as in hold_answered_change. Held at 10000 for 2000 ms,
// the queue stays held at 11999 and is ready at 12000. hold_ms_ is kept, so another refusal
// doubles the wait.
bool OutboxQueue::end_hold(std::int64_t now_ms) {
  if (state_ != State::Held || now_ms < held_until_) return false;
  state_ = State::Ready;
  return true;
}

// Looks for the words anywhere in the message, so text around them does no harm, but the case must
// match. Any other message counts as a refusal that will not pass.
bool refusal_may_pass(std::string_view message) {
  // SQLite's word for a full disk, and the system's for a file written there.
  return message.find("database or disk is full") != std::string_view::npos ||
         message.find("No space left on device") != std::string_view::npos;
}

}  // namespace velmoran::desktop::services
