#pragma once

// The editing model's values and the pure text functions the field edits
// with: byte ranges, changes and undo steps, word motion, image chips.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::desktop::input {

enum class EditKind : std::uint8_t { Typed = 0, Space = 1, Deleted = 2, Replaced = 3 };

struct ByteRange {
  std::size_t start = 0, end = 0;
  [[nodiscard]] bool empty() const { return start == end; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using SharedText = std::shared_ptr<const std::string>;

// What takes an edit back (or forward again): `range` of the text as it is
// then becomes `text`, and the selection is put back. Edits keep what they
// replaced rather than whole texts, so a keystroke costs what it touches.
struct EditSnapshot {
  ByteRange range;
  std::string text;
  ByteRange selection;
  bool reversed = false;
};

// [start, old_end) of a text became [start, new_end); start == old_end ==
// new_end is no change.
struct TextChange {
  std::size_t start = 0, old_end = 0, new_end = 0;
  [[nodiscard]] bool none() const { return start == old_end && start == new_end; }
  friend bool operator==(const TextChange&, const TextChange&) = default;
};
// `first` then `then` as one change.
TextChange compose_changes(TextChange first, TextChange then);

// An input's text set aside and put back later.
struct InputState {
  std::string text;
  ByteRange selection;
  bool reversed = false;
  friend bool operator==(const InputState&, const InputState&) = default;
};

inline constexpr std::size_t kUndoLimit = 200;
inline constexpr std::string_view kBullet = "\u2022";

std::size_t previous_word_start(std::string_view text, std::size_t offset);
std::size_t next_word_end(std::string_view text, std::size_t offset);
// The word segment (UAX #29) that holds i.
ByteRange word_range_at(std::string_view text, std::size_t i);
std::vector<ByteRange> find_image_chips(std::string_view text);
std::optional<std::uint32_t> parse_image_chip(std::string_view text, ByteRange range);
std::vector<std::uint32_t> image_chip_numbers(std::string_view text);
// The chip that names image `number` in a text.
std::string image_chip(std::uint32_t number);
// How an edit's insertion is grouped in the history.
EditKind classify_edit(ByteRange range, std::string_view new_text);
// Every "\r\n", "\r" and "\n" as one space.
std::string join_lines(std::string_view text);

}  // namespace velmoran::desktop::input
