#pragma once

// Keyboard delivery to one exact window in the foreground: a key with
// modifiers, or a run of text, sent only while the target (or a window it
// owns) is confirmed in front and has processed its activation, then proven
// read by the target's client. A delivery that cannot be confirmed is
// reported, never retried; the window that was in front before is brought
// back unless input may still be in flight.
//
// The click and keyboard tools run these on a blocking worker thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/desktop/port.hpp"
#include "driver/desktop/services.hpp"

namespace quv::desktop {

// ---- key names ----

// A key as the layouts know it: its X11 keysym and its Windows virtual key
// (0 when it has none).
struct Key {
  std::uint32_t keysym = 0;
  std::uint16_t virtual_key = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

// The key a name stands for: a single character (a letter or digit by its
// key, anything else as the character), or a name of the table ("enter",
// "pgdn", "f5", ...), without regard to case. Errors: "Empty key name",
// "Unknown key: <name>" (a longer name is never taken by its first letter).
Result<Key> resolve_key_name(std::string_view name);
// The modifier a name stands for ("ctrl", "shift", "alt", "win", and their
// other names), or none.
std::optional<Key> modifier_virtual_key(std::string_view name);
// The keysym of a Unicode character.
std::uint32_t character_keysym(char32_t c);

// ---- text ----

// One unit of text: a UTF-16 code unit, or an Enter or a Tab.
struct TextUnit {
  enum class Kind : std::uint8_t { character, enter, tab };
  Kind kind = Kind::character;
  char16_t unit = 0;
  friend bool operator==(const TextUnit&, const TextUnit&) = default;
};

// Tabs are Tab units; a carriage return, a line feed, and the two together
// are one Enter each; everything else is its UTF-16 code units.
std::vector<TextUnit> text_to_units(std::string_view utf8);

// A chunk: units [start, end).
struct UnitRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const UnitRange&, const UnitRange&) = default;
};
// At most 16 units a chunk; an Enter or a Tab is a chunk of its own; a
// high surrogate stays with the unit after it.
std::vector<UnitRange> chunk_text_units(const std::vector<TextUnit>& units);
// The key events of the units (a surrogate pair is one character).
std::vector<InputEvent> text_unit_inputs(const std::vector<TextUnit>& units, UnitRange range);

// ---- delivery ----

// How far a foreground delivery got: nothing sent, all of it proven read,
// sent where reading cannot be proven, inserted and not all proven read,
// or another window took the front while units were still to be sent.
enum class DeliveryTurn : std::uint8_t { none_sent, all_read, sent_unverified, inserted_unread, foreground_taken };

// A failed delivery: its error and, when input may still be in flight or
// another window took the front, the turn that left the foreground where it
// is (ForegroundNotRestored: inserted_unread or foreground_taken). The tools
// look for it.
struct DeliveryFailure {
  Error error;
  std::optional<DeliveryTurn> not_restored;
  // The focus target's application did not answer its accessibility calls
  // in time (stopped or busy), so nothing was sent.
  bool unanswered = false;
  // The error's text, followed by why the focus was not given back.
  [[nodiscard]] std::string message() const;
};
using DeliveryResult = std::expected<void, DeliveryFailure>;

// The element that must hold the keyboard focus before anything is sent:
// none when the snapshot admitted no element, its index as the caller shows
// it, and the screen point clicked when the accessibility layer does not
// confirm the focus. A row of the legacy (MSAA) walk can neither take a
// focus request nor report the focus, so it is never confirmed.
struct FocusTarget {
  ElementRef element;
  std::uint64_t index = 0;
  std::optional<Point> click;
  bool is_msaa = false;
};

// Makes the element the keyboard focus of `target` (already in front): the
// accessibility layer's focus request, confirmed within 350 ms; else a left
// click at the point, confirmed within 500 ms. Anything unconfirmed is
// refused before a key is sent; a request whose application did not answer
// is refused at once, unanswered, with no click.
DeliveryResult ensure_element_keyboard_focus(DesktopServices& desktop, const FocusTarget& focus, WindowId target);
// Whether the element reported the keyboard focus before `budget` passed,
// asking every 10 ms; an element that cannot be asked only waits it out.
bool wait_for_keyboard_focus(DesktopServices& desktop, const ElementRef& element, std::chrono::milliseconds budget);

// Sends the key with its modifiers (pressed in order, released in reverse)
// to `target` in the foreground, the focus target focused first. A single
// character that names no key of the table, given without modifiers, is
// typed as text instead (deliver_text_foreground).
DeliveryResult deliver_keys_foreground(DesktopServices& desktop, WindowId target, std::string_view key,
                                       const std::vector<std::string>& modifiers,
                                       const std::optional<FocusTarget>& focus = std::nullopt);
// Types the text into `target` in the foreground, chunk by chunk, each
// chunk proven read before the next; with `delay_ms` every character is a
// chunk followed by that pause.
DeliveryResult deliver_text_foreground(DesktopServices& desktop, WindowId target, std::string_view text,
                                       std::uint32_t delay_ms = 0,
                                       const std::optional<FocusTarget>& focus = std::nullopt);

// What a caller is told of input that the target has not shown it took:
// `sent` ("It was inserted") followed by " and may still appear in the
// target", that nothing was retried and that the target is to be read
// before the input is repeated.
std::string may_still_appear(std::string_view sent);

}  // namespace quv::desktop
