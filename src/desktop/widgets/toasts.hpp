#pragma once

// A toast's card in the corner of the window and its row in the toast
// history, and the pieces they share. The toast list itself is the root
// model's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::widgets {

struct Toast {
  std::string text;  // also what it is told apart by
  std::optional<std::pair<std::string, std::string>> thread;  // host and thread id it leads to
  std::int64_t at = 0;                                         // ms since the Unix epoch
  std::uint32_t count = 1;                                     // raised this often while kept
  bool dismissed = false;
};

using ToastHandler = std::function<void(ui::Window&, ui::App&)>;

// What a card or row does, worked out by the root model.
struct ToastActions {
  bool copied = false;               // its copy key holds the window's copied mark
  ToastHandler copy;                 // the copy button (and a history row's pick)
  ToastHandler remove;               // the card's click and "x"; a history row's "x"
  std::optional<std::string> title;  // of the thread it leads to, when the desktop knows it
  ToastHandler open_thread;
};

// Keys of a toast's elements: the prefix and its text.
inline std::string toast_card_id(const std::string& text) { return "toast/" + text; }
inline std::string toast_copy_key(const std::string& text) { return "toast-copy/" + text; }
inline std::string toast_history_id(const std::string& text) { return "toast-history/" + text; }

ui::Div render_toast_card(const Toast& toast, ui::Rgba popup, ui::Rgba line, ToastActions actions);
// Registered in the history popover's menu, so the keys reach it; picking
// it copies its text. `now` is one time for the whole popover.
ui::Div render_toast_history_row(MenuNavState& nav, const Toast& toast, std::int64_t now, ToastActions actions);

// "now", whole minutes ("5m"), hours ("2h") or days ("3d"); a stamp in the
// future reads "now".
std::string toast_age(std::int64_t age_ms);

}  // namespace velmoran::desktop::widgets
