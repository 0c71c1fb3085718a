#pragma once

// A window's record of what its frames did, for timing overlays and benches:
// a ring of events read through cursors, and an assembler that turns the
// events of one frame into its intervals and durations.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ui/executor.hpp"

namespace velmoran::ui {

struct FrameEvent {
  enum class Kind : std::uint8_t {
    InputBegin, InputEnd, TaskBegin, TaskEnd,
    DrawBegin, RenderBegin, RenderEnd, LayoutBegin, LayoutEnd, DrawEnd,
    PresentBegin, PresentEnd,
    FrameEnd,  // the final stamp; `value` carries the refresh interval
  };
  Kind kind;
  TimePoint at;
  Duration value{};
};

class FrameJournal {
 public:
  explicit FrameJournal(std::size_t capacity = 4096) : ring_(capacity) {}

  struct Cursor {
    std::uint64_t position = 0;
  };

  void record(FrameEvent::Kind kind, TimePoint at, Duration value = {}) {
    ring_[written_ % ring_.size()] = FrameEvent{kind, at, value};
    ++written_;
  }
  // A cursor that reads only what is recorded from now on.
  [[nodiscard]] Cursor cursor_at_end() const { return {written_}; }
  // Appends the events after the cursor and moves it; returns how many were
  // lost because the reader fell more than a ring behind.
  std::uint64_t read(Cursor& cursor, std::vector<FrameEvent>& out) const;

 private:
  std::vector<FrameEvent> ring_;
  std::uint64_t written_ = 0;
};

struct AssembledFrame {
  std::vector<std::pair<TimePoint, TimePoint>> inputs;
  std::vector<std::pair<TimePoint, TimePoint>> tasks;
  Duration render{}, layout{}, present{};
  TimePoint draw_begin{}, draw_end{};
  Duration refresh_interval{};
  std::optional<TimePoint> earliest_input;
  std::optional<TimePoint> final_stamp;
};

// Groups events into frames: input and task runs belong to the next frame drawn.
class FrameAssembler {
 public:
  // Takes events (and the loss count of the read that gave them) and returns
  // the frames they complete.
  std::vector<AssembledFrame> feed(const std::vector<FrameEvent>& events, std::uint64_t lost = 0);
  [[nodiscard]] std::uint64_t lost() const { return lost_; }

 private:
  AssembledFrame pending_;
  std::optional<TimePoint> open_input_, open_task_, open_render_, open_layout_, open_present_;
  bool in_frame_ = false;
  std::uint64_t lost_ = 0;
};

}  // namespace velmoran::ui
