#pragma once

// Shaped and wrapped lines kept from frame to frame: a line asked for in
// this frame or the one before comes back without shaping, and a wrap
// width asked for then without wrapping; finish_frame drops what neither
// frame asked for. One per window, used on its thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ui/text/style.hpp"
#include "ui/text/text_system.hpp"
#include "ui/text/wrapped_line.hpp"

namespace velmoran::ui::text {

class LineLayoutCache {
 public:
  explicit LineLayoutCache(TextSystem& system);
  ~LineLayoutCache();
  LineLayoutCache(const LineLayoutCache&) = delete;
  LineLayoutCache& operator=(const LineLayoutCache&) = delete;

  std::shared_ptr<const ShapedLine> shape_line(std::string_view text, std::span<const TextRun> runs);
  std::shared_ptr<const WrappedLine> wrap_line(std::string_view text, std::span<const TextRun> runs,
                                               std::optional<float> wrap_width);
  // A text of several lines, split at line feeds (which no line holds),
  // each wrapped; the runs cover the whole text. An empty text is one
  // empty line.
  std::vector<std::shared_ptr<const WrappedLine>> wrap_text(std::string_view text, std::span<const TextRun> runs,
                                                            std::optional<float> wrap_width);
  // The narrowest such a text wraps to without breaking inside a word
  // (min_content_width of its widest line), kept with its lines.
  float min_content_width(std::string_view text, std::span<const TextRun> runs);

  // Ends a frame: lines neither this frame nor the one before asked for
  // are dropped.
  void finish_frame();
  // Shaped and wrapped lines held.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::ui::text
