/*
 * Reads a host's frame in two passes. The whole message is tried first; if its fields do not read,
 * `salvage` picks the message kind by its tag, reads the members around the records, and then
 * takes the records one at a time. Entries go through `read_entry_salvaging`, which puts a notice
 * in place of a bad body, while a bad thread summary is dropped. If the second pass gives nothing,
 * the error of the first is returned.
 */
#include "protocol/host_frame.hpp"

#include <utility>
#include <vector>

#include "base/json_record.hpp"

namespace velmoran::protocol {

namespace {

// An entry's members but its body.
struct EntryHead {
  std::uint64_t seq = 0;
  std::string id;
  std::optional<std::string> parent_id;
  // With `id` one of the two members an entry cannot do without; a missing `seq` reads as 0.
  std::int64_t at = 0;

  static constexpr std::string_view json_name = "Entry";
  static constexpr auto json_fields = std::tuple{
      json::defaulted("seq", &EntryHead::seq), json::required("id", &EntryHead::id),
      json::optional("parent_id", &EntryHead::parent_id), json::required("at", &EntryHead::at)};
};

// The members of a "thread" message but its entries, of an "entry" message
// but its entry, and of a "threads" message but its threads.
struct ThreadHead {
  std::uint64_t reply_to = 0;
  std::string thread_id;
  static constexpr std::string_view json_name = "Thread";
  static constexpr auto json_fields = std::tuple{json::required("reply_to", &ThreadHead::reply_to),
                                                 json::required("thread_id", &ThreadHead::thread_id)};
};
struct EntryMessageHead {
  std::string thread_id;
  static constexpr std::string_view json_name = "Entry";
  static constexpr auto json_fields = std::tuple{json::required("thread_id", &EntryMessageHead::thread_id)};
};
struct ListHead {
  std::optional<std::uint64_t> reply_to;
  static constexpr std::string_view json_name = "Threads";
  static constexpr auto json_fields = std::tuple{json::optional("reply_to", &ListHead::reply_to)};
};

// The member's value, the last one of that key as the reader takes it.
std::optional<json::View> member(json::View object, std::string_view key) {
  std::optional<json::View> found;
  for (json::View m : object) {
    // Runs on after a match: stopping here would return the first of two equal keys, not the last.
    if (m.key() == key) found = m;
  }
  return found;
}

bool unreadable(const Entry& entry) {
  const auto* notice = std::get_if<Notice>(&entry.body);
  const auto* info = notice ? std::get_if<Notice::Info>(notice) : nullptr;
  return info && info->text == kUnreadableEntryText;
}

// The message of a frame whose fields did not read as a whole, record by
// record; none when what is around the records does not read either.
std::optional<HostFrame> salvage(json::View root, std::string_view tag) {
  if (!root.is_object()) return std::nullopt;
  const json::Source fields{root};
  std::string err;
  HostFrame frame;
  if (tag == ServerMessage::Thread::json_tag) {
    ThreadHead head;
    auto entries = member(root, "entries");
    // `err` is dropped on purpose: the caller still holds the error of the whole read, which is
    // the one reported.
    if (!json::read_fields(fields, head, err) || !entries || !entries->is_array()) return std::nullopt;
    ServerMessage::Thread thread{head.reply_to, std::move(head.thread_id), {}};
    for (json::View e : *entries) {
      auto entry = read_entry_salvaging(e);
      // Has to come before the move below, which takes the body that `unreadable` looks at. A
      // replaced entry is counted and kept, a dropped one only counted: good, bad body, no id,
      // good gives three entries and a count of 2.
      if (!entry || unreadable(*entry)) ++frame.left_out;
      if (entry) thread.entries.push_back(std::move(*entry));
    }
    frame.message = std::move(thread);
  } else if (tag == ServerMessage::Entry::json_tag) {
    EntryMessageHead head;
    auto e = member(root, "entry");
    if (!json::read_fields(fields, head, err) || !e) return std::nullopt;
    auto entry = read_entry_salvaging(*e);
    // A message of one entry has nothing left to show without it, so here the frame fails, where a
    // thread would go on.
    if (!entry) return std::nullopt;
    frame.left_out = 1;
    frame.message = ServerMessage::Entry{std::move(head.thread_id), std::move(*entry)};
  } else if (tag == ServerMessage::Threads::json_tag) {
    ListHead head;
    auto threads = member(root, "threads");
    if (!json::read_fields(fields, head, err) || !threads || !threads->is_array()) return std::nullopt;
    ServerMessage::Threads list{head.reply_to, {}};
    for (json::View t : *threads) {
      if (auto summary = json::read<ThreadSummary>(t)) {
        list.threads.push_back(std::move(*summary));
      } else {
        // Nothing stands in for a lost summary, so the list gets shorter by one.
        ++frame.left_out;
      }
    }
    frame.message = std::move(list);
  } else {
    return std::nullopt;
  }
  return frame;
}

}  // namespace

std::optional<Entry> read_entry_salvaging(json::View v) {
  if (auto entry = json::read<Entry>(v)) return std::move(*entry);
  // Looks at the head's own members only, so whatever is wrong in the body cannot fail this read.
  // Id, parent and time survive, which keeps the entry's place in the thread.
  auto head = json::read<EntryHead>(v);
  if (!head) return std::nullopt;
  return Entry{head->seq, std::move(head->id), std::move(head->parent_id), head->at,
               Notice{Notice::Info{std::string(kUnreadableEntryText)}}};
}

std::optional<Entry> read_entry_text_salvaging(std::string text) {
  auto doc = json::parse_with(std::move(text), nullptr, kHostReadOptions);
  if (!doc) return std::nullopt;
  return read_entry_salvaging(doc->root());
}

Result<HostFrame> read_host_frame(std::string text) {
  auto doc = json::parse_with(std::move(text), &server_message_tag_rule(), kHostReadOptions);
  // Text that does not parse has no records to pick from, so there is no second pass.
  if (!doc) return fail(doc.error().message());
  HostFrame frame;
  std::string err;
  // A failed read may leave `frame.message` partly filled; `salvage` starts a new frame and this
  // one is discarded.
  if (json::read_fields(json::Source{doc->root()}, frame.message, err)) {
    if (doc->trailing()) return fail(doc->trailing()->message());
    return frame;
  }
  const auto tag = doc->tag();
  auto salvaged = tag && tag->is_string() ? salvage(doc->root(), tag->text()) : std::nullopt;
  if (!salvaged) return fail(std::move(err));
  return std::move(*salvaged);
}

}  // namespace velmoran::protocol
