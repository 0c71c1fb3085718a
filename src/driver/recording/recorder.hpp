#pragma once

// The recorder: whether a recording runs, where it writes, which session
// owns it, its cursor sampler and screen video, and the turn folders of the
// action calls it records. One lock guards it all and is held across a
// whole start, a whole finalisation and the writing of each turn, so every
// method blocks: callers on an executor hand it to the blocking pool.

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "driver/contract/action_record.hpp"
#include "driver/desktop/cursor_sampler.hpp"
#include "driver/recording/state_capture.hpp"
#include "driver/recording/turn_files.hpp"
#include "driver/recording/video.hpp"

namespace quv::recording {

struct RecordingSnapshot {
  std::optional<std::uint64_t> generation;
  std::optional<std::string> output_dir;
  std::optional<std::string> last_error;
  std::optional<std::string> last_video_path;
  std::optional<std::string> owner;
  std::uint32_t next_turn = 1;
  bool recording = false;
  bool video_active = false;
};

// The state object the recording tools answer with.
boost::json::object recording_state_object(const RecordingSnapshot& snapshot);

struct StartRequest {
  std::string output_dir;
  bool record_video = false;
  std::optional<std::string> owner;       // the starting session's key
  std::optional<std::uint64_t> walk_ms = 1000;  // none: no per-turn state walks
  RedactValues redact = std::make_shared<const std::vector<std::string>>();
};

struct StopSelector {
  enum class Kind : std::uint8_t { any, owner_session, generation };
  Kind kind = Kind::any;
  std::string owner;
  std::uint64_t generation = 0;

  static StopSelector any() { return {}; }
  static StopSelector owned_by(std::string key) { return {Kind::owner_session, std::move(key), 0}; }
  static StopSelector of_generation(std::uint64_t g) { return {Kind::generation, {}, g}; }
};

// A click tool's target as the platform resolves it: the window and, for
// an element, its centre in the window image's pixels.
struct ResolvedTarget {
  std::uint64_t window = 0;
  std::optional<std::pair<double, double>> point;
};

// A window's image with its screen rectangle.
struct WindowShot {
  std::string png;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool origin_known = false;
  bool covered = false;  // other windows lie over it
};

// What the recorder needs of the platform; an empty member switches its
// step off.
struct RecorderPlatform {
  VideoBackend video;                                    // none: "no video backend registered ..."
  desktop::PointerReader pointer;                        // the cursor trace's reads
  std::function<bool(std::string_view key)> session_ended;
  std::shared_ptr<StateCapture> state;                   // none: no screenshots, no state
  std::function<std::optional<std::string>(std::string_view png, double x, double y)> click_marker_renderer;
  // The window, and for a click the window-relative point, that the call's
  // element token names in the snapshots of its session.
  std::function<std::optional<ResolvedTarget>(std::int64_t pid, const boost::json::value& arguments, bool click,
                                              std::optional<std::string_view> session)>
      recording_target_resolver;
  // Where a click's own x, y fall in the window image the recording keeps
  // (they name pixels of the agent's screenshot, which may be scaled); none
  // when that is not known. Empty: x, y as they are.
  std::function<std::optional<std::pair<double, double>>(const boost::json::value& arguments,
                                                         std::optional<std::uint64_t> window,
                                                         std::optional<std::int64_t> pid, double x, double y,
                                                         std::optional<std::string_view> session)>
      map_click;
  std::function<Result<WindowShot>(std::uint64_t window)> capture_window;
};

// What a click tool leaves while its turn is open: the first capture of the
// window at the point it clicks, or why it failed.
class ClickCaptureSlot {
 public:
  ClickCaptureSlot(std::uint64_t window, std::uint64_t pid) : window_(window), pid_(pid) {}
  // Blocks while it captures; only the first capture of a call is kept.
  void record_action_screenshot(const RecorderPlatform& platform, std::uint64_t window, std::uint64_t pid,
                                std::int32_t x, std::int32_t y);

  struct Taken {
    std::optional<std::string> image;
    std::pair<double, double> point{0, 0};
    std::optional<std::string> failure;
  };
  Taken take();

 private:
  std::mutex mutex_;
  std::uint64_t window_;
  std::uint64_t pid_;
  Taken kept_;
};

struct BeforeCall {
  std::string_view tool;
  const boost::json::value& arguments;  // as received, underscore members included
  std::int64_t started_ms = 0;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> transport_session_id;
  bool capture_allowed = true;
  std::optional<std::string> predicted_refusal;
};

struct TurnContext;

class Recorder {
 public:
  explicit Recorder(RecorderPlatform platform);
  // Finalises a running recording.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The error is the whole tool message ("Failed to start recording: ...").
  Result<RecordingSnapshot> begin_recording(const StartRequest& request);
  // "video finalization failed: ..." when the matched recording's video
  // could not be finished; it is ended all the same.
  Result<void> stop_recording_if(const StopSelector& selector);
  RecordingSnapshot recording_snapshot();
  // The running recording's folder, without waiting for the lock.
  [[nodiscard]] std::optional<std::string> active_directory() const;

  // None: the call is not recorded. Writes the before files.
  std::shared_ptr<TurnContext> capture_before_state(const BeforeCall& call);
  // The click slot of an open turn, when its tool may capture one.
  static std::shared_ptr<ClickCaptureSlot> click_capture_slot(const TurnContext& turn);
  void record_turn(std::shared_ptr<TurnContext> turn, std::string_view summary,
                   const std::optional<contract::ActionRecord>& action, bool is_error);

  [[nodiscard]] const RecorderPlatform& platform() const { return platform_; }

  struct ActiveRecording;

 private:
  // With the lock held.
  std::optional<std::string> finalize_recording();

  RecorderPlatform platform_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> walk_ms_ = 1000;
  std::unique_ptr<ActiveRecording> active_;
  std::optional<FinalizedVideo> last_video_;
  std::optional<std::string> last_error_;
  std::uint64_t generation_ = 0;
  mutable std::mutex directory_mutex_;
  std::optional<std::string> directory_;
};

}  // namespace quv::recording
