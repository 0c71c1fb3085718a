#pragma once

// The glyphs of a PaintGlyphs command, as the text system places them.

#include <vector>

#include "ui/text/paint.hpp"

namespace velmoran::ui {

struct GlyphRuns {
  std::vector<text::PaintedRun> runs;
};

}  // namespace velmoran::ui
