#pragma once

// The recorder's platform over the desktop port: screenshots and windows
// through the capture chain, the application state from the accessibility
// walk, the click marker, a call's target window from its snapshot, the
// pointer for the cursor trace, and ffmpeg's x11grab for video.

#include <functional>
#include <memory>
#include <string_view>

#include "base/time.hpp"
#include "driver/desktop/port.hpp"
#include "driver/recording/recorder.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::recording {

struct DesktopRecordingParts {
  std::function<std::shared_ptr<desktop::DesktopPort>()> port;  // connected on first use
  std::shared_ptr<velmoran::time::Clock> clock;                  // the walks' budgets
  std::function<std::shared_ptr<snapshots::SnapshotStore>()> store;  // element tokens to windows
  std::function<bool(std::string_view key)> session_ended;
  VideoBackend video = ffmpeg_video_backend();
};

RecorderPlatform desktop_recorder_platform(DesktopRecordingParts parts);

}  // namespace quv::recording
