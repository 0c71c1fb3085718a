#pragma once

// A thread's row as thread lists show it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "protocol/ask.hpp"

namespace velmoran::protocol {

// What a thread's model calls have spent.
struct Spend {
  std::uint64_t input = 0;  // cached tokens included
  std::uint64_t output = 0;
  std::uint64_t cached = 0;  // the part of input read from the prompt cache
  double cost = 0.0;

  static constexpr std::string_view json_name = "Spend";
  static constexpr auto json_fields = std::tuple{
      json::defaulted("input", &Spend::input), json::defaulted("output", &Spend::output),
      json::defaulted("cached", &Spend::cached), json::defaulted("cost", &Spend::cost)};
  friend bool operator==(const Spend&, const Spend&) = default;
};

struct ForkedFrom {
  std::string thread_id;
  std::string entry_id;  // the entry of that thread at which it was forked

  static constexpr std::string_view json_name = "ForkedFrom";
  static constexpr auto json_fields = std::tuple{json::required("thread_id", &ForkedFrom::thread_id),
                                                 json::required("entry_id", &ForkedFrom::entry_id)};
  friend bool operator==(const ForkedFrom&, const ForkedFrom&) = default;
};

// What the set-up of a new thread is doing.
enum class SetupStep : std::uint8_t { workspace, nix_shell };
constexpr auto json_enum(SetupStep) {
  return json::EnumSpec<SetupStep, 2>{{"workspace", "nix_shell"}};
}

// Times are ms since the Unix epoch; last_run_ms is a duration.
struct ThreadSummary {
  std::string id;
  std::optional<std::string> project_id;
  std::string cwd;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint64_t entry_count = 0;
  std::optional<std::int64_t> running_since;
  std::optional<std::int64_t> last_run_ms;
  bool archived = false;
  std::vector<Ask> asks;  // open ones, oldest first
  std::optional<std::string> workspace;
  bool workspace_missing = false;
  std::optional<std::string> parent_id;  // the thread that started this one
  bool snoozed = false;
  bool pinned = false;
  std::optional<std::int64_t> seen_at;
  std::vector<std::string> pinned_entries;  // in the order pinned
  std::optional<std::int64_t> prompted_at;
  std::uint32_t jobs = 0;       // background jobs that count as work in progress
  std::uint32_t free_jobs = 0;  // background jobs left running on their own
  Spend spend;
  std::optional<ForkedFrom> forked_from;
  bool locked = false;  // takes no new message
  std::optional<SetupStep> setup;
  std::optional<std::int64_t> compacting_since;
  bool screen = false;  // running, with frames of the agent's screen

  using S = ThreadSummary;
  static constexpr std::string_view json_name = "ThreadSummary";
  // The first twelve are needed in the array form too, null for none; the
  // rest may be left off its end.
  static constexpr auto json_fields = std::tuple{
      json::required("id", &S::id),
      json::optional("project_id", &S::project_id),
      json::required("cwd", &S::cwd),
      json::optional("name", &S::name),
      json::optional("model", &S::model),
      json::optional("effort", &S::effort),
      json::required("created_at", &S::created_at),
      json::required("updated_at", &S::updated_at),
      json::required("entry_count", &S::entry_count),
      json::optional("running_since", &S::running_since),
      json::optional("last_run_ms", &S::last_run_ms),
      json::required("archived", &S::archived),
      json::defaulted("asks", &S::asks),
      json::defaulted("workspace", &S::workspace),
      json::defaulted("workspace_missing", &S::workspace_missing),
      json::defaulted("parent_id", &S::parent_id),
      json::defaulted("snoozed", &S::snoozed),
      json::defaulted("pinned", &S::pinned),
      json::defaulted("seen_at", &S::seen_at),
      json::defaulted("pinned_entries", &S::pinned_entries),
      json::defaulted("prompted_at", &S::prompted_at),
      json::defaulted("jobs", &S::jobs),
      json::defaulted("free_jobs", &S::free_jobs),
      json::defaulted("spend", &S::spend),
      json::defaulted("forked_from", &S::forked_from),
      json::defaulted("locked", &S::locked),
      json::defaulted("setup", &S::setup),
      json::defaulted("compacting_since", &S::compacting_since),
      json::defaulted("screen", &S::screen)};
  friend bool operator==(const ThreadSummary&, const ThreadSummary&) = default;
};

// A thread's name from its first prompt: the first line that is not blank,
// trimmed, cut to 80 characters; none when every line is blank.
std::optional<std::string> default_thread_name(std::string_view text);

}  // namespace velmoran::protocol
