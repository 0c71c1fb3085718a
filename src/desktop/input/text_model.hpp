#pragma once

// TextModel: what an input edits, without a window. The text (UTF-8,
// shared so history and layout share it), the selection and composition in
// byte offsets on character boundaries, the edit history and the changes
// since the layout last stored. The input entity (text_input.hpp) owns one
// and tells the window and the input method what changed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "desktop/input/text_edit.hpp"

namespace velmoran::desktop::input {

enum class Motion : std::uint32_t {
  Left = 0, Right = 1, Vertical = 2, WordLeft = 3, WordRight = 4, LineStart = 5, LineEnd = 6, TextStart = 7,
  TextEnd = 8,
};

class TextModel {
 public:
  using Instant = time::Clock::Instant;

  explicit TextModel(bool single_line, bool masked = false) : single_line_(single_line), masked_(masked) {}

  // ---- reading ----
  [[nodiscard]] const std::string& text() const { return *text_; }
  [[nodiscard]] SharedText shared_text() const { return text_; }
  // Counts every change to the shown text; a layout carries the one it shows.
  [[nodiscard]] std::uint64_t revision() const { return revision_; }
  // What changed since the layout of `revision` was stored; none when that
  // is not the layout last stored.
  [[nodiscard]] std::optional<TextChange> change_since(std::uint64_t revision) const;
  [[nodiscard]] ByteRange selected_range() const { return selection_; }
  [[nodiscard]] bool selection_reversed() const { return reversed_; }
  [[nodiscard]] std::optional<ByteRange> marked_range() const { return marked_; }
  [[nodiscard]] bool single_line() const { return single_line_; }
  [[nodiscard]] bool masked() const { return masked_; }
  [[nodiscard]] const std::vector<EditSnapshot>& undo_stack() const { return undo_; }
  [[nodiscard]] const std::vector<EditSnapshot>& redo_stack() const { return redo_; }
  // The caret: the selection's start when reversed, else its end.
  [[nodiscard]] std::size_t head() const { return reversed_ ? selection_.start : selection_.end; }
  [[nodiscard]] std::size_t anchor() const { return reversed_ ? selection_.end : selection_.start; }
  [[nodiscard]] InputState input_state() const { return {*text_, selection_, reversed_}; }

  // ---- positions ----
  [[nodiscard]] std::size_t previous_boundary(std::size_t offset) const;
  [[nodiscard]] std::size_t next_boundary(std::size_t offset) const;
  [[nodiscard]] std::size_t offset_to_utf16(std::size_t offset) const;
  [[nodiscard]] ByteRange range_from_utf16(std::size_t start16, std::size_t end16) const;
  // The shown text: bullets for a masked one.
  [[nodiscard]] std::string display_text() const;
  [[nodiscard]] std::size_t display_offset(std::size_t offset) const;
  [[nodiscard]] std::size_t text_offset_for_display(std::size_t display_offset) const;
  // A range's text as the input method and assistive technology get it:
  // bullets, never a secret.
  [[nodiscard]] std::string text_for_range(ByteRange range) const;
  // Where a motion takes the head; a vertical one needs the layout and stays.
  [[nodiscard]] std::size_t motion_target(Motion motion, bool extend) const;

  // ---- editing; `now` groups the history ----
  // Replaces `range` (none: the marked text, else the selection) as typing
  // does, lines joined in a single-line model; the caret after it.
  void replace(std::optional<ByteRange> range, std::string_view text, Instant now);
  // Replaces `range` likewise and marks what went in; `selected16` is the
  // selection in UTF-16 units of the inserted text, the caret after it when none.
  void compose(std::optional<ByteRange> range, std::string_view text,
               std::optional<std::pair<std::size_t, std::size_t>> selected16, Instant now);
  void unmark() { marked_.reset(); }
  // Deletes the selection, else [p, head] (or [head, p]); false when there is nothing to delete.
  bool erase_to(std::size_t p, Instant now);
  // The whole text as one step of the history, the caret at its end.
  void set_text(std::string text, Instant now);
  // A text set aside put back, its history cleared; a selection off the
  // text's boundaries goes to the end.
  void restore(InputState state);
  // Deletes every occurrence of needle, the caret staying by the same text.
  void remove_occurrences(std::string_view needle, Instant now);
  // "keep\n\n" + inserted, the caret `caret_in_inserted` bytes into the inserted text.
  void append_answer(std::string_view inserted, std::size_t caret_in_inserted, Instant now);
  // Whether there was a step to take.
  bool undo();
  bool redo();
  // Masking keeps no history: it is dropped both ways.
  void set_masked(bool on);

  // ---- the selection; each ends the history's group ----
  void select(ByteRange range, bool reversed = false);
  // Moves the head, the anchor staying when extending.
  void move_head(std::size_t target, bool extend);
  // From the unit a press picked out (a character, a word, all) to i.
  void select_from(ByteRange unit, std::size_t i);

  // The layout of `revision` was stored: changes count from it when it is the text's own.
  void mark_laid(std::optional<std::uint64_t> revision);

 private:
  // Replaces the whole text, noting the change.
  void reset_text(std::string text);
  // Replaces r in place (copying only while a frame still holds the text).
  void splice(ByteRange r, std::string_view inserted);
  void note_change(TextChange change);
  // Keeps what undoes replacing r with `inserted` bytes, joined to the
  // group before when it continues it.
  void push_undo(EditKind kind, Instant now, ByteRange r, std::size_t inserted);
  // Takes the newest step of `from` back, keeping what undoes it in `to`.
  bool take_step(std::vector<EditSnapshot>& from, std::vector<EditSnapshot>& to);
  // The range an edit replaces, never reversed.
  [[nodiscard]] ByteRange resolve(std::optional<ByteRange> range) const;
  // A newline-free form for a single-line model.
  [[nodiscard]] std::string fit_lines(std::string_view text) const;

  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
  std::uint64_t revision_ = 0;
  std::optional<std::uint64_t> laid_revision_;  // of the layout stored last
  TextChange pending_;                          // since then
  ByteRange selection_;
  bool reversed_ = false;
  std::optional<ByteRange> marked_;
  bool single_line_ = false;
  bool masked_ = false;
  std::vector<EditSnapshot> undo_, redo_;
  std::optional<std::pair<EditKind, Instant>> last_edit_;
};

}  // namespace velmoran::desktop::input
