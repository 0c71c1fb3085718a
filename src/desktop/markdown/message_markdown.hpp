#pragma once

// Message text drawn as markdown: CommonMark with tables, strikethrough and
// task lists, walked once (twice with a visual callback, to know whether
// the last fenced block is still open) into a column of block elements.
// Inline text is one selectable text per paragraph with its styled, code
// and link ranges; images and visuals come from the caller's callbacks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/input/select.hpp"
#include "ui/element.hpp"
#include "ui/markdown/events.hpp"
#include "ui/styled_text.hpp"
#include "ui/text/text_system.hpp"

namespace velmoran::desktop::markdown {

// A word that links wherever it stands in plain text.
struct TermLink {
  std::string term;
  std::string target;
};

// A message's image chips as links to its images: the i-th number's chip
// to the i-th blob, as far as the shorter list goes.
std::vector<TermLink> image_term_links(std::span<const std::uint32_t> numbers, std::span<const std::string> blob_ids);

using ImageFn = std::function<ui::AnyElement(const std::string& blob_id)>;
// Called with the trimmed source of a block fenced as "visual".
using VisualFn = std::function<std::optional<ui::AnyElement>(const std::string& source)>;
using CopyButtonFn = std::function<ui::AnyElement(const std::string& id, const std::string& code)>;

// How wide a table cell's text is in the style the message is drawn in: on
// one line per line of it, and at its narrowest (its longest word), in px.
struct TextWidths {
  float widest = 0, narrowest = 0;
};
using MeasureFn = std::function<TextWidths(std::string_view text, bool bold)>;
// Measures with the text system in `family` at `size` px, keeping the
// widths of the texts it was asked for lately.
MeasureFn text_measure(ui::text::TextSystem& system, std::string family, float size);

// Where a text drawn again unchanged laid out its top-level blocks last
// frame, and what showed of it: paragraphs and headings well out of sight
// stand in as their height, so a frame costs what shows of a MiB of reply,
// not all of it. Cleared when the text or the width changes.
struct BlockPlaces {
  struct Block {
    float top = 0, height = 0;   // in the column, px
    std::uint32_t ordinals = 0;  // selectable texts it holds
    bool heading = false;
    bool skippable = false;  // a paragraph or heading with no pictures
  };
  std::vector<Block> blocks;   // as last laid out
  std::vector<Block> drawing;  // as the frame being drawn makes them
  float width = -1;            // of the column they were laid out in
  float was = -1;              // its width before the last change of it
  bool off = false;            // its width follows its blocks: all are drawn
  // What the next frame draws in full, and what this one drew, in the column's px.
  float next_top = 0, next_bottom = -1;
  float drawn_top = 0, drawn_bottom = -1;
  std::size_t skipped = 0;  // blocks the frame being drawn left out
  ui::Bounds column;
};

struct MarkdownOptions {
  std::string code_font;
  const ImageFn* image = nullptr;
  const VisualFn* visual = nullptr;
  const CopyButtonFn* copy_button = nullptr;
  // Without it a table's columns share its width evenly.
  const MeasureFn* measure = nullptr;
  std::span<const TermLink> terms;
  // Set for a text drawn every frame unchanged; when the text is drawn
  // outside a frame (to copy what is selected) every block is drawn.
  BlockPlaces* places = nullptr;
};

// Blocks nested deeper than this are shown as the plain text of one
// paragraph: the walk recurses once per level.
inline constexpr std::size_t kMaxBlockDepth = 64;

ui::AnyElement render_message_markdown(std::string_view text, input::SelectContext& selection,
                                       const MarkdownOptions& options);
// The same from a text parsed once, for a text drawn every frame unchanged.
ui::AnyElement render_message_markdown(const ui::markdown::ParsedText& parsed, input::SelectContext& selection,
                                       const MarkdownOptions& options);

// The id of a code block's copy button: "code-copy/" and its selection key,
// the document written as "Thread", "Log" or "Changelog".
std::string code_copy_id(const input::SelectKey& key);

// The inline content of one paragraph, as the run builder left it.
struct InlineRuns {
  std::string text;
  std::vector<ui::TextHighlight> runs;
  std::vector<input::TextLink> links;
  std::vector<std::string> blob_ids;
};
// The inline runs of a text of one paragraph, for tests and the bench.
InlineRuns inline_runs(std::string_view paragraph, const MarkdownOptions& options);

}  // namespace velmoran::desktop::markdown
