#pragma once

// The text system: fonts, and lines shaped from styled runs. A line is
// split into items of one face, script and direction (fallback faces for
// characters its font lacks, bidi levels from ICU), each shaped by
// HarfBuzz with the run's features, and laid out on one row. Safe to share
// between threads; the per-frame cache sits in LineLayoutCache.

#include <span>
#include <string_view>

#include "ui/text/font_registry.hpp"
#include "ui/text/shaped_line.hpp"
#include "ui/text/style.hpp"

namespace velmoran::ui::text {

class TextSystem {
 public:
  TextSystem() = default;
  TextSystem(const TextSystem&) = delete;
  TextSystem& operator=(const TextSystem&) = delete;

  [[nodiscard]] FontRegistry& fonts() { return fonts_; }

  // Shapes one line from runs that cover its text in order. Runs past the
  // text's end are cut; text past the runs takes the last run's style; a
  // run boundary inside a character moves to its end. A tab shows as blank
  // four spaces wide; other control characters take no room.
  ShapedLine shape_line(std::string_view text, std::span<const TextRun> runs);

 private:
  FontRegistry fonts_;
};

}  // namespace velmoran::ui::text
