#pragma once

// How a finished run_script call reads: one text for the agent (the value or
// the failure with where it happened, the console, the call log), the same
// facts as structured content, and the images its driver calls returned.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/engine/tool.hpp"
#include "driver/script/engine.hpp"

namespace quv::script {

// One counted driver call, in the order the calls finished.
struct CallRecord {
  std::string op;
  std::string detail;
  std::chrono::milliseconds elapsed{0};
  std::uint32_t call = 0;
  std::uint32_t line = 0;
  bool ok = false;
};

inline constexpr std::string_view kAbandoned =
    "the script did not stop after its wall-time limit; its engine was abandoned";

// The first `n` characters and "…" when the text has more.
std::string truncate_chars(std::string_view text, std::size_t n);
// truncate_chars of the value's compact JSON text, writing no more of the
// text than it keeps: a call's large result is not written out for 120
// characters of it.
std::string truncate_json(const boost::json::value& v, std::size_t n);

// The result of a run; no outcome stands for an engine that was abandoned.
engine::ToolResult build_script_result(const std::optional<ScriptOutcome>& outcome,
                                       const std::vector<CallRecord>& calls,
                                       std::vector<engine::ContentItem> collected, std::chrono::milliseconds elapsed,
                                       std::uint32_t max_calls);

}  // namespace quv::script
