#include "driver/desktop/foreground.hpp"

#include <fmt/format.h>

#include "base/time.hpp"

namespace quv::desktop {

using namespace std::chrono_literals;

namespace {

constexpr auto kForegroundWait = 500ms;
constexpr auto kActivationWait = 500ms;
constexpr auto kOwnedWindowWait = 250ms;
// The window manager hands the front back in its own time, later under
// load; the caller's answer promises it is back, so this waits longer than
// a change the call itself depends on.
constexpr auto kGiveBackWait = 2000ms;
constexpr int kOwnerLinks = 64;

}  // namespace

bool poll_desktop(DesktopServices& desktop, std::chrono::milliseconds limit, const std::function<bool()>& ready,
                  std::chrono::milliseconds interval) {
  auto& clock = desktop.clock();
  const auto deadline = clock.now() + limit;
  for (;;) {
    if (ready()) return true;
    if (clock.now() >= deadline) return ready();
    velmoran::time::wait_blocking(clock, interval);
  }
}

std::string window_text(const DesktopWords& words, std::optional<WindowId> window) {
  return fmt::format("{}{:x}", words.window_hex, window.value_or(0));
}

DeliveryFailure plain(std::string message) { return {Error(std::move(message)), std::nullopt}; }

ForegroundHold::ForegroundHold(DesktopServices& desktop, WindowId target, std::string_view label)
    : desktop_(desktop), port_(desktop.port()), words_(desktop.words()), target_(target), label_(label),
      identity_(read_identity()) {}

ForegroundHold::~ForegroundHold() = default;

void ForegroundHold::remember_previous() { previous_ = port_.foreground_window(); }

void give_foreground_back(DesktopServices& desktop, std::optional<WindowId> previous, WindowId target) {
  auto& port = desktop.port();
  if (!previous || *previous == 0 || *previous == target || !port.window_exists(*previous)) return;
  port.request_foreground(*previous);
  poll_desktop(desktop, kGiveBackWait, [&] { return port.foreground_window() == previous; });
}

void ForegroundHold::restore() { give_foreground_back(desktop_, previous_, target_); }

std::optional<ForegroundHold::Identity> ForegroundHold::read_identity() const {
  if (!port_.window_exists(target_)) return std::nullopt;
  auto owner = port_.owner_window(target_);
  if (owner == target_) owner.reset();
  return Identity{port_.window_pid(target_), owner};
}

bool ForegroundHold::accepted(std::optional<WindowId> window) {
  if (!window || !identity_ || !port_.window_exists(*window) || !port_.is_visible(*window)) return false;
  const auto pid = port_.window_pid(*window);
  if (identity_->pid && pid != identity_->pid) return false;
  const bool alive = port_.window_exists(target_) && port_.window_pid(target_) == identity_->pid;
  if (!alive) return identity_->owner == *window;
  if (*window == target_) return true;
  WindowId at = *window;
  for (int links = 0; links < kOwnerLinks; ++links) {
    const auto owner = port_.owner_window(at);
    if (!owner || *owner == at || *owner == *window) return false;
    if (*owner == target_) return true;
    at = *owner;
  }
  return false;
}

std::string ForegroundHold::describe(std::optional<WindowId> w) const {
  if (!w) return "none";
  std::string out = window(w);
  if (auto title = port_.window_title(*w)) out += fmt::format(" \"{}\"", *title);
  if (auto pid = port_.window_pid(*w)) out += fmt::format(" (pid {})", *pid);
  return out;
}

std::string ForegroundHold::activation_error(WindowId front) const {
  // Windows names what the thread's input queue holds; X11 has no such queue.
  if (words_.platform == "win32") {
    const auto queue = port_.queue_focus(front);
    return fmt::format(
        "foreground_unavailable: {} is foreground for {} but its thread did not process the activation within 500 ms "
        "(its queue's active {}, focus {}); no input was sent. Target {}.",
        window(front), label_, window(queue.active), window(queue.focus), window(target_));
  }
  return fmt::format(
      "foreground_unavailable: {} is in front for {} of target {} but did not take the keyboard focus within 500 ms; "
      "no input was sent. Retry once the window responds.",
      window(front), label_, window(target_));
}

std::expected<InputAttachment*, DeliveryFailure> ForegroundHold::take(const std::optional<FocusTarget>& focus) {
  remember_previous();
  if (previous_ != target_) port_.request_foreground(target_);
  if (!poll_desktop(desktop_, kForegroundWait, [&] { return port_.foreground_window() == target_; })) {
    const auto now = port_.foreground_window();
    restore();
    return std::unexpected(plain(fmt::format(
        "foreground_unavailable: {} did not confirm exact target {} for {} within 500 ms (actual foreground {}). {}",
        words_.foreground_owner, window(target_), label_, window(now), words_.foreground_refused)));
  }
  if (!poll_desktop(desktop_, kActivationWait, [&] { return port_.activation_processed(target_); })) {
    restore();
    return std::unexpected(plain(activation_error(target_)));
  }
  identity_ = read_identity();
  if (!identity_) {
    restore();
    return std::unexpected(plain(fmt::format(
        "foreground_unavailable: exact target {} disappeared before {}; no input was sent", window(target_), label_)));
  }
  if (focus) {
    if (auto focused = ensure_element_keyboard_focus(desktop_, *focus, target_); !focused) {
      restore();
      return std::unexpected(std::move(focused.error()));
    }
  }
  std::optional<WindowId> front;
  if (!poll_desktop(desktop_, kOwnedWindowWait, [&] { return accepted(front = port_.foreground_window()); })) {
    restore();
    return std::unexpected(plain(fmt::format(
        "foreground_unavailable: exact target {} or a verified same-process owned window was not foreground while "
        "preparing {} (actual foreground {}); no input was sent",
        window(target_), label_, window(front))));
  }
  front_ = *front;
  if (!poll_desktop(desktop_, kActivationWait, [&] { return port_.activation_processed(front_); })) {
    restore();
    return std::unexpected(plain(activation_error(front_)));
  }
  auto input = port_.attach_input(front_);
  if (!input) {
    restore();
    return std::unexpected(DeliveryFailure{std::move(input.error()), std::nullopt});
  }
  input_ = std::move(*input);
  return input_.get();
}

std::expected<InputAttachment*, DeliveryFailure> ForegroundHold::attach_target() {
  auto input = port_.attach_input(target_);
  if (!input) return std::unexpected(DeliveryFailure{std::move(input.error()), std::nullopt});
  input_ = std::move(*input);
  return input_.get();
}

std::string ForegroundHold::refused(std::size_t inserted, std::size_t total, std::string_view what) const {
  return fmt::format("{} inserted only {} of {} {}. {}", words_.input_call, inserted, total, what,
                     words_.input_refused);
}

std::string ForegroundHold::foreign_foreground_error(std::optional<WindowId> front, std::string_view detail) const {
  return fmt::format(
      "foreign window holds the foreground: {}; {} Nothing was retried; the foreground owner must be closed or "
      "dismissed before the rest can be sent.",
      describe(front), detail);
}

std::string ForegroundHold::stalled_tail(InputAttachment& input) const {
  return fmt::format("Foreground window now: {}. {}", describe(port_.foreground_window()), input.diagnostics());
}

DeliveryResult ForegroundHold::finish(DeliveryTurn turn, DeliveryResult result) {
  input_.reset();
  if (turn == DeliveryTurn::inserted_unread || turn == DeliveryTurn::foreground_taken) {
    if (!result) result.error().not_restored = turn;
    return result;
  }
  restore();
  return result;
}

}  // namespace quv::desktop
