#pragma once

// What a call that did not clearly succeed tells the agent to do next: a
// "hint" sentence and a ready "next_call" in the structured content, a
// "Next:" line in the text for clients that show only the text, and the
// nudge towards run_steps for agents that send single actions one by one.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "driver/engine/tool.hpp"

namespace quv::engine {

struct NextCall {
  std::string tool;
  std::optional<boost::json::object> arguments;  // none is written as {}
};

struct RecoveryHint {
  std::string hint;
  std::optional<NextCall> next_call;
};

// What the call's arguments say about its target, as an explanation reads
// it: views of what TakenTargetHints keeps.
struct CallTargetHints {
  // The call's `pid` and `window_id`, else its window target's.
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  // The call's own `pid` and `window_id` alone.
  std::optional<std::int64_t> own_pid;
  std::optional<std::uint64_t> own_window_id;
  std::optional<std::string_view> session;
  std::optional<std::string_view> target_id;
  std::optional<std::string_view> tab_id;
  bool desktop_scope = false;
};

// The hints as taken from the arguments before the tool runs, the tool
// being handed the arguments themselves. Every call takes them and few
// read them, so this keeps only what it found and costs next to nothing to
// start.
class TakenTargetHints {
 public:
  explicit TakenTargetHints(const boost::json::value& arguments);
  TakenTargetHints(const TakenTargetHints&) = delete;
  TakenTargetHints& operator=(const TakenTargetHints&) = delete;
  // Views of this object's texts.
  [[nodiscard]] CallTargetHints hints() const;
  [[nodiscard]] std::optional<std::string_view> session() const;

 private:
  enum Found : std::uint8_t { kPid = 1, kWindowId = 2, kTargetPid = 4, kTargetWindowId = 8, kDesktopScope = 16 };
  std::optional<std::string> session_;
  std::optional<std::string> target_id_;
  std::optional<std::string> tab_id_;
  // Set only under their flags: uncopyable, so no copy reads an unset one.
  std::int64_t pid_;
  std::int64_t target_pid_;
  std::uint64_t window_id_;
  std::uint64_t target_window_id_;
  std::uint8_t found_ = 0;  // which numbers were found, and a desktop scope
};

// What an explanation is built from: the window is the call's, else the
// result's.
struct HintContext {
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::string_view tool;
  const CallTargetHints& hints;
  const boost::json::object& result;
};

// ---- next calls; each is none when its condition fails ----
std::optional<boost::json::object> window_target_call_arguments(const HintContext& c);
std::optional<NextCall> window_read_call(const HintContext& c);
std::optional<NextCall> since_latest_read_call(const HintContext& c);
std::optional<NextCall> screenshot_only_read_call(const HintContext& c);
std::optional<NextCall> list_windows_call(const HintContext& c);
std::optional<NextCall> check_permissions_call(const HintContext& c);
std::optional<NextCall> desktop_state_call(const HintContext& c);
std::optional<NextCall> browser_state_call(const HintContext& c);
std::optional<NextCall> browser_window_state_call(const HintContext& c);
// The call that addresses the same bound tab with `extra` arguments; none
// without its target_id and tab_id.
std::optional<NextCall> bound_tab_call(const HintContext& c, std::string_view tool, boost::json::object extra);
std::optional<NextCall> dialog_inspect_call(const HintContext& c);
std::optional<NextCall> existing_profile_prepare_call(const HintContext& c);
std::optional<NextCall> refusal_prepare_call(const HintContext& c);
std::optional<NextCall> start_session_call(const HintContext& c);
void replace_next_call(RecoveryHint& hint, std::optional<NextCall> next);

// The explanation of a refusal code, when the table lists it.
std::optional<RecoveryHint> explain_refusal(std::string_view code, const HintContext& context);
// For a call that succeeded with an "unverifiable" or "suspected_noop" effect.
std::optional<RecoveryHint> unconfirmed_effect_hint(const HintContext& context, std::string_view effect);

// Writes the hint of a failed, refused or unconfirmed result into it.
void attach_recovery_hint(std::string_view tool, const CallTargetHints& hints, ToolResult& result);
// Writes the hint and its next call into the result's structured object
// (none: nothing is written) and, for a failed result, the "Next:" line
// into its first text item unless a text item holds the hint already.
void write_recovery_hint(ToolResult& result, const RecoveryHint& hint, bool failed);

// Whether structured content already states its outcome: a "refusal",
// "status" or "code" member.
bool has_outcome_key(const boost::json::object& o);

// Per session label, how many single actions came within a minute of each
// other. Bounded; the stalest entry goes first.
class RunStepsStreaks {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Now = std::function<Instant()>;
  static constexpr std::size_t kKeys = 256;
  static constexpr std::chrono::seconds kWindow{60};

  explicit RunStepsStreaks(Now now = {});
  // The process's table.
  static RunStepsStreaks& process();
  // Tests read their own clock.
  void use_clock(Now now);

  // Whether this call of `tool` should carry the nudge.
  bool count(std::string_view tool, std::string_view key);

 private:
  struct Streak {
    std::uint32_t count = 0;
    Instant last;
  };
  std::mutex mutex_;
  Now now_;
  std::map<std::string, Streak, std::less<>> streaks_;
};

// The calls the streaks count (the single actions) or end (the batches);
// every other call leaves them as they are.
bool counts_in_streaks(std::string_view tool);

// Adds the run_steps nudge to the hint of the second, fourth, ... single
// action of a streak; never inside a batch or on an error. The window is
// the call's own `pid` and `window_id`, when it named both.
void add_run_steps_nudge(std::string_view tool, std::optional<std::string_view> session, bool inside_batch,
                         std::optional<std::int64_t> pid, std::optional<std::uint64_t> window_id, ToolResult& result,
                         RunStepsStreaks& streaks = RunStepsStreaks::process());

}  // namespace quv::engine
