#pragma once

// Input through the accessibility layer, for targets in the background:
// nothing moves the pointer, presses a key or changes the active window.
// An element's invoke and expand actions, text inserted at the caret of the
// window's focused editable object, and a keyboard accelerator carried out
// by the element that lists it (a menu item, even in a closed menu).

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/desktop/keyboard.hpp"
#include "driver/desktop/tree.hpp"

namespace quv::desktop {

// Does the element's click, press or activate action.
Result<void> invoke_element(DesktopServices& desktop, const ElementRef& element);
// The smallest invokable element of the window's tree (a button, check box,
// link, list, menu, tab or tree item, radio or split button offering Invoke
// or ExpandCollapse) whose extents, edges included, hold the screen point,
// if any; none when a pattern read fails. And whether the walk ran out of
// time or read nothing at all, and how many elements it read.
struct PointHit {
  std::optional<TreeElement> element;
  bool timed_out = false;
  bool unreadable = false;
  std::size_t scanned = 0;
};
PointHit element_at_point(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y);
// Invokes the element at the point.
Result<void> invoke_at_point(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y);
// Expands the element (row `index`, for messages): its ExpandCollapse
// pattern on Windows, its expand or contract action elsewhere, the root of
// `window` held off around the call when the window would come forward
// for it.
Result<void> uia_expand_worker(DesktopServices& desktop, const ElementRef& element, std::uint64_t index,
                            WindowId window);

// An element a tool found in its snapshot's cache: a row of the legacy
// (MSAA) walk has no accessibility-layer patterns; its object may be none.
struct CachedElement {
  bool is_msaa = false;
  ElementRef element;
};

// Page steps of the element's scrolled area: "up", "down", "left" or
// "right" exactly, `amount` steps (0 is one), one call a step; the steps
// made before a failed one stay made. Blocks.
struct UiaScrollRequest {
  std::uint64_t index = 0;  // the element's row, for messages
  std::optional<CachedElement> cached;
  std::string direction;
  std::uint32_t amount = 0;
};
Result<void> uia_scroll_worker(DesktopServices& desktop, const UiaScrollRequest& request);

// Gives the element the keyboard focus without its window coming forward:
// the root of an island or a Chromium window is held off for the check and
// the focus request, and set back as it was. Blocks.
struct UiaFocusRequest {
  std::optional<CachedElement> cached;
  WindowId window = 0;  // 0: none
};
Result<void> uia_focus_worker(DesktopServices& desktop, const UiaFocusRequest& request);

// Whether a toolkit's key binding ("s;<Alt>f:s;<Primary>s": its third
// field, or a single "<Control>s") is the key with those modifiers.
bool key_binding_matches(std::string_view binding, std::string_view key, const std::vector<std::string>& modifiers);
// A key combination as "ctrl+shift+s": the modifiers sorted, named alike
// ("control" is ctrl, "cmd" win), then the keys as given; none when it
// names no key.
std::optional<std::string> normalize_accelerator_combo(std::string_view text);
// The combination a name hints at, as in "Save As (Shift+Ctrl+S)": the
// first parenthesised text, when one of its parts is a modifier.
std::optional<std::string> accelerator_name_hint(std::string_view name);
// What the accelerator search did: carried it out, or looked at `scanned`
// elements of which none lists it.
struct AcceleratorSearch {
  bool invoked = false;
  std::size_t scanned = 0;
};
// Carries out the accelerator through the element that lists it among its
// actions' key bindings, or, when it lists none, names it in its name; fails
// when the window cannot be read or the matching elements' actions fail.
// The action runs with the root held off as with_root_held does, when the
// window would come forward for it. Once `cancelled` is set nothing more
// is carried out.
Result<AcceleratorSearch> invoke_accelerator(DesktopServices& desktop, WindowId window, std::string_view key,
                                             const std::vector<std::string>& modifiers,
                                             const std::atomic<bool>* cancelled = nullptr);

}  // namespace quv::desktop
