#include <cmath>
#include <string>

#include "driver/cursor/theme/theme.hpp"

namespace quv::cursor::theme {

namespace {

constexpr std::size_t kMaxText = 200;
constexpr std::size_t kMaxFrames = 120;
constexpr std::size_t kMaxThemeFrames = 1000;
constexpr std::size_t kMaxCommands = 128;
constexpr std::size_t kMaxShapes = 64;
constexpr std::size_t kMaxVertices = 512;
constexpr float kMaxCoordinate = 4096;

bool bounded(float v) { return std::isfinite(v) && std::abs(v) <= kMaxCoordinate; }
bool bounded(Point p) { return bounded(p.x) && bounded(p.y); }
bool bounded(const std::vector<Point>& points) {
  for (const Point& p : points) {
    if (!bounded(p)) return false;
  }
  return true;
}

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The ending a command earns, or none.
std::optional<std::string> command_fault(const VectorCommand& c) {
  if (c.shapes.empty() || c.shapes.size() > kMaxShapes || !(c.opacity >= 0 && c.opacity <= 1)) {
    return " has an invalid vector command";
  }
  if (!bounded(c.anchor) || !bounded(c.position) || !bounded(c.scale)) return " has an invalid transform";
  if (!bounded(c.rotation)) return " has an invalid rotation";
  if (!c.fill && !c.stroke) return " has a command without paint";
  if (c.stroke) {
    const auto& s = *c.stroke;
    const bool style_ok = s.cap >= 1 && s.cap <= 3 && s.join >= 1 && s.join <= 3;
    if (!(s.width > 0 && s.width <= 512) || !style_ok) return " has an invalid stroke";
  }
  for (const VectorShape& shape : c.shapes) {
    if (const auto* p = std::get_if<PathShape>(&shape)) {
      const std::size_t n = p->vertices.size();
      if (n == 0 || n > kMaxVertices || p->in_tangents.size() != n || p->out_tangents.size() != n) {
        return " has an invalid vector path";
      }
      if (!bounded(p->vertices) || !bounded(p->in_tangents) || !bounded(p->out_tangents)) {
        return " has an invalid path coordinate";
      }
    } else if (const auto* e = std::get_if<EllipseShape>(&shape)) {
      if (!bounded(e->center)) return " has an invalid ellipse center";
      if (!bounded(e->size)) return " has an invalid ellipse size";
      if (e->size.x < 0 || e->size.y < 0) return " has a negative ellipse size";
    } else {
      const auto& r = std::get<RectangleShape>(shape);
      if (!bounded(r.center)) return " has an invalid rectangle center";
      if (!bounded(r.size)) return " has an invalid rectangle size";
      if (r.size.x < 0 || r.size.y < 0 || !(r.radius >= 0 && r.radius <= 2048)) {
        return " has invalid rectangle geometry";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_theme_id(std::string_view id) {
  if (id.size() > kMaxText || id.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = id.find('.', start);
    const std::string_view label = id.substr(start, dot == std::string_view::npos ? id.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (const char c : label) {
      if (!label_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> validate_cursor_theme(const CursorTheme& t, bool full) {
  if (!is_valid_theme_id(t.id)) return "theme id must be a bounded reverse-DNS identifier";
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"name", &t.name}, {"version", &t.version}, {"author", &t.author}, {"license", &t.license},
      {"profile", &t.profile}};
  for (const auto& [field, text] : texts) {
    if (text->empty() || text->size() > kMaxText) return std::string(field) + " must contain 1..=200 bytes";
  }
  if (t.hotspot_x > 127 || t.hotspot_y > 127) return "hotspot must be within the 128×128 canvas";
  if (full) {
    for (const std::string_view action : kActionNames) {
      if (!t.animations.contains(action)) return "full profile is missing action `" + std::string(action) + "`";
    }
  } else if (!t.animations.contains("idle") || !t.animations.contains("click")) {
    return "development profile requires at least `idle` and `click`";
  }
  std::size_t total = 0;
  for (const auto& [name, animation] : t.animations) {
    const auto at = [&] { return "animation `" + name + "`"; };
    const std::size_t frames = animation.frames.size();
    if (frames == 0 || frames > kMaxFrames) return at() + " must contain 1..=120 frames";
    if (animation.still_frame >= frames) return at() + " has an out-of-range still_frame";
    for (std::size_t f = 0; f < frames; ++f) {
      const ThemeFrame& frame = animation.frames[f];
      const auto where = [&] { return at() + " frame " + std::to_string(f); };
      if (frame.size() > kMaxCommands) return where() + " has too many vector commands";
      for (const VectorCommand& command : frame) {
        if (auto fault = command_fault(command)) return where() + *fault;
      }
    }
    total += frames;
    if (total > kMaxThemeFrames) return "theme exceeds the 1000-frame limit";
  }
  return std::nullopt;
}

}  // namespace quv::cursor::theme
