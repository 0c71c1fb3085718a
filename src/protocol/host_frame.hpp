#pragma once

// A host's frame as a client reads it: deeper than a request (a tool's
// input sits several members down in its entry, and the entry inside its
// message) and with a lone surrogate escape as U+FFFD; and when the message
// as a whole still does not read, record by record, so that one bad record
// costs that record alone.

#include <cstddef>
#include <optional>
#include <string>

#include "base/json_lenient.hpp"
#include "base/result.hpp"
#include "protocol/entry.hpp"
#include "protocol/server_message.hpp"

namespace velmoran::protocol {

// The tag rule parse_server_message reads a frame with.
const json::TagRule& server_message_tag_rule();

inline constexpr json::ReadOptions kHostReadOptions{.depth = 512, .replace_lone_surrogates = true};

// What stands for an entry whose body could not be read.
inline constexpr std::string_view kUnreadableEntryText = "a message here could not be read";

// An entry from a host: when its body cannot be read but the entry's own
// members can, the entry with an info notice in its place that says so;
// none when even those fail.
std::optional<Entry> read_entry_salvaging(json::View v);
// The same from an entry's whole text, read with kHostReadOptions.
std::optional<Entry> read_entry_text_salvaging(std::string text);

// A thread's log or an entry keeps every entry that reads (an unreadable
// body as read_entry_salvaging gives it), a thread list every thread that
// reads. `left_out` counts the records dropped or replaced.
struct HostFrame {
  ServerMessage message;
  std::size_t left_out = 0;
};
Result<HostFrame> read_host_frame(std::string text);

}  // namespace velmoran::protocol
