/*
 * Lays out a ruler of marks, one for each user message, reply and compaction of a transcript, and
 * answers which mark or zone lies under a point. update_ruler_marks rebuilds marks and anchors
 * when the transcript or the pins change; layout_ruler then turns them into positions for one
 * paint and advances the scroll and the mark animations. The results stay in RulerState, where
 * mark_progress, ruler_hit_test and nearest_track_mark read them, so those describe the latest
 * layout. Scroll is counted in marks and positions in pixels from the ruler's top. Marks and
 * anchors must be in ascending order.
 */
#include "desktop/shell/ruler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace velmoran::desktop::thread {
namespace {

// Rounds to a whole device pixel, d being device pixels per unit: 10.3 at 1.5 is 15.45 device
// pixels, rounded to 15, so 10. Without a positive d it rounds to whole units.
float snap(float v, float d) { return d > 0 ? std::round(v * d) / d : std::round(v); }

// How much of a mark at y shows: 1 on the track, fading to 0 over f beyond it.
float track_fade(float y, float tt, float tb, float f) {
  // The 0.01 absorbs rounding, so that a mark right on the track's edge stays at exactly 1;
  // ruler_hit_test passes over anything less. With tt 100 and f 21, a mark at 89.5 shows about
  // half.
  return std::max(0.0f, std::min({1.0f, (y - (tt - f) + 0.01f) / f, ((tb + f) - y + 0.01f) / f}));
}

constexpr float kSnap = 0.01f;
// The easing time constant, in seconds.
constexpr float kEase = 0.09f;
// Clock time that brings any fraction to its target: a paint without animations.
constexpr double kAtOnce = 50;

// Where a value easing from `from` to `to` stands after `elapsed` time
// constants: each paint takes it 1 - e^(-dt/kEase) of the rest of the way,
// so paints compose into one exponential; it snaps once within kSnap.
float eased(float from, float to, double elapsed) {
  const float v = to + (from - to) * static_cast<float>(std::exp(-elapsed));
  return std::abs(to - v) < kSnap ? to : v;
}

// The clock when a value easing from `from` to `to` since `since` snaps.
double snaps_at(float from, float to, double since) {
  // Solves gap * e^-t = kSnap for t. A full step from 0 to 1 takes ln 100, about 4.6 time
  // constants or 0.41 seconds.
  const float gap = std::abs(to - from);
  return gap < kSnap ? since : since + std::log(gap / kSnap);
}

}  // namespace

std::vector<RulerMark> ruler_marks(const TranscriptModel& model, const std::vector<std::string>& pinned) {
  std::vector<RulerMark> out;
  for (std::size_t i = 0; i < model.rows.size(); ++i) {
    std::optional<MarkKind> kind;
    if (std::holds_alternative<row::UserMessage>(model.rows[i])) kind = MarkKind::UserMessage;
    if (std::holds_alternative<row::Reply>(model.rows[i])) kind = MarkKind::Reply;
    if (std::holds_alternative<row::Compacted>(model.rows[i])) kind = MarkKind::Compacted;
    if (!kind) continue;
    // The id list may be shorter than the rows or hold empty ids; such rows count as not pinned.
    const bool is_pinned = i < model.row_entry_ids.size() && !model.row_entry_ids[i].empty() &&
                           std::ranges::find(pinned, model.row_entry_ids[i]) != pinned.end();
    out.push_back({i, *kind, is_pinned});
  }
  return out;
}

std::vector<std::size_t> ruler_anchors(const std::vector<RulerMark>& marks) {
  std::vector<std::size_t> out;
  if (marks.empty()) return out;
  // The first and last mark are anchors whether pinned or not, and the loop leaves both out so
  // neither is entered twice. Five marks with 0 and 2 pinned give {0, 2, 4}; a single mark gives
  // {0}.
  out.push_back(0);
  for (std::size_t i = 1; i + 1 < marks.size(); ++i) {
    if (marks[i].pinned) out.push_back(i);
  }
  if (marks.size() > 1) out.push_back(marks.size() - 1);
  return out;
}

void update_ruler_marks(RulerState& st, const TranscriptModel& model, const std::vector<std::string>& pinned) {
  if (st.marks_revision == model.revision && st.marks_pinned == pinned) return;
  st.marks = ruler_marks(model, pinned);
  st.anchors = ruler_anchors(st.marks);
  st.marks_revision = model.revision;
  st.marks_pinned = pinned;
  // A mark's animation stays with its position, and the mark there may now
  // name another row: the next paint checks every mark's in-view target,
  // not only those of the band that moved.
  st.band_rows = {0, std::numeric_limits<std::size_t>::max()};
}

RulerPaint layout_ruler(RulerState& st, const std::vector<RulerMark>& marks, const std::vector<std::size_t>& anchors,
                        const RulerFrame& fr) {
  const float s = fr.scale, H = fr.height;
  const std::size_t n = marks.size(), na = anchors.size();
  const float p = snap(7 * s, fr.device);
  // Counts the anchors between the first and the last, the ones that need extra room when they
  // stack.
  const float k = static_cast<float>(na > 2 ? na - 2 : 0);
  const float e = 2 * s + 12 * s + 21 * s, f = 21 * s;
  // The track gets what the stacks and zones leave on both sides, at most 31 pitches. At scale and
  // device 1 with H 600 and no inner anchors, p is 7 and e 35: 600 - 2 * 49 = 502, capped to 217.
  const float T = std::clamp(H - 2 * (std::min(H / 6, p * k) + 14 * s + e), 0.0f, 31 * p);
  const float tt = (H - T) / 2, tb = (H + T) / 2;
  // Stacked anchors move closer together than one pitch when the space above the track is short.
  const float a = std::clamp(((tt - e) - 14 * s) / std::max(k, 1.0f), 0.0f, p);
  const float last = n > 0 ? static_cast<float>(n - 1) : 0.0f;
  const float smax = std::max((last * p - T) / p, 0.0f);
  // A list shorter than the track is centred in the ruler; a longer one starts at the track's top.
  const float first_top = std::max((H - last * p) / 2, tt);
  const float alpha = fr.animations_off ? 1.0f : 1 - std::exp(-fr.dt / kEase);

  // The band: the marks of the rows on screen.
  const auto below = [&](std::size_t row) {
    // The index of the first mark at or after the row, which is also the number of marks before
    // it. The binary search needs marks sorted by row.
    return static_cast<std::size_t>(std::ranges::lower_bound(marks, row, {}, &RulerMark::row) - marks.begin());
  };
  std::size_t lo = 0, hi = 0;
  if (n > 0) {
    lo = std::min(below(fr.first_row), n - 1);
    const std::size_t upto = below(fr.last_row);
    hi = std::max(upto > 0 ? upto - 1 : 0, lo);
  }

  float target;
  float dy = 0;
  if (st.press.active) {
    const float py = st.press.y;
    dy = py < tt ? py - tt : py > tb ? py - tb : 0;
    // A press held beyond an end scrolls faster the farther out it is: 14 px past the edge at
    // pitch 7 gives 12 marks a second.
    target = st.target_scroll + fr.dt * 6 * dy / p;
  } else {
    // l - A is the scroll that puts the band's first mark at the track's top, h - B the one that
    // puts its last at the bottom. Without hover the target is midway, which centres the band: a
    // 31-pitch track and band 50 to 54 give (50 + 23) / 2 = 36.5. Under the pointer the ruler
    // moves only as far as it must to keep the band on the track.
    const float A = (tt - first_top) / p, B = (tb - first_top) / p;
    const float l = static_cast<float>(lo), h = static_cast<float>(hi);
    target = fr.hovered ? std::min(std::max(st.target_scroll, h - B), l - A) : ((l - A) + (h - B)) / 2;
  }
  target = std::clamp(target, 0.0f, smax);
  st.target_scroll = target;
  // The first layout has no shown scroll yet and starts at the target instead of easing from 0.
  float shown = st.shown_scroll ? *st.shown_scroll + (target - *st.shown_scroll) * alpha : target;
  if (std::abs(target - shown) < 0.01f) shown = target;
  st.shown_scroll = shown;

  // Anchors keep their place, or stack above and below the track.
  std::vector<LaidMark> laid;
  laid.reserve(na + static_cast<std::size_t>(T / p) + 8);
  std::vector<float> ys(na);
  float L = tt - e;
  // Goes from the last anchor up, so the one nearest the track takes the innermost place and
  // earlier ones stack outward, a apart. The second pass does the same downward and starts from
  // these positions.
  for (std::size_t j = na; j-- > 0;) {
    ys[j] = std::max((static_cast<float>(anchors[j]) - shown) * p + first_top, L);
    L = std::min(ys[j] - a, tt - e);
  }
  L = tb + e;
  for (std::size_t j = 0; j < na; ++j) {
    ys[j] = std::min(ys[j], L);
    L = std::max(ys[j] + a, tb + e);
    const float natural = (static_cast<float>(anchors[j]) - shown) * p + first_top;
    laid.push_back({anchors[j], ys[j], 1.0f, std::abs(ys[j] - natural) > 0.01f});
  }
  // The other marks, only those near the track.
  if (n > 0) {
    // Inverts the y formula to find the marks between tt - f and tb + f. Both ends are clamped
    // before the cast, since a negative float has no valid size_t value.
    const float from = std::ceil(shown + (tt - f - first_top) / p), to = std::floor(shown + (tb + f - first_top) / p);
    const auto begin = static_cast<std::size_t>(std::clamp(from, 0.0f, last + 1));
    const auto end = static_cast<std::size_t>(std::clamp(to + 1, 0.0f, last + 1));
    auto anchor = std::ranges::lower_bound(anchors, begin);
    for (std::size_t i = begin; i < end; ++i) {
      while (anchor != anchors.end() && *anchor < i) ++anchor;
      if (anchor != anchors.end() && *anchor == i) continue;
      const float y = (static_cast<float>(i) - shown) * p + first_top;
      const float fade = track_fade(y, tt, tb, f);
      if (fade > 0) laid.push_back({i, y, fade, false});
    }
  }

  // How many lie beyond the track.
  std::optional<std::size_t> low, high;
  for (const auto& m : laid) {
    // Stacked anchors sit off their natural place and would falsify the counts. With 100 marks at
    // scroll 36.5 the track shows 37 to 67, which leaves 37 earlier and 32 later.
    if (m.stacked || m.y < tt - 0.01f || m.y > tb + 0.01f) continue;
    low = std::min(low.value_or(m.mark), m.mark);
    high = std::max(high.value_or(m.mark), m.mark);
  }
  st.earlier_count = low.value_or(0);
  st.later_count = high ? n - 1 - *high : 0;
  st.earlier = {st.earlier_count > 0, tt - e + 2 * s, tt};
  st.later = {st.later_count > 0, tb + 2 * s, tb + e};

  // Marks grow in and shorten while their rows are on screen. A mark's
  // easing starts again only when its target changes: new marks, and those
  // whose rows came on or went off screen.
  const auto in_band = [&](std::size_t i) {
    return fr.first_row <= marks[i].row && marks[i].row < fr.last_row ? 1.0f : 0.0f;
  };
  const auto restart = [&](std::size_t i, float appear, float in_view) {
    auto& m = st.mark_anim[i];
    m = {appear, in_view, in_band(i), st.anim_clock};
    st.settles_at = std::max({st.settles_at, snaps_at(m.appear_from, 1.0f, m.since),
                              snaps_at(m.in_view_from, m.in_view_to, m.since)});
  };
  const std::size_t before = st.mark_anim.size();
  st.mark_anim.resize(n);
  for (std::size_t i = before; i < n; ++i) restart(i, 0.0f, 0.0f);
  const std::pair<std::size_t, std::size_t> band{fr.first_row, fr.last_row};
  if (band != st.band_rows) {
    // Marks outside both the old and the new band were off screen and still are, so checking these
    // two ranges is enough. Where they overlap, the second visit finds the target already set and
    // leaves the mark alone.
    for (const auto& [from, to] : {st.band_rows, band}) {
      for (std::size_t i = below(from); i < n && marks[i].row < to; ++i) {
        if (i >= before || st.mark_anim[i].in_view_to == in_band(i)) continue;
        // Reads where the mark stands before restart overwrites it, so a reversed animation goes
        // on from there without a jump.
        const auto [appear, in_view] = mark_progress(st, i);
        restart(i, appear, in_view);
      }
    }
    st.band_rows = band;
  }
  // The clock moves after the restarts, so a mark started in this paint already shows its first
  // step.
  st.anim_clock += fr.animations_off ? kAtOnce : fr.dt / kEase;

  st.laid_out = std::move(laid);
  st.track_top = tt;
  st.track_bottom = tb;
  st.mark_length = 14 * s;
  st.pitch = p;
  st.thickness = 2 * s;
  st.zone_gap = 12 * s;
  st.fade = f;
  // A held press follows the mark nearest to it on this paint's track.
  RulerPaint out;
  // Must come after the new layout is stored above, because nearest_track_mark reads it from the
  // state. A jump is reported only when the nearest mark changes.
  if (st.press.active) {
    if (auto m = nearest_track_mark(st, st.press.y); m && *m != st.press.mark) {
      st.press.mark = *m;
      out.jump_to = marks[*m].row;
    }
  }
  // A press held beyond the track counts as unsettled even when the scroll has reached its end.
  out.settled = shown == target && !std::isnan(shown) && !(st.press.active && dy != 0) && st.anim_clock >= st.settles_at;
  return out;
}

// The first value is how far the mark has grown in, the second how far it is in view. The mark
// needs an animation entry, so layout_ruler must have run for the current marks.
std::pair<float, float> mark_progress(const RulerState& st, std::size_t mark) {
  const auto& m = st.mark_anim[mark];
  const double elapsed = st.anim_clock - m.since;
  return {eased(m.appear_from, 1.0f, elapsed), eased(m.in_view_from, m.in_view_to, elapsed)};
}

RulerTarget ruler_hit_test(const RulerState& st, ui::Point pt) {
  const auto& b = st.bounds;
  if (!(b.left() <= pt.x && pt.x < b.left() + b.size.width && b.top() <= pt.y && pt.y < b.top() + b.size.height)) {
    return {};
  }
  const float ry = pt.y - b.top();
  const LaidMark* best = nullptr;
  float best_distance = 0;
  for (const auto& m : st.laid_out) {
    // Fading marks cannot be hit; stacked anchors can, as they are laid out with full alpha.
    if (m.alpha < 1) continue;
    const float d = std::abs(m.y + st.thickness / 2 - ry);
    if (!best || d < best_distance) {
      best = &m;
      best_distance = d;
    }
  }
  // A mark within half a pitch wins over a zone that covers the same point.
  if (best && best_distance <= st.pitch / 2) return {RulerTarget::Mark, best->mark};
  if (st.earlier.visible && st.earlier.top <= ry && ry < st.earlier.bottom) return {RulerTarget::Earlier};
  if (st.later.visible && st.later.top <= ry && ry < st.later.bottom) return {RulerTarget::Later};
  return {};
}

std::optional<std::size_t> nearest_track_mark(const RulerState& st, float ry) {
  // A press above or below the track is moved to its nearer end, so it picks the mark closest to
  // that end.
  const float at = std::clamp(ry, st.track_top, std::max(st.track_top, st.track_bottom));
  std::optional<std::size_t> best;
  float best_distance = 0;
  for (const auto& m : st.laid_out) {
    if (m.stacked || m.y < st.track_top - 0.01f || m.y > st.track_bottom + 0.01f) continue;
    const float d = std::abs(m.y + st.thickness / 2 - at);
    if (!best || d < best_distance) {
      best = m.mark;
      best_distance = d;
    }
  }
  return best;
}

std::string ruler_card_body(std::string_view text) {
  std::string out;
  std::size_t points = 0;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t w = text::leading_white_space(text.substr(i))) {
      // A run of white space is only noted here and written as one space once more text follows,
      // so leading and trailing space disappear.
      space = !out.empty();
      i += w;
      continue;
    }
    // Reached only when more visible text follows: exactly 180 code points come back without the
    // ellipsis.
    if (points == 180) return out + "…";
    if (space) {
      out += ' ';
      space = false;
      // The joining space counts as well: after 179 letters it is the 180th, and the ellipsis
      // follows it directly.
      if (++points == 180) return out + "…";
    }
    const std::size_t start = i;
    (void)text::next_code_point(text, i);
    out.append(text.substr(start, i - start));
    ++points;
  }
  return out;
}

std::string zone_card_text(std::size_t count, bool earlier) {
  // A count of 1 gives "1 earlier message", 5 gives "5 earlier messages".
  return std::to_string(count) + (earlier ? " earlier" : " later") + " message" + (count == 1 ? "" : "s");
}

}  // namespace velmoran::desktop::thread
