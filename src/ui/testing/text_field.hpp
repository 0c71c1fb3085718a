#pragma once

// A small editable text for tests of the input machinery: it takes the
// focus, carries the key context "Field", handles field::SelectAll, answers
// the input method in UTF-16 offsets from the lines it last painted, and
// takes typed text through it. Not an editor: no motion, history or
// clipboard.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/focus.hpp"
#include "ui/platform.hpp"

namespace velmoran::ui {

class Window;

namespace text {
class WrappedLine;
}

namespace testing {

struct SelectAll {
  static constexpr std::string_view kName = "field::SelectAll";
};

class TextField {
 public:
  explicit TextField(FocusHandle focus) : focus_(focus) {}

  AnyElement render(Window& window, Context<TextField>& cx);

  [[nodiscard]] const FocusHandle& focus_handle() const { return focus_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // Byte offsets.
  [[nodiscard]] std::pair<std::size_t, std::size_t> selection() const { return selection_; }
  [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> marked() const { return marked_; }
  // The lines as last painted, with the top-left corner they were painted at.
  [[nodiscard]] const std::vector<std::shared_ptr<const text::WrappedLine>>& lines() const { return lines_; }
  [[nodiscard]] Point origin() const { return bounds_.origin; }
  [[nodiscard]] float line_height() const { return line_height_; }
  // Called after every change of text or selection.
  void on_change(std::function<void(const TextField&)> f) { on_change_ = std::move(f); }

  // The input method's side.
  std::optional<Utf16Selection> selected_text_range(Window&, Context<TextField>&);
  std::optional<Utf16Range> marked_text_range(Window&, Context<TextField>&);
  std::optional<std::string> text_for_range(Utf16Range range, std::optional<Utf16Range>& adjusted, Window&,
                                            Context<TextField>&);
  void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text, Window& window,
                             Context<TextField>& cx);
  void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                      std::optional<Utf16Range> selected, Window& window, Context<TextField>& cx);
  void unmark_text(Window& window, Context<TextField>& cx);
  void select_range(Utf16Range range, Window& window, Context<TextField>& cx);
  std::optional<Bounds> bounds_for_range(Utf16Range range, Bounds element, Window&, Context<TextField>&);
  std::optional<std::size_t> character_index_for_point(Point point, Window&, Context<TextField>&);

 private:
  // The bytes a UTF-16 range names; else the marked text, else the selection.
  [[nodiscard]] std::pair<std::size_t, std::size_t> resolve(std::optional<Utf16Range> range) const;
  void replace(std::pair<std::size_t, std::size_t> bytes, std::string_view with);
  void changed(bool text_changed, Window& window, Context<TextField>& cx);
  // Where a byte offset's caret sits, from the painted lines' top-left.
  [[nodiscard]] std::optional<Point> position_for(std::size_t offset) const;

  FocusHandle focus_;
  std::string text_;
  std::pair<std::size_t, std::size_t> selection_{0, 0};
  std::optional<std::pair<std::size_t, std::size_t>> marked_;
  std::vector<std::shared_ptr<const text::WrappedLine>> lines_;
  std::string painted_;  // the text the lines were laid out from
  Bounds bounds_;
  float line_height_ = 0;
  std::function<void(const TextField&)> on_change_;
};

}  // namespace testing
}  // namespace velmoran::ui
