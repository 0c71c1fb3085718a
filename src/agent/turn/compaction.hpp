#pragma once

// Local compaction: the older part of a thread's context summarised by its
// own model into a `compaction` entry that opens every later request, the
// newest part kept word for word. The files the agent read and changed
// travel inside the summary text from one compaction to the next.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/turn/turn_loop.hpp"
#include "protocol/entry.hpp"

namespace velmoran::agent::turn {

// The summariser's instructions, and the three requests it is given.
extern const std::string_view kSummarizerSystem;
extern const std::string_view kNewSummaryPrompt;
extern const std::string_view kUpdatePrompt;
extern const std::string_view kTurnPrefixPrompt;

// Where the cut falls. The entry pointers point into the list it was planned
// from and live as long as it does.
struct CompactionPlan {
  std::string first_kept;
  std::vector<const protocol::Entry*> history;      // before the cut, or before the split turn
  std::vector<const protocol::Entry*> turn_prefix;  // the split turn up to the cut
  std::optional<std::string_view> previous_summary;
  std::uint64_t tokens_before = 0;
};

// None when there is nothing to summarise.
std::optional<CompactionPlan> plan_compaction(const std::vector<protocol::Entry>& entries, std::uint64_t keep_recent);

// The conversation as plain text for a summary request.
std::string compaction_transcript(const std::vector<const protocol::Entry*>& entries);

// Paths, each in byte order.
struct FileLists {
  std::set<std::string> read;
  std::set<std::string> modified;
  friend bool operator==(const FileLists&, const FileLists&) = default;
};
void track_files(FileLists& lists, const protocol::Entry& entry);
std::string format_file_lists(const FileLists& lists);
// The summary without its file-list sections, and the lists they held.
std::pair<std::string, FileLists> split_file_lists(std::string_view summary);

// Summarises the context's older part; true when a `compaction` entry was
// appended. A failure leaves the context as it was and says why in a
// `compaction_failed` entry, unless the run was stopped.
boost::asio::awaitable<bool> compact_context(session::Session& session, const proxy::Model& model,
                                             CompactionSettings settings, async::Signal cancel,
                                             std::optional<std::string> effort);

// Appends a `compaction` entry; cached images outside the new context go.
void record_compaction(session::Session& session, protocol::body::Compaction compaction);

}  // namespace velmoran::agent::turn
