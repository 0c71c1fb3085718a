#include "ui/damage.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_map>

#include "ui/content_hash.hpp"
#include "ui/text/paint.hpp"

namespace velmoran::ui {

namespace {

// Glyph runs, paths and images are drawn from data the command shares: a
// run list or picture is never changed once made, so the same one draws the
// same pixels (and the last frame's scene keeps it alive while we compare).
std::uint64_t command_hash(const SceneCommand& command, std::uint64_t context) {
  ContentHash h{context};
  h.add(std::uint64_t(command.index()));
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PaintQuad>) {
          h.add(c.bounds).add(c.radii).add(c.border_widths).add(c.border_color);
          h.add(std::uint64_t(c.background.has_value()));
          if (c.background) h.add(*c.background);
        } else if constexpr (std::is_same_v<C, PaintShadow>) {
          h.add(c.bounds).add(c.radii).add(c.shadow.color).add(c.shadow.offset).add(c.shadow.blur, c.shadow.spread);
        } else if constexpr (std::is_same_v<C, PaintPath>) {
          for (const auto& s : c.path.segments()) h.add(std::uint64_t(s.kind)).add(s.a).add(s.b).add(s.c);
          h.add(c.fill);
          h.add(std::uint64_t(c.stroke.has_value()));
          if (c.stroke) {
            h.add(c.stroke->width);
            for (float d : c.stroke->dashes) h.add(d);
          }
        } else if constexpr (std::is_same_v<C, PaintImage>) {
          h.add(c.bounds).add(c.radii).add(c.image.get()).add(std::uint64_t(c.frame)).add(c.grayscale);
        } else if constexpr (std::is_same_v<C, PaintGlyphs>) {
          h.add(c.runs.get()).add(c.bounds).add(c.origin);
        } else if constexpr (std::is_same_v<C, PushClip>) {
          h.add(c.bounds).add(c.radii);
        } else if constexpr (std::is_same_v<C, PushOpacity>) {
          h.add(c.opacity);
        }
      },
      command);
  return h.value;
}

Bounds grown(const Bounds& b, float by) {
  return {{b.origin.x - by, b.origin.y - by}, {b.size.width + 2 * by, b.size.height + 2 * by}};
}

Bounds united(const Bounds& a, const Bounds& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const float l = std::min(a.left(), b.left()), t = std::min(a.top(), b.top());
  return {{l, t}, {std::max(a.right(), b.right()) - l, std::max(a.bottom(), b.bottom()) - t}};
}

float area(const Bounds& b) { return b.size.width * b.size.height; }

// Outward onto whole device pixels, so a repaint covers every pixel a
// command touched and clips on pixel edges.
Bounds on_device_pixels(const Bounds& b, float scale) {
  const float l = std::floor(b.left() * scale), t = std::floor(b.top() * scale);
  const float r = std::ceil(b.right() * scale), bottom = std::ceil(b.bottom() * scale);
  return {{l / scale, t / scale}, {(r - l) / scale, (bottom - t) / scale}};
}

// Few rectangles: each one is a pass over the scene when painted. Pieces
// that touch or lie close together become one, and many become their box.
std::vector<Bounds> merged(const std::vector<Bounds>& rects) {
  constexpr std::size_t kFew = 8;
  constexpr float kSlack = 64 * 64;  // the area a merge may add for free
  const auto joins = [](const Bounds& a, const Bounds& b) {
    return area(united(a, b)) <= area(a) + area(b) + kSlack;
  };
  std::vector<Bounds> out;
  for (const auto& r : rects) {
    auto it = std::ranges::find_if(out, [&](const Bounds& o) { return joins(o, r); });
    if (it == out.end()) out.push_back(r);
    else *it = united(*it, r);
  }
  // Pieces grown into each other since.
  for (bool again = true; again;) {
    again = false;
    for (std::size_t i = 0; i < out.size() && !again; ++i) {
      for (std::size_t j = i + 1; j < out.size(); ++j) {
        if (!joins(out[i], out[j])) continue;
        out[i] = united(out[i], out[j]);
        out.erase(out.begin() + std::ptrdiff_t(j));
        again = true;
        break;
      }
    }
  }
  if (out.size() <= kFew) return out;
  Bounds all;
  for (const auto& r : out) all = united(all, r);
  return {all};
}

}  // namespace

std::optional<Bounds> painted_bounds(const SceneCommand& command, float scale) {
  // A device pixel of antialiasing around every edge, and one more for rounding.
  const float aa = 2 / scale;
  return std::visit(
      [&](const auto& c) -> std::optional<Bounds> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PaintQuad> || std::is_same_v<C, PaintImage>) {
          return grown(c.bounds, aa);
        } else if constexpr (std::is_same_v<C, PaintShadow>) {
          const auto& s = c.shadow;
          const Bounds box = grown(c.bounds.offset(s.offset), s.spread);
          // The blurred slice reaches this far past the box (ScenePainter::shadow_slice).
          const float margin = (std::ceil(s.blur * scale * 1.5f) + 1) / scale;
          return grown(box, margin + aa);
        } else if constexpr (std::is_same_v<C, PaintPath>) {
          const auto& segments = c.path.segments();
          if (segments.empty()) return Bounds{};
          // Curves stay inside their control points.
          float l = segments.front().a.x, t = segments.front().a.y, r = l, b = t;
          auto take = [&](Point p) {
            l = std::min(l, p.x), t = std::min(t, p.y), r = std::max(r, p.x), b = std::max(b, p.y);
          };
          for (const auto& s : segments) {
            switch (s.kind) {
              case Path::Segment::Kind::Move:
              case Path::Segment::Kind::Line: take(s.a); break;
              case Path::Segment::Kind::Quad: take(s.a), take(s.b); break;
              case Path::Segment::Kind::Cubic: take(s.a), take(s.b), take(s.c); break;
              case Path::Segment::Kind::Close: break;
            }
          }
          const float stroke = c.stroke ? c.stroke->width : 0;
          return grown({{l, t}, {r - l, b - t}}, stroke + aa);
        } else if constexpr (std::is_same_v<C, PaintGlyphs>) {
          Bounds ink;
          for (const auto& run : *c.runs) {
            const QRectF& i = run.ink;
            ink = united(ink, {{float(i.x()) + c.origin.x, float(i.y()) + c.origin.y},
                               {std::max(float(i.width()), 1.f), std::max(float(i.height()), 1.f)}});
          }
          return ink.empty() ? Bounds{} : grown(ink, aa);
        } else {
          return std::nullopt;
        }
      },
      command);
}

Damage DamageTracker::next(const Scene& scene, Size viewport, float scale) {
  next_items_.clear();
  struct Context {
    std::uint64_t hash;
    Bounds clip;
  };
  std::vector<Context> contexts{{0, Bounds{{}, viewport}}};
  for (const auto& command : scene.commands) {
    const Context& top = contexts.back();
    if (const auto* clip = std::get_if<PushClip>(&command)) {
      contexts.push_back({command_hash(command, top.hash), top.clip.intersect(clip->bounds)});
    } else if (std::holds_alternative<PushOpacity>(command)) {
      contexts.push_back({command_hash(command, top.hash), top.clip});
    } else if (std::holds_alternative<PopClip>(command) || std::holds_alternative<PopOpacity>(command)) {
      if (contexts.size() > 1) contexts.pop_back();
    } else {
      const Bounds bounds = painted_bounds(command, scale).value_or(Bounds{}).intersect(top.clip);
      // What is clipped away entirely paints nothing, in either frame.
      if (!bounds.empty()) next_items_.push_back({command_hash(command, top.hash), bounds});
    }
  }

  Damage damage;
  if (!known_ || viewport != viewport_ || scale != scale_) {
    damage.all = true;
  } else {
    const auto same = [](const Item& a, const Item& b) { return a.hash == b.hash && a.bounds == b.bounds; };
    const std::size_t old_n = items_.size(), new_n = next_items_.size();
    std::size_t head = 0;
    while (head < old_n && head < new_n && same(items_[head], next_items_[head])) ++head;
    std::size_t tail = 0;
    while (tail < old_n - head && tail < new_n - head &&
           same(items_[old_n - 1 - tail], next_items_[new_n - 1 - tail]))
      ++tail;
    // In between, keep commands that appear in both in the same order; the
    // rest changed pixels where they lie, in the old frame or the new.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> old_at;
    for (std::size_t i = head; i < old_n - tail; ++i) old_at[items_[i].hash].push_back(i);
    std::unordered_map<std::uint64_t, std::size_t> cursor;
    std::vector<bool> kept(old_n, false);
    std::size_t last = head;  // one past the last old command kept
    for (std::size_t k = head; k < new_n - tail; ++k) {
      const Item& item = next_items_[k];
      bool found = false;
      if (auto it = old_at.find(item.hash); it != old_at.end()) {
        std::size_t& c = cursor[item.hash];
        while (c < it->second.size() && (it->second[c] < last || !same(items_[it->second[c]], item))) ++c;
        if (c < it->second.size()) {
          kept[it->second[c]] = true;
          last = it->second[c] + 1;
          found = true;
        }
      }
      if (!found) damage.rects.push_back(on_device_pixels(item.bounds, scale));
    }
    for (std::size_t i = head; i < old_n - tail; ++i) {
      if (!kept[i]) damage.rects.push_back(on_device_pixels(items_[i].bounds, scale));
    }
    damage.rects = merged(damage.rects);
  }
  std::swap(items_, next_items_);
  viewport_ = viewport;
  scale_ = scale;
  known_ = true;
  return damage;
}

}  // namespace velmoran::ui
