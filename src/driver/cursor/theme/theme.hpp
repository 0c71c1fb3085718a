#pragma once

// Agent-cursor themes: the record every cursor draws from, the packed
// ".quv-theme" artifact (a 46-byte header and a zstd payload in a compact
// binary encoding) with its reader and writer, the one validation every
// theme passes, and the JSON form the writer reads.

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quv::cursor::theme {

// The animation names a cursor action is drawn with, in the actions' order.
inline constexpr std::array<std::string_view, 12> kActionNames = {
    "idle", "observe", "click", "drag", "scroll", "text", "key", "navigate", "app", "transfer", "record", "system"};
inline constexpr std::string_view kFullProfile = "quv-driver-actions-v2";
inline constexpr std::size_t kHeaderBytes = 46;
inline constexpr std::size_t kMaxDecodedBytes = 25'165'824;                // 24 MiB
inline constexpr std::size_t kMaxArtifactBytes = kMaxDecodedBytes + kHeaderBytes;

struct Point {
  float x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
using Rgba = std::array<std::uint8_t, 4>;

struct PathShape {
  std::vector<Point> vertices, in_tangents, out_tangents;
  bool closed = false;
  friend bool operator==(const PathShape&, const PathShape&) = default;
};
struct EllipseShape {
  Point center, size;
  friend bool operator==(const EllipseShape&, const EllipseShape&) = default;
};
struct RectangleShape {
  Point center, size;
  float radius = 0;
  friend bool operator==(const RectangleShape&, const RectangleShape&) = default;
};
using VectorShape = std::variant<PathShape, EllipseShape, RectangleShape>;

struct ThemeStroke {
  Rgba colour{};
  float width = 1;
  std::uint8_t cap = 1;   // 1 butt, 2 round, 3 square
  std::uint8_t join = 1;  // 1 miter, 2 round, 3 bevel
  friend bool operator==(const ThemeStroke&, const ThemeStroke&) = default;
};

struct VectorCommand {
  std::vector<VectorShape> shapes;
  Point anchor, position, scale{1, 1};
  float rotation = 0;  // degrees, clockwise on the y-down canvas
  float opacity = 1;
  std::optional<Rgba> fill;
  std::optional<ThemeStroke> stroke;
  friend bool operator==(const VectorCommand&, const VectorCommand&) = default;
};

using ThemeFrame = std::vector<VectorCommand>;

struct ThemeAnimation {
  std::uint16_t still_frame = 0;
  std::vector<ThemeFrame> frames;
  friend bool operator==(const ThemeAnimation&, const ThemeAnimation&) = default;
};

struct CursorTheme {
  std::string id, name, version, author, license, profile;
  std::array<std::uint8_t, 32> source_hash{};
  std::uint16_t hotspot_x = 0, hotspot_y = 0;
  std::map<std::string, ThemeAnimation, std::less<>> animations;  // by the names' bytes
  friend bool operator==(const CursorTheme&, const CursorTheme&) = default;
};

// A bounded reverse-DNS id: at most 200 bytes, at least one dot, each label
// 1 to 63 ASCII letters, digits, "_" or "-". It can never name a path.
bool is_valid_theme_id(std::string_view id);

// The first rule the theme breaks, as its message; none when it is valid.
// `full`: its profile claims the whole action vocabulary.
std::optional<std::string> validate_cursor_theme(const CursorTheme& theme, bool full);

// Checks, decompresses, decodes and validates one artifact held in memory.
velmoran::Result<std::shared_ptr<const CursorTheme>> read_theme_artifact(std::span<const std::uint8_t> bytes);

// The artifact of a theme (its own source hash in both places).
std::vector<std::uint8_t> write_theme_artifact(const CursorTheme& theme);

// A theme written as JSON: {"id", "name", "version", "author", "license",
// "profile", "hotspot": [x, y], "animations": {name: {"still_frame",
// "frames": [[command, ...], ...]}}}; a command {"shapes", "anchor",
// "position", "scale", "rotation", "opacity", "fill": [r, g, b, a],
// "stroke": {"colour", "width", "cap", "join"}}; a shape {"path":
// {"vertices", "in", "out", "closed"}}, {"ellipse": {"center", "size"}} or
// {"rectangle": {"center", "size", "radius"}}. The source hash is the
// SHA-256 of `source`, the text the value was parsed from.
velmoran::Result<CursorTheme> theme_from_json(const boost::json::value& value, std::string_view source);

}  // namespace quv::cursor::theme
