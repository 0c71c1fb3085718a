#pragma once

// TextInput: the desktop's one editable text field. The entity holds the
// text (UTF-8, shared so history and layout share it), the selection and
// composition in byte offsets on character boundaries, and the edit
// history; its element lays the text out, paints it and answers the input
// method in UTF-16 offsets. Owners create it with `TextInput::make` and
// subscribe to its events. The values it edits with are in text_edit.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/input/text_edit.hpp"
#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/focus.hpp"
#include "ui/geometry.hpp"
#include "ui/platform.hpp"
#include "ui/text/style.hpp"

namespace velmoran::ui {
class Window;
namespace text {
class LineLayoutCache;
class WrappedLine;
}
}  // namespace velmoran::ui

namespace velmoran::desktop::input {

// ---- actions ----
struct Backspace { static constexpr std::string_view kName = "input::Backspace"; };
struct Delete { static constexpr std::string_view kName = "input::Delete"; };
struct BackspaceWord { static constexpr std::string_view kName = "input::BackspaceWord"; };
struct DeleteWord { static constexpr std::string_view kName = "input::DeleteWord"; };
struct SelectAll { static constexpr std::string_view kName = "input::SelectAll"; };
struct Copy { static constexpr std::string_view kName = "input::Copy"; };
struct Cut { static constexpr std::string_view kName = "input::Cut"; };
struct Paste { static constexpr std::string_view kName = "input::Paste"; };
struct Undo { static constexpr std::string_view kName = "input::Undo"; };
struct Redo { static constexpr std::string_view kName = "input::Redo"; };
struct Newline { static constexpr std::string_view kName = "input::Newline"; };
struct Submit { static constexpr std::string_view kName = "input::Submit"; };
struct SubmitQueued { static constexpr std::string_view kName = "input::SubmitQueued"; };

enum class Motion : std::uint32_t {
  Left = 0, Right = 1, Vertical = 2, WordLeft = 3, WordRight = 4, LineStart = 5, LineEnd = 6, TextStart = 7,
  TextEnd = 8,
};
struct Move {
  static constexpr std::string_view kName = "input::Move";
  Motion motion = Motion::Left;
  std::int32_t step = 0;  // vertical motion only
  bool extend = false;
  friend bool operator==(const Move& a, const Move& b) {
    return a.motion == b.motion && a.extend == b.extend && (a.motion != Motion::Vertical || a.step == b.step);
  }
};

// ---- events to the owner ----
struct Edited {};
enum class SubmitKind : std::uint8_t { Enter = 0, SubmitQueued = 1, Submit = 2 };
struct SubmitEvent {
  SubmitKind kind;
};
struct VerticalStep {
  std::int32_t step;
};
struct PastedImage {
  ui::ClipboardImage image;
};

// The lines as last painted: one wrapped line per hard line of the shown
// text, held in blocks that successive layouts share, so an edit rebuilds
// the block it touches and the rest is taken over as it is.
struct InputLayout {
  using LinePtr = std::shared_ptr<const ui::text::WrappedLine>;
  struct Block {
    std::vector<LinePtr> lines;
    std::size_t bytes = 0;  // its lines' text, each with one line feed after it
    float height = 0, width = 0;
  };
  // A line with where it sits.
  struct Placed {
    const ui::text::WrappedLine* line = nullptr;
    std::size_t index = 0, start = 0;
    float top = 0;
  };
  std::vector<std::shared_ptr<const Block>> blocks;
  // Per block: its first line's index, its first byte and its top.
  std::vector<std::size_t> block_line, block_start;
  std::vector<float> block_top;
  std::size_t line_count = 0;
  std::size_t shown_size = 0;
  float line_height = 0;
  float content_width = 0;
  float height = 0;
  // What it was laid out with: the wrap width, the plain and the image-chip
  // styles (their lengths left at 0), and the input's text revision when it
  // shows the input's own text.
  std::optional<float> wrap;
  std::optional<ui::text::TextRun> style, chip_style;
  std::optional<std::uint64_t> revision;

  [[nodiscard]] float content_height() const { return height; }
  [[nodiscard]] std::size_t size() const { return line_count; }
  [[nodiscard]] Placed line(std::size_t index) const;
  // The line whose text or line end holds the offset; none past the end.
  [[nodiscard]] std::optional<Placed> line_holding(std::size_t offset) const;
  // The first line whose bottom is below y; none when y is past them all.
  [[nodiscard]] std::optional<Placed> line_below(float y) const;
  // The line after p; none after the last.
  [[nodiscard]] std::optional<Placed> next(const Placed& p) const;
  // Lines [from, to) as a list.
  [[nodiscard]] std::vector<LinePtr> lines_between(std::size_t from, std::size_t to) const;
  [[nodiscard]] std::vector<LinePtr> all_lines() const { return lines_between(0, line_count); }
};

class TextInput {
 public:
  TextInput(std::string placeholder, bool single_line, ui::FocusHandle focus);
  // An empty input with its own focus handle.
  static TextInput make(std::string placeholder, bool single_line, ui::Context<TextInput>& cx);
  // A single-line masked input for secrets.
  static TextInput make_secret(std::string placeholder, ui::Context<TextInput>& cx);

  ui::AnyElement render(ui::Window& window, ui::Context<TextInput>& cx);

  // ---- reading ----
  [[nodiscard]] const std::string& text() const { return *text_; }
  [[nodiscard]] SharedText shared_text() const { return text_; }
  // Counts every change to the shown text; a layout carries the one it shows.
  [[nodiscard]] std::uint64_t revision() const { return revision_; }
  // What changed since the layout of `revision` was stored; none when that
  // is not the layout last stored.
  [[nodiscard]] std::optional<TextChange> change_since(std::uint64_t revision) const;
  [[nodiscard]] const std::string& placeholder() const { return placeholder_; }
  [[nodiscard]] ByteRange selected_range() const { return selection_; }
  [[nodiscard]] bool selection_reversed() const { return reversed_; }
  [[nodiscard]] std::optional<ByteRange> marked_range() const { return marked_; }
  [[nodiscard]] bool single_line() const { return single_line_; }
  [[nodiscard]] bool masked() const { return masked_; }
  [[nodiscard]] const std::vector<EditSnapshot>& undo_stack() const { return undo_; }
  [[nodiscard]] const std::vector<EditSnapshot>& redo_stack() const { return redo_; }
  [[nodiscard]] const ui::FocusHandle& focus_handle() const { return focus_; }
  [[nodiscard]] const std::shared_ptr<const InputLayout>& last_layout() const { return last_layout_; }
  [[nodiscard]] std::optional<ui::Bounds> last_bounds() const { return last_bounds_; }
  [[nodiscard]] ui::Point scroll_offset() const { return scroll_; }
  [[nodiscard]] bool drag_in_progress() const { return drag_.has_value(); }
  // The caret: the selection's start when reversed, else its end.
  [[nodiscard]] std::size_t head() const { return reversed_ ? selection_.start : selection_.end; }
  [[nodiscard]] std::size_t anchor() const { return reversed_ ? selection_.end : selection_.start; }
  [[nodiscard]] InputState input_state() const { return {*text_, selection_, reversed_}; }

  // ---- settings ----
  void set_masked(bool on, ui::Context<TextInput>& cx);
  void set_placeholder(std::string text, ui::Context<TextInput>& cx);

  // ---- whole text; `window` is told when the input has its focus ----
  // No Edited event: owners call these when they set the text themselves.
  void set_input_text(std::string text, ui::Window* window, ui::Context<TextInput>& cx);
  void set_text_if_different(std::string text, ui::Window* window, ui::Context<TextInput>& cx);
  std::string take_text(ui::Window* window, ui::Context<TextInput>& cx);
  void restore_input_state(InputState state, ui::Window* window, ui::Context<TextInput>& cx);
  // Deletes every occurrence of needle, the caret staying by the same text.
  void remove_text_occurrences(std::string_view needle, ui::Window* window, ui::Context<TextInput>& cx);
  // "keep\n\n" + inserted, the caret `caret_in_inserted` bytes into the inserted text.
  void append_answer(std::string_view inserted, std::size_t caret_in_inserted, ui::Window* window,
                     ui::Context<TextInput>& cx);
  // Replaces the selection (or marked text) as typing does; emits Edited.
  void insert(std::string_view text, ui::Window* window, ui::Context<TextInput>& cx);

  // ---- editing primitives ----
  void replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view new_text, ui::Window* window,
                             ui::Context<TextInput>& cx);

  // ---- positions ----
  [[nodiscard]] std::size_t previous_boundary(std::size_t offset) const;
  [[nodiscard]] std::size_t next_boundary(std::size_t offset) const;
  [[nodiscard]] std::size_t offset_to_utf16(std::size_t offset) const;
  [[nodiscard]] ByteRange range_from_utf16(std::size_t start16, std::size_t end16) const;
  [[nodiscard]] std::string display_text() const;
  [[nodiscard]] std::size_t display_offset(std::size_t offset) const;
  [[nodiscard]] std::size_t text_offset_for_display(std::size_t display_offset) const;

  // ---- actions (what the bindings dispatch) ----
  void backspace(ui::Window& window, ui::Context<TextInput>& cx);
  void delete_forward(ui::Window& window, ui::Context<TextInput>& cx);
  void backspace_word(ui::Window& window, ui::Context<TextInput>& cx);
  void delete_word(ui::Window& window, ui::Context<TextInput>& cx);
  void move(const Move& move, ui::Window& window, ui::Context<TextInput>& cx);
  void select_all(ui::Window& window, ui::Context<TextInput>& cx);
  // Whether it handled the copy (false: pass it on).
  bool copy(ui::Context<TextInput>& cx);
  void cut(ui::Window& window, ui::Context<TextInput>& cx);
  void paste(ui::Window& window, ui::Context<TextInput>& cx);
  void undo(ui::Window& window, ui::Context<TextInput>& cx);
  void redo(ui::Window& window, ui::Context<TextInput>& cx);
  void newline(ui::Window& window, ui::Context<TextInput>& cx);

  // ---- geometry, from the layout last painted ----
  [[nodiscard]] std::size_t index_for_point(ui::Point point) const;
  [[nodiscard]] std::optional<std::size_t> vertical_offset(std::int32_t step) const;
  [[nodiscard]] std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range range, ui::Point origin) const;
  // A press of the left button at a window point (shift extends).
  void mouse_down(const ui::MouseDown& event, ui::Window& window, ui::Context<TextInput>& cx);
  void drag_to(ui::Point point, ui::Window& window, ui::Context<TextInput>& cx);
  void end_drag() { drag_.reset(); }
  void scroll_wheel(const ui::ScrollWheel& event, ui::Context<TextInput>& cx);
  // The keep-the-caret-visible step of a layout; the scroll offset after it.
  ui::Point reveal_caret(const InputLayout& layout, ui::Size visible);
  // Stores what paint drew, for the geometry queries of the next frames.
  void store_layout(InputLayout layout, ui::Bounds bounds);

  // ---- the input method's side ----
  std::optional<ui::Utf16Selection> selected_text_range(ui::Window&, ui::Context<TextInput>&);
  std::optional<ui::Utf16Range> marked_text_range(ui::Window&, ui::Context<TextInput>&);
  std::optional<std::string> text_for_range(ui::Utf16Range range, std::optional<ui::Utf16Range>& adjusted, ui::Window&,
                                            ui::Context<TextInput>&);
  void replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text, ui::Window& window,
                             ui::Context<TextInput>& cx) {
    replace_text_in_range(range, text, &window, cx);
  }
  void replace_and_mark_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text,
                                      std::optional<ui::Utf16Range> selected, ui::Window& window,
                                      ui::Context<TextInput>& cx);
  void unmark_text(ui::Window& window, ui::Context<TextInput>& cx);
  std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range range, ui::Bounds element, ui::Window&,
                                             ui::Context<TextInput>&);
  std::optional<std::size_t> character_index_for_point(ui::Point point, ui::Window&, ui::Context<TextInput>&);
  void select_range(ui::Utf16Range range, ui::Window& window, ui::Context<TextInput>& cx);
  [[nodiscard]] ui::InputHints input_hints() const;

 private:
  [[nodiscard]] ByteRange resolve(std::optional<ui::Utf16Range> range) const;
  void set_text(std::string text);
  // Replaces r in place (copying only while a frame still holds the text).
  void splice(ByteRange r, std::string_view inserted);
  void note_change(TextChange change);
  // Keeps what undoes replacing r with `inserted` bytes, joined to the
  // group before when it continues it.
  void push_undo(EditKind kind, ui::TimePoint now, ByteRange r, std::size_t inserted);
  // Selection of [p, head] (or [head, p]) then a deletion; nothing when p is the head.
  void delete_to(std::size_t p, ui::Window& window, ui::Context<TextInput>& cx);
  void restore(EditSnapshot snapshot, std::vector<EditSnapshot>& push_to, ui::Window& window,
               ui::Context<TextInput>& cx);
  void caret_changed(ui::Window* window, ui::Context<TextInput>& cx);
  void tell_input_method(bool text_changed, ui::Window* window) const;
  [[nodiscard]] std::size_t display_index_at(const InputLayout& layout, ui::Point local) const;
  [[nodiscard]] bool layout_valid() const;
  // A newline-free form for a single-line input.
  [[nodiscard]] std::string fit_lines(std::string_view text) const;

  std::shared_ptr<std::string> text_;
  std::uint64_t revision_ = 0;
  std::optional<std::uint64_t> laid_revision_;  // of the layout stored last
  TextChange pending_;                          // since then
  std::string placeholder_;
  ByteRange selection_;
  bool reversed_ = false;
  std::optional<ByteRange> marked_;
  bool single_line_ = false;
  bool masked_ = false;
  std::vector<EditSnapshot> undo_, redo_;
  std::optional<std::pair<EditKind, ui::TimePoint>> last_edit_;
  ui::FocusHandle focus_;
  std::optional<ByteRange> drag_;  // the anchor range of a drag in progress
  std::shared_ptr<const InputLayout> last_layout_;
  std::optional<ui::Bounds> last_bounds_;
  ui::Point scroll_;  // x horizontal, y vertical
  bool cursor_moved_ = false;
};

// ---- laying out ----
// Lays out a text of one style, image chips in `chip` when given. With the
// change since `previous` (laid out with the same styles and width), the
// lines wholly before or after it are taken over and the others shaped and
// wrapped again.
InputLayout lay_out_lines(const std::string& text, const ui::text::TextRun& style, const ui::text::TextRun* chip,
                          float line_height, std::optional<float> wrap, const InputLayout* previous,
                          std::optional<TextChange> change, ui::text::LineLayoutCache& cache);
// The caret's top-left for an offset of the shown text, from the laid-out
// text's top-left; the last row's start when no line holds it.
ui::Point caret_point(const InputLayout& layout, std::size_t offset);

}  // namespace velmoran::desktop::input
