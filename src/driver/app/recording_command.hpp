#pragma once

// `quv-driver recording`: start, stop and status through the daemon's
// recording tools, and `render`, which turns a finished recording's screen
// video into an MP4 that zooms in around each burst of clicks.

#include <optional>
#include <string>
#include <vector>

#include "driver/recording/loader.hpp"

namespace quv::app {

// One zoom-in, hold and zoom-out, in milliseconds from the session's start.
struct ZoomSegment {
  double start = 0;
  double end = 0;
  double focus_x = 0;
  double focus_y = 0;
  double zoom = 2;
  double ease_in = 1522.575;
  double ease_out = 1015.05;
};

// Clicks less than 3600 ms apart share a segment, focused on its first click.
std::vector<ZoomSegment> zoom_segments(std::vector<recording::RecordedClick> clicks, double scale);

struct ZoomExpressions {
  std::string z, x, y;
};
// ffmpeg's zoompan expressions for the segments: one nested if() per
// segment, first segment outermost; a balanced search over the segments
// once that nesting would pass what ffmpeg's parser takes.
ZoomExpressions zoom_expressions(const std::vector<ZoomSegment>& segments, double display_scale, double width,
                                 double height);

// The whole command; the process's exit status.
int run_recording_command(const std::string& action, const std::vector<std::string>& words,
                          const std::optional<std::string>& socket);

}  // namespace quv::app
