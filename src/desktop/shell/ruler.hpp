#pragma once

// The thread ruler: one short mark per user message, reply and compaction
// marker of the open thread, at a fixed pitch, scrolled so the marks of the
// rows on screen stay inside its middle band (the track); the first, the
// last and the pinned marks stack at the ends when their place lies beyond
// it. Here the marks, the layout of one paint and the pointer's targets; the
// element, its painting and listeners are in ruler_view.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "desktop/shell/transcript.hpp"
#include "ui/geometry.hpp"

namespace velmoran::desktop::thread {

// The ruler's width in px before the UI scale; its marks take 8 to 22 of it.
inline constexpr float kRulerWidth = 28;

enum class MarkKind : std::uint8_t { UserMessage, Reply, Compacted };

struct RulerMark {
  std::size_t row = 0;
  MarkKind kind = MarkKind::UserMessage;
  bool pinned = false;
};

struct LaidMark {
  std::size_t mark = 0;
  float y = 0, alpha = 1;
  bool stacked = false;
};

struct CountZone {
  bool visible = false;
  float top = 0, bottom = 0;
};

struct RulerTarget {
  enum Kind : std::uint8_t { Nothing, Mark, Earlier, Later };
  Kind kind = Nothing;
  std::size_t mark = 0;
  friend bool operator==(const RulerTarget& a, const RulerTarget& b) {
    return a.kind == b.kind && (a.kind != Mark || a.mark == b.mark);
  }
};

struct RulerState {
  struct Press {
    bool active = false;
    std::size_t mark = 0;
    float y = 0;
  } press;
  RulerTarget hover;
  // Per mark, how it grows in (to 1) and shortens while its row is on
  // screen (to 1, else 0), each easing from where it stood at `since` on
  // the animation clock; worked out only for the marks painted, so a long
  // thread's marks cost nothing while they move.
  struct MarkAnim {
    float appear_from = 0, in_view_from = 0, in_view_to = 0;
    double since = 0;
  };
  std::vector<MarkAnim> mark_anim;
  double anim_clock = 0;  // easing time constants so far
  double settles_at = 0;  // the clock when every mark has reached its target
  std::pair<std::size_t, std::size_t> band_rows{0, 0};
  std::vector<LaidMark> laid_out;
  CountZone earlier, later;
  float track_top = 0, track_bottom = 0;
  std::size_t earlier_count = 0, later_count = 0;
  float mark_length = 0, pitch = 0, thickness = 0, zone_gap = 0, fade = 0;
  std::optional<float> shown_scroll;
  std::optional<time::Clock::Instant> last_paint;
  float target_scroll = 0;
  ui::Bounds bounds;
  float scale_factor = 1;
  // The marks and anchors of the rows at marks_revision and of the pinned
  // entries then: a long thread's rows are walked only when they change.
  std::vector<RulerMark> marks;
  std::vector<std::size_t> anchors;
  std::uint64_t marks_revision = 0;
  std::vector<std::string> marks_pinned;
};

std::vector<RulerMark> ruler_marks(const TranscriptModel& model, const std::vector<std::string>& pinned);
// The first, the last and every pinned mark, ascending, each once.
std::vector<std::size_t> ruler_anchors(const std::vector<RulerMark>& marks);
// Brings the state's marks and anchors up to the model and the pinned entries.
void update_ruler_marks(RulerState& state, const TranscriptModel& model, const std::vector<std::string>& pinned);

// What one paint knows besides the state: the ruler's height, the UI scale,
// the window's scale factor, seconds since the last paint (0 for the first),
// the rows on screen [first_row, last_row) and whether the pointer is over it.
struct RulerFrame {
  float height = 0, scale = 1, device = 1, dt = 0;
  bool animations_off = false;
  std::size_t first_row = 0, last_row = 0;
  bool hovered = false;
};
struct RulerPaint {
  bool settled = true;
  std::optional<std::size_t> jump_to;  // a row the scrub reached
};
// Lays the marks out for this paint, animating towards their targets.
RulerPaint layout_ruler(RulerState& state, const std::vector<RulerMark>& marks, const std::vector<std::size_t>& anchors,
                        const RulerFrame& frame);

// A mark's appear and in-view fractions on this paint.
std::pair<float, float> mark_progress(const RulerState& state, std::size_t mark);

RulerTarget ruler_hit_test(const RulerState& state, ui::Point point);
std::optional<std::size_t> nearest_track_mark(const RulerState& state, float ry);

// A hover card's body: white space collapsed, cut at 180 characters with "…".
std::string ruler_card_body(std::string_view text);
// "5 earlier messages", "1 later message".
std::string zone_card_text(std::size_t count, bool earlier);

}  // namespace velmoran::desktop::thread
