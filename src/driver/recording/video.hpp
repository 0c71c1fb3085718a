#pragma once

// ffmpeg, found on PATH when it is needed and never linked: its locator,
// the package-manager plan of install_ffmpeg, and the screen video of a
// recording, the X display grabbed into recording.mp4 by an ffmpeg child
// (its own process group, killed when the thread that started it ends),
// watched through its first 1.5 s and asked to finish with "q".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quv::recording {

using velmoran::Result;

// "ffmpeg" when it is on PATH and answers -version with status 0; none
// otherwise. Blocks while it runs.
std::optional<std::string> find_ffmpeg();
// "ffprobe" beside an ffmpeg found on PATH (not itself tested); none
// without ffmpeg.
std::optional<std::string> find_ffprobe();
// A program of that name on PATH.
bool command_on_path(std::string_view name);

struct InstallPlan {
  std::string manager;  // "winget" or "choco"
  std::vector<std::string> argv;
  [[nodiscard]] std::string command_text() const;
};
// winget's plan when it is on PATH, else Chocolatey's; none without either.
std::optional<InstallPlan> choose_install_plan();

struct InstallRun {
  bool succeeded = false;
  std::string output_tail;  // standard output then error, cut to its last 3000 bytes
};
Result<InstallRun> run_install_command(const InstallPlan& plan);
// The last `limit` bytes, from a character boundary, after "…"; the text
// itself when it is no longer.
std::string output_tail(std::string_view text, std::size_t limit = 3000);

struct FinalizedVideo {
  std::filesystem::path path;
  std::uint64_t duration_ms = 0;
  bool finalized = false;
};

// A running capture. Dropped without stop, it kills ffmpeg and leaves an
// unfinished file.
class VideoRecording {
 public:
  virtual ~VideoRecording() = default;
  // The finished file, none when the backend wrote no file, or why the
  // file could not be finished.
  virtual Result<std::optional<FinalizedVideo>> stop() = 0;
};

// Starts a capture into the path; the error text says why not.
using VideoBackend = std::function<Result<std::unique_ptr<VideoRecording>>(const std::filesystem::path&)>;

struct FfmpegTimings {
  std::chrono::milliseconds startup = std::chrono::milliseconds(1500);
  std::chrono::milliseconds shutdown = std::chrono::milliseconds(10000);
};

// The X11 backend: ffmpeg's x11grab of $DISPLAY. Start it on a thread that
// lives as long as the capture (the blocking pool's).
VideoBackend ffmpeg_video_backend(FfmpegTimings timings = {});

}  // namespace quv::recording
