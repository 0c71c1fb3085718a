#pragma once

// The overlay's shared side: the bounded command queue, the cursor map the
// overlay thread owns, the callers waiting for a glide to arrive, and the
// process's one overlay. Other threads only post; every change of a cursor
// happens on the overlay thread, in queue order.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/cursor/overlay/commands.hpp"
#include "driver/cursor/overlay/render_state.hpp"
#include "driver/cursor/overlay/window.hpp"

namespace quv::cursor::overlay {

class CursorRegistry;

inline constexpr std::size_t kQueueCapacity = 4096;
// The longest a caller waits for a glide, whatever the overlay does.
inline constexpr std::chrono::seconds kLongestGlideWait{10};

// Insertion-ordered cursors by key.
class CursorMap {
 public:
  CursorRenderState* find(std::string_view key);
  CursorRenderState& insert(const std::string& key, CursorRenderState state);
  void erase(std::string_view key);
  [[nodiscard]] std::size_t size() const { return order_.size(); }
  template <class F>
  void for_each(F&& f) {
    for (auto& key : order_) f(key, states_.at(key));
  }

 private:
  std::vector<std::string> order_;
  std::unordered_map<std::string, CursorRenderState> states_;
};

struct OverlayState {
  CursorMap cursors;
  OverlayConfig config;
  std::chrono::steady_clock::time_point last_tick;
  ScreenRect screen_rect{0, 0, 1920, 1080};
  std::set<std::string, std::less<>> ended_keys;
};

class Overlay {
 public:
  explicit Overlay(OverlayConfig config, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Whether the message was queued: not for an empty key, a muted key, a
  // full queue or a closed one. A queued message restores the fast tick.
  bool post(OverlayMessage message);
  bool post_command(std::string key, OverlayCommand command);

  // Glides the key's cursor to (x, y) and completes when it arrives, when
  // the glide is cancelled or replaced, or after kLongestGlideWait; at once
  // when nothing will draw it.
  boost::asio::awaitable<void> animate_cursor_to_target(std::optional<Rect> target, std::string key, double x,
                                                        double y);

  // The overlay thread's side. attach publishes the window (posts then
  // re-arm its timer); close drops what is queued, refuses later posts and
  // releases every waiter.
  void attach_window(std::shared_ptr<OverlayWindow> window);
  void close();
  [[nodiscard]] bool open() const;
  // The overlay window, for desktop captures to leave out.
  [[nodiscard]] std::optional<WindowHandle> window_id() const;
  std::deque<OverlayMessage> drain();

  // The state, under its lock.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return f(state_);
  }
  // The state once every message posted so far is applied, under its lock:
  // a tool reads what the calls before it asked for, not the last frame's.
  template <class F>
  auto with_settled_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    for (auto& message : drain()) apply(state_, message);
    return f(state_);
  }
  // Applies one queued message; the caller holds the state (with_state).
  void apply(OverlayState& state, OverlayMessage& message);
  // The key's cursor, created from the start-up configuration; none for an
  // empty or ended key.
  CursorRenderState* cursor_state_for_key(OverlayState& state, const std::string& key);
  // Releases the key's waiter, if any.
  void release_waiter(const std::string& key);

  std::atomic<int> interval_ms{8};

 private:
  struct Waiter;

  std::mutex state_mutex_;
  OverlayState state_;

  mutable std::mutex queue_mutex_;
  std::deque<OverlayMessage> queue_;
  bool closed_ = false;
  std::shared_ptr<OverlayWindow> window_;

  std::mutex waiters_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> waiters_;
};

// ---- the process's overlay ----

// Makes the process's overlay once; a later call keeps the first.
Overlay& init_overlay(const OverlayConfig& config);
// None before init_overlay.
Overlay* process_overlay();

// The process's overlay, each dropped when there is none.
bool post_overlay_command(std::string key, OverlayCommand command);
bool post_overlay_end(std::string key);
bool post_overlay_reopen(std::string key);
boost::asio::awaitable<void> animate_cursor_to(std::string key, double x, double y);
boost::asio::awaitable<void> animate_cursor_to_target(std::optional<Rect> target, std::string key, double x,
                                                      double y);

// An action's approach to (x, y), recorded in `cursors` as the cursor's
// position whether or not it moves. Only a cursor `cursors` says is enabled
// (its own record, else the default cursor's) moves. One the overlay does
// not show yet is placed there and the caller goes on while the overlay
// draws it: it appears where the action lands instead of gliding in from
// beside it first. A shown cursor glides, outlining `focus` on the way when
// given: with a fixed glide duration the caller waits that long, otherwise
// for the overlay's word that it arrived.
boost::asio::awaitable<void> approach_cursor(Overlay* overlay, CursorRegistry& cursors, std::string key, double x,
                                             double y, std::optional<Rect> focus = std::nullopt);

}  // namespace quv::cursor::overlay
