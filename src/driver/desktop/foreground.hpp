#pragma once

// The hold a foreground delivery keeps on the front: the window that was
// there before, the check that the target (or a window it owns) is in front
// and has processed its activation, and the input path to it, released
// before the front goes back on every path. Keys, text, clicks and drags
// share it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/desktop/keyboard.hpp"

namespace quv::desktop {

// Polls `ready` every `interval` on the desktop's clock until it holds or
// `limit` passes; whether it held.
bool poll_desktop(DesktopServices& desktop, std::chrono::milliseconds limit, const std::function<bool()>& ready,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(10));
// "<window word><hex>": "HWND 0x1a2b", "window 0x1a2b".
std::string window_text(const DesktopWords& words, std::optional<WindowId> window);
// A failure that leaves the front to the end rule.
DeliveryFailure plain(std::string message);
// Asks for `previous` (when it is another window that still exists) to be
// in front again and waits up to 500 ms until it is: the window manager
// acts later, and a call answered before it did would race the restore.
// Blocks.
void give_foreground_back(DesktopServices& desktop, std::optional<WindowId> previous, WindowId target);

class ForegroundHold {
 public:
  ForegroundHold(DesktopServices& desktop, WindowId target, std::string_view label);
  ~ForegroundHold();

  // Keeps the window in front now, to give the front back to later.
  void remember_previous();
  [[nodiscard]] std::optional<WindowId> previous() const { return previous_; }
  // Gives the front back to the window that was there before (and waits
  // for it, as give_foreground_back does).
  void restore();
  // A visible window of the target's process that is the target or that
  // it owns (through up to 64 owner links); once the target is gone, the
  // window that owned it.
  bool accepted(std::optional<WindowId> window);
  [[nodiscard]] std::string window(std::optional<WindowId> w) const { return window_text(words_, w); }
  // The window, its title and process, for messages.
  std::string describe(std::optional<WindowId> w) const;

  // Brings the target to the front for keyboard input, focuses the focus
  // target's element, and attaches to the window in front; every failure
  // has given the front back.
  std::expected<InputAttachment*, DeliveryFailure> take(const std::optional<FocusTarget>& focus = std::nullopt);
  // Attaches to the target without asking for the front (mouse input).
  std::expected<InputAttachment*, DeliveryFailure> attach_target();

  [[nodiscard]] std::string refused(std::size_t inserted, std::size_t total, std::string_view what) const;
  [[nodiscard]] std::string foreign_foreground_error(std::optional<WindowId> front, std::string_view detail) const;
  std::string stalled_tail(InputAttachment& input) const;
  // Drops the input path first (releasing what it holds). With none_sent,
  // all_read or sent_unverified the front goes back and the result is as it is;
  // otherwise the failure says the front was left alone.
  DeliveryResult finish(DeliveryTurn turn, DeliveryResult result);
  // Drops the input path (releasing what it holds) and nothing else.
  void release_input() { input_.reset(); }

 private:
  [[nodiscard]] std::string activation_error(WindowId front) const;

  DesktopServices& desktop_;
  DesktopPort& port_;
  const DesktopWords& words_;
  WindowId target_;
  std::string_view label_;
  // The target's process and owner as they were when the hold looked: a
  // dialog that closes leaves its owner in front, which is then accepted.
  struct Identity {
    std::optional<std::uint32_t> pid;  // none where the server cannot tell (a remote X client)
    std::optional<WindowId> owner;
  };
  [[nodiscard]] std::optional<Identity> read_identity() const;
  std::optional<Identity> identity_;
  std::optional<WindowId> previous_;
  WindowId front_ = 0;
  std::unique_ptr<InputAttachment> input_;
};

}  // namespace quv::desktop
