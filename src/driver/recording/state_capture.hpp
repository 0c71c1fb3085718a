#pragma once

// The application state a recorded turn keeps: a screenshot of the target,
// quick, and a JSON document of its accessibility tree, walked on a thread
// of its own under a time budget. A walk that overruns its budget by a
// second is given up and left to end alone; until it does, no new walk of
// that process starts, and no more than four given-up walks run at once in
// the whole process, whichever recorder gave them up.

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "driver/recording/turn_files.hpp"

namespace quv::recording {

struct CaptureTarget {
  std::optional<std::uint64_t> window;
  std::optional<std::uint64_t> pid;  // both absent: the desktop
};

struct StateCaptureHooks {
  // PNG bytes, or a code ("target_unavailable", "capture_failed", ...).
  std::function<std::variant<std::string, std::string>(const CaptureTarget&)> screenshot;
  // The state document as JSON text, or none; may outlast its budget.
  std::function<std::optional<std::string>(std::optional<std::uint64_t> window, std::uint64_t pid,
                                           std::uint64_t budget_ms)>
      walk;
};

// A skip reason (the state code as given), or a walk budget in milliseconds.
using StateCapturePlan = std::variant<std::string, std::uint64_t>;

class StateCapture {
 public:
  explicit StateCapture(StateCaptureHooks hooks);

  // Blocks for the screenshot and up to the budget and a second for the
  // walk. Never fails: each problem is a code in the capture.
  PhaseCapture capture_application_state(std::optional<std::uint64_t> window, std::optional<std::int64_t> pid,
                                         const StateCapturePlan& plan);

  struct StateCaptureRegistry;

 private:
  StateCaptureHooks hooks_;
  std::shared_ptr<StateCaptureRegistry> walks_;
};

// The walk details a state document carries at its top level.
std::optional<boost::json::object> walk_diagnostics(std::string_view state);

}  // namespace quv::recording
