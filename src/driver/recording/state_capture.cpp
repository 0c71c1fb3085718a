#include "driver/recording/state_capture.hpp"

#include <condition_variable>

#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace quv::recording {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxAbandoned = 4;
constexpr std::chrono::milliseconds kGrace(1000);

// One walk's answer, handed over under the registry's lock.
struct Walk {
  std::optional<std::optional<std::string>> result;  // sent: the text or nothing
  bool ended = false;                                // the thread is done
};

}  // namespace

// Per pid: waited for (no instant), or given up at an instant and still running.
struct StateCapture::StateCaptureRegistry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, std::optional<Clock::time_point>> entries;

  [[nodiscard]] std::size_t abandoned() const {
    std::size_t n = 0;
    for (const auto& [pid, at] : entries) n += at.has_value();
    return n;
  }
};

std::optional<boost::json::object> walk_diagnostics(std::string_view state) {
  auto parsed = velmoran::json::parse_tree(state);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  boost::json::object out;
  for (std::string_view key :
       {"truncated", "truncation_reason", "nodes_visited", "nodes_pending", "walk_elapsed_ms", "timeout_ms"}) {
    if (const auto* v = parsed->get_object().if_contains(key)) out[key] = *v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// One for the process: every runtime has a recorder of its own, and a walk
// one of them gave up still hangs in the same application for all.
std::shared_ptr<StateCapture::StateCaptureRegistry> process_registry() {
  static const auto registry = std::make_shared<StateCapture::StateCaptureRegistry>();
  return registry;
}

}  // namespace

StateCapture::StateCapture(StateCaptureHooks hooks) : hooks_(std::move(hooks)), walks_(process_registry()) {}

PhaseCapture StateCapture::capture_application_state(std::optional<std::uint64_t> window,
                                                     std::optional<std::int64_t> signed_pid,
                                                     const StateCapturePlan& plan) {
  PhaseCapture out;
  // A negative pid names no process.
  const std::optional<std::uint64_t> pid =
      signed_pid && *signed_pid >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*signed_pid))
                                     : std::nullopt;
  if (hooks_.screenshot) {
    auto shot = hooks_.screenshot(CaptureTarget{window, pid});
    if (shot.index() == 0) out.image = std::move(std::get<0>(shot));
    else out.image_classification = std::move(std::get<1>(shot));
  } else {
    out.image_classification = "capture_hook_unavailable";
  }
  if (!pid) return out;
  if (!window && out.image_classification == "target_unavailable") {
    out.state_classification = "target_unavailable";
    out.state_not_applicable = true;
    return out;
  }
  if (const auto* reason = std::get_if<std::string>(&plan)) {
    out.state_classification = *reason;
    out.state_not_applicable = true;
    return out;
  }
  if (!hooks_.walk) return out;
  const std::uint64_t budget = std::get<std::uint64_t>(plan);

  auto walks = walks_;
  std::unique_lock lock(walks->mutex);
  if (auto found = walks->entries.find(*pid); found != walks->entries.end() || walks->abandoned() >= kMaxAbandoned) {
    if (found != walks->entries.end() && found->second) {
      const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *found->second).count();
      velmoran::log::write(velmoran::log::Level::debug, "recording",
                           "application-state capture for pid " + std::to_string(*pid) + " skipped; a walk abandoned " +
                               std::to_string(ago) + " ms ago is still running");
    }
    out.state_classification = "state_capture_busy";
    return out;
  }
  walks->entries.emplace(*pid, std::nullopt);
  auto walk = std::make_shared<Walk>();
  auto started = velmoran::threads::start_detached(
      "quv-recording-state", [walks, walk, walker = hooks_.walk, window, pid = *pid, budget] {
        std::optional<std::string> text;
        try {
          text = walker(window, pid, budget);
        } catch (...) {
          text.reset();
        }
        std::lock_guard guard(walks->mutex);
        auto entry = walks->entries.find(pid);
        if (entry != walks->entries.end() && entry->second) {
          walks->entries.erase(entry);  // given up: the answer goes nowhere
        } else {
          walk->result = std::move(text);
        }
        walk->ended = true;
        walks->changed.notify_all();
      });
  if (!started) {
    walks->entries.erase(*pid);
    out.state_classification = "capture_failed";
    return out;
  }
  // The last look and the mark of a given-up walk happen under the lock the
  // thread sends under, so an answer is either taken here or dropped there.
  // A budget whose deadline the clock cannot hold waits for the walk.
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now) - kGrace;
  if (budget < static_cast<std::uint64_t>(room.count())) {
    walks->changed.wait_until(lock, now + std::chrono::milliseconds(budget) + kGrace, [&] { return walk->ended; });
  } else {
    walks->changed.wait(lock, [&] { return walk->ended; });
  }
  if (!walk->ended) {
    walks->entries[*pid] = Clock::now();
    lock.unlock();
    velmoran::log::warn("recording", "application-state capture for pid " + std::to_string(*pid) + " exceeded its " +
                                         std::to_string(budget) + " ms budget; recording the turn without state");
    out.state_classification = "state_capture_timeout";
    return out;
  }
  walks->entries.erase(*pid);
  lock.unlock();
  if (!walk->result || !*walk->result) {
    out.state_classification = "capture_failed";
    return out;
  }
  out.state = std::move(**walk->result);
  out.walk_details = walk_diagnostics(*out.state);
  return out;
}

}  // namespace quv::recording
