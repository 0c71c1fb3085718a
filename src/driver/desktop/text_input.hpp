#pragma once

// Text written into a window without its front, and the read-back that says
// how far it arrived: an element's value appended to through the
// accessibility layer, and text inserted at the caret of the focused
// editable object with the field read before and after, settled, and a
// lost tail typed again. Every routine blocks; the type_text tool runs them
// on a blocking worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/desktop/services.hpp"

namespace quv::desktop {

// The part of `after` that is new against `before`: carriage returns
// removed from both, the common prefix and then the common suffix (of
// Unicode scalar values) dropped.
std::string inserted_text(std::string_view before, std::string_view after);

// A value written: what the element held before, what was written and
// what it read right after (none when that read failed).
struct ValueAppend {
  std::string before;
  std::string expected;
  std::optional<std::string> after;
};
// Writes the element's text, `current` as just read, followed by `text`.
// None when the current text could not be read (writing then would replace
// the user's text) or the write fails: the caller goes on with another route.
std::optional<ValueAppend> append_element_value(DesktopServices& desktop, const ElementRef& element,
                                                std::string_view text, const Result<std::string>& current);

// "confirmed": the element reads back exactly what was written and that
// differs from before; "pending" otherwise.
std::string_view value_readback_status(const ValueAppend& write);

struct KeyEventsOutcome {
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<Error> error;
  bool verified = false;
};
// Inserts the text at the field's caret (one character at a time with
// `delay_ms` between them when it is above 0), then reads the field until
// it settles; when the field took only the beginning of the text, the rest
// is sent again, at most twice.
KeyEventsOutcome type_with_key_events(DesktopServices& desktop, const ElementRef& field, std::string_view text,
                                      std::uint32_t delay_ms);

// The focused-document write: the text written into the focused editable
// object of the window in front (of `expected_pid`, when given) when that is
// an enabled, empty document, looked at again right before the write, read
// back, with the caret put at its end and the focus checked after.
// Declined (the caller types natively) for Chromium windows, any other
// window or focus, or when no write started within the 200 ms the call is
// given; `unknown` once a write may have started without being confirmed.
struct FocusedTyping {
  enum class Kind : std::uint8_t { declined, written, unknown };
  Kind kind = Kind::declined;
  std::string reason;
};
FocusedTyping focused_typing_worker(DesktopServices& desktop, WindowId window, std::string_view text,
                                    std::optional<std::uint32_t> expected_pid = std::nullopt);

// A WPF top-level window: its class name starts with "HwndWrapper". No
// X11 window is one.
bool is_hwnd_wrapper_window(DesktopPort& port, WindowId window);

}  // namespace quv::desktop
