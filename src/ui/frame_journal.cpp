/*
 * Copies recorded events out of the ring and folds them into finished frames. A reader passes its
 * own cursor to read, then hands the events and the returned loss count to feed. The assembler
 * keeps its half-built frame and open begin stamps between calls, so one frame may arrive over
 * several reads.
 */
#include "ui/frame_journal.hpp"

#include <algorithm>

namespace velmoran::ui {

std::uint64_t FrameJournal::read(Cursor& cursor, std::vector<FrameEvent>& out) const {
  std::uint64_t lost = 0;
  // Positions count events ever written, not slots. With 25 written into a ring of 8 the oldest
  // still held is 17, so a cursor at 13 has lost 4.
  std::uint64_t oldest = written_ > ring_.size() ? written_ - ring_.size() : 0;
  if (cursor.position < oldest) {
    lost = oldest - cursor.position;
    cursor.position = oldest;
  }
  for (; cursor.position < written_; ++cursor.position) out.push_back(ring_[cursor.position % ring_.size()]);
  return lost;
}

std::vector<AssembledFrame> FrameAssembler::feed(const std::vector<FrameEvent>& events, std::uint64_t lost) {
  std::vector<AssembledFrame> done;
  if (lost > 0) {
    // The frame in progress lost some of its events: drop it whole.
    lost_ += lost;
    pending_ = {};
    // The events that follow a loss may start in the middle of a frame; with this false, its
    // FrameEnd yields nothing.
    in_frame_ = false;
    open_input_ = open_task_ = open_render_ = open_layout_ = open_present_ = std::nullopt;
  }
  using K = FrameEvent::Kind;
  for (const auto& e : events) {
    switch (e.kind) {
      case K::InputBegin: open_input_ = e.at; break;
      case K::InputEnd:
        if (open_input_) {
          pending_.inputs.emplace_back(*open_input_, e.at);
          pending_.earliest_input = std::min(pending_.earliest_input.value_or(*open_input_), *open_input_);
          open_input_.reset();
        }
        break;
      case K::TaskBegin: open_task_ = e.at; break;
      case K::TaskEnd:
        if (open_task_) pending_.tasks.emplace_back(*open_task_, e.at), open_task_.reset();
        break;
      case K::DrawBegin:
        in_frame_ = true;
        pending_.draw_begin = e.at;
        break;
      case K::RenderBegin: open_render_ = e.at; break;
      case K::RenderEnd:
        // Several renders in one frame add up, and an end stamped before its begin adds zero
        // rather than a negative time.
        if (open_render_) pending_.render += std::max(Duration{}, e.at - *open_render_), open_render_.reset();
        break;
      case K::LayoutBegin: open_layout_ = e.at; break;
      case K::LayoutEnd:
        if (open_layout_) pending_.layout += std::max(Duration{}, e.at - *open_layout_), open_layout_.reset();
        break;
      case K::DrawEnd: pending_.draw_end = e.at; break;
      case K::PresentBegin: open_present_ = e.at; break;
      case K::PresentEnd:
        if (open_present_) pending_.present += std::max(Duration{}, e.at - *open_present_), open_present_.reset();
        break;
      case K::FrameEnd:
        if (in_frame_) {
          pending_.final_stamp = e.at;
          pending_.refresh_interval = e.value;
          done.push_back(std::move(pending_));
        }
        // The move leaves pending_ unspecified, so it is reset before the next event. The open
        // stamps stay, so a run that straddles FrameEnd counts in the next frame.
        pending_ = {};
        in_frame_ = false;
        break;
    }
  }
  return done;
}

}  // namespace velmoran::ui
