#pragma once

// The cursor trace of a recording: a thread that reads the pointer about 30
// times a second (33 ms after each sample ends) and appends one line per
// sample, {"t_ms":33.000,"x":1919.00,"y":-4.00}, to the recording's
// cursor.jsonl through an 8 KiB buffer. The file is complete once the
// sampler has stopped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/proc.hpp"
#include "base/result.hpp"

namespace quv::desktop {

// Where the pointer is, in screen pixels; none when it cannot be read.
using PointerReader = std::function<std::optional<std::pair<std::int32_t, std::int32_t>>()>;

class CursorSampler;

// Samples into `file` (already created or emptied) from `start` on the
// monotonic clock. The reader runs on the sampler's thread alone.
velmoran::Result<std::unique_ptr<CursorSampler>> start_cursor_sampler(velmoran::proc::Fd file,
                                                                      std::chrono::steady_clock::time_point start,
                                                                      PointerReader read);

// Wakes the thread, waits for it to flush and close the file, and answers
// how many samples it took; 0 on a second call.
std::uint64_t stop_cursor_sampler(CursorSampler& sampler);

class CursorSampler {
 public:
  // Stops it first.
  ~CursorSampler();
  CursorSampler(const CursorSampler&) = delete;
  CursorSampler& operator=(const CursorSampler&) = delete;

  struct State;

 private:
  friend velmoran::Result<std::unique_ptr<CursorSampler>> start_cursor_sampler(
      velmoran::proc::Fd, std::chrono::steady_clock::time_point, PointerReader);
  friend std::uint64_t stop_cursor_sampler(CursorSampler&);
  CursorSampler() = default;
  std::shared_ptr<State> state_;
};

// One line of the trace, with its line feed.
std::string cursor_sample_line(std::chrono::milliseconds t, std::int32_t x, std::int32_t y);

}  // namespace quv::desktop
