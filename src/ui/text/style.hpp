#pragma once

// What a run of text asks of the text system: a font (family, weight,
// style, OpenType features), a size and a colour, and the ids the system
// hands back for resolved fonts and loaded faces.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::ui::text {

enum class FontStyle : std::uint8_t { normal, italic, oblique };

// A four-letter OpenType feature tag and its value.
struct FontFeature {
  std::array<char, 4> tag{};
  std::uint32_t value = 0;
  friend bool operator==(const FontFeature&, const FontFeature&) = default;
};

// The features a run turns on or off on top of the defaults. Contextual
// alternates ("calt") and standard ligatures ("liga") are off unless a run
// sets them: code and paths must show every character as it was typed.
class FontFeatures {
 public:
  // Sets a feature; a later value for the same tag replaces the earlier
  // one. Tags shorter than four letters are padded with spaces, as
  // OpenType pads them.
  FontFeatures& set(std::string_view tag, std::uint32_t value);
  [[nodiscard]] std::span<const FontFeature> list() const { return features_; }
  friend bool operator==(const FontFeatures&, const FontFeatures&) = default;

 private:
  std::vector<FontFeature> features_;
};

struct Font {
  // A family name, an alias, or a generic name ("sans-serif", "monospace");
  // an empty name takes fontconfig's default family.
  std::string family;
  std::uint16_t weight = 400;  // 100 (thin) to 900 (black)
  FontStyle style = FontStyle::normal;
  FontFeatures features;
  friend bool operator==(const Font&, const Font&) = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A run of a line's text: the next `len` bytes in one font, size and colour.
struct TextRun {
  std::size_t len = 0;
  Font font;
  float size = 16;  // pixels
  Rgba colour;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

// A resolved font: a family at one weight and style, with its fallbacks.
struct FontId {
  std::uint32_t value = 0;
  friend auto operator<=>(const FontId&, const FontId&) = default;
};

// One loaded face (one font file, or one subset of a family).
struct FaceId {
  std::uint32_t value = 0;
  friend auto operator<=>(const FaceId&, const FaceId&) = default;
};

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct FontMetrics {
  float ascent = 0;   // above the baseline, pixels
  float descent = 0;  // below the baseline, pixels (positive)
  float line_gap = 0;
};

}  // namespace velmoran::ui::text
