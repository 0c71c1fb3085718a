#pragma once

// A finished recording folder read back for rendering: the video, its frame
// size (from session.json, else ffprobe), the cursor trace, the clicks and
// the typing and clicking actions of its turn folders. Only a missing or
// unreadable session.json and a missing recording.mp4 stop it; every other
// missing or malformed piece is left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <expected>

namespace quv::recording {

struct RecordedClick {
  double t_ms = 0;
  double x = 0;
  double y = 0;
};

struct CursorSample {
  double t_ms = 0;
  double x = 0;
  double y = 0;
};

struct WindowBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct RecordedAction {
  std::optional<WindowBounds> window_bounds;
  std::optional<std::pair<double, double>> click_point;
  double start_ms = 0;
  double t_ms = 0;
};

struct RecordingModel {
  std::filesystem::path video_path;
  std::uint64_t cursor_sample_count = 0;
  double display_scale_factor = 1.0;
  std::uint32_t video_width = 0;
  std::uint32_t video_height = 0;
  std::vector<RecordedClick> clicks;
  std::vector<CursorSample> cursor_samples;
  std::vector<RecordedAction> actions;
};

struct RecordingLoadError {
  enum class Kind : std::uint8_t { session_json_not_found, session_json_malformed, recording_video_not_found } kind;
  std::filesystem::path path;
  std::string detail;
  // "session.json not found at <path>", "session.json at <path> is
  // malformed: <detail>", "recording.mp4 not found at <path>".
  [[nodiscard]] std::string message() const;
};

// Blocks: reads the files and may run ffprobe.
std::expected<RecordingModel, RecordingLoadError> load_recording(const std::filesystem::path& folder);

// ffprobe's "WxH" line: two unsigned 32-bit numbers, each trimmed, an
// optional "+" before each.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_probe_size(std::string_view output);

}  // namespace quv::recording
