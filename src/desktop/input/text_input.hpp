#pragma once

// TextInput: the desktop's one editable text field, an entity. Its model
// (text_model.hpp) holds the text, the selection, the composition and the
// history; its geometry (input_layout.hpp) what the last paint laid out.
// The entity routes keys, the pointer, the clipboard and the input method
// to them, tells the window what changed, and draws as an element that
// lays the text out, paints it and answers the input method in UTF-16
// offsets. Owners create it with `TextInput::make` and subscribe to its events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/input/input_layout.hpp"
#include "desktop/input/text_model.hpp"
#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/focus.hpp"
#include "ui/geometry.hpp"
#include "ui/platform.hpp"

namespace velmoran::ui {
class Window;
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

// What the deletion keys delete back or forward to, when nothing is selected.
enum class Erase : std::uint8_t { Character = 0, CharacterForward = 1, Word = 2, WordForward = 3 };

class TextInput {
 public:
  TextInput(std::string placeholder, bool single_line, ui::FocusHandle focus, bool masked = false);
  // An empty input with its own focus handle.
  static TextInput make(std::string placeholder, bool single_line, ui::Context<TextInput>& cx);
  // A single-line masked input for secrets.
  static TextInput new_secret_input(std::string placeholder, ui::Context<TextInput>& cx);

  ui::AnyElement render(ui::Window& window, ui::Context<TextInput>& cx);

  // ---- reading ----
  [[nodiscard]] const TextModel& model() const { return model_; }
  [[nodiscard]] const InputGeometry& geometry() const { return geometry_; }
  [[nodiscard]] const std::string& text() const { return model_.text(); }
  [[nodiscard]] InputState input_state() const { return model_.input_state(); }
  [[nodiscard]] const std::string& placeholder() const { return placeholder_; }
  [[nodiscard]] const ui::FocusHandle& focus_handle() const { return focus_; }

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

  // ---- actions (what the bindings dispatch) ----
  void erase(Erase to, ui::Window& window, ui::Context<TextInput>& cx);
  void move(const Move& move, ui::Window& window, ui::Context<TextInput>& cx);
  void select_all(ui::Window& window, ui::Context<TextInput>& cx);
  // Whether it handled the copy (false: pass it on).
  bool copy(ui::Context<TextInput>& cx);
  void cut(ui::Window& window, ui::Context<TextInput>& cx);
  void paste(ui::Window& window, ui::Context<TextInput>& cx);
  void undo(ui::Window& window, ui::Context<TextInput>& cx);
  void redo(ui::Window& window, ui::Context<TextInput>& cx);
  void newline(ui::Window& window, ui::Context<TextInput>& cx);

  // ---- the pointer ----
  // A press of the left button at a window point (shift extends).
  void mouse_down(const ui::MouseDown& event, ui::Window& window, ui::Context<TextInput>& cx);
  void drag_to(ui::Point point, ui::Window& window, ui::Context<TextInput>& cx);
  void end_drag() { drag_.reset(); }
  [[nodiscard]] bool drag_in_progress() const { return drag_.has_value(); }
  void scroll_wheel(const ui::ScrollWheel& event, ui::Context<TextInput>& cx);

  // ---- what the element hands back from a frame ----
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
                             ui::Context<TextInput>& cx);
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
  // After the model's text changed: the caret is revealed, the input method
  // told, Edited emitted when `edited`, and the input redrawn.
  void text_changed(bool edited, ui::Window* window, ui::Context<TextInput>& cx);
  // After the model's selection alone changed.
  void caret_changed(ui::Window* window, ui::Context<TextInput>& cx);
  void tell_input_method(bool text_changed, ui::Window* window) const;

  TextModel model_;
  InputGeometry geometry_;
  std::string placeholder_;
  ui::FocusHandle focus_;
  std::optional<ByteRange> drag_;  // the anchor range of a drag in progress
};

}  // namespace velmoran::desktop::input
