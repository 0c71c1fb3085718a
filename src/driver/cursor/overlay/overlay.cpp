/*
 * Carries cursor commands from any thread to the overlay and lets callers wait for a glide to end.
 * A message goes through post into a bounded queue, which the overlay's side drains and applies
 * under the state lock. A waiting caller leaves a Waiter under its cursor's key, then posts the
 * move; arrival, replacement, closing or a timeout ends the wait. State, queue and waiters each
 * have their own mutex, and the queue's may be taken while the state's is held, so never the other
 * way round. The functions at the end forward to one overlay made for the process.
 */
#include "driver/cursor/overlay/overlay.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

#include "base/async.hpp"
#include "driver/contract/cursor_cues.hpp"
#include "driver/cursor/motion/planner.hpp"
#include "driver/cursor/overlay/motion_defaults.hpp"
#include "driver/cursor/overlay/registry.hpp"

namespace quv::cursor::overlay {

namespace {

// The heading a cursor comes to rest with at the end of an action's move.
constexpr double kArrivalHeading = 0.7853981633974483;

}  // namespace

struct Overlay::Waiter {
  explicit Waiter(boost::asio::any_io_executor ex) : done(std::move(ex)) {}
  velmoran::async::Oneshot<bool> done;
};

CursorRenderState* CursorMap::find(std::string_view key) {
  const auto it = states_.find(std::string(key));
  return it == states_.end() ? nullptr : &it->second;
}

// Replacing a cursor keeps its place in the order. The reference survives later inserts, because
// an unordered_map does not move its elements when it grows.
CursorRenderState& CursorMap::insert(const std::string& key, CursorRenderState state) {
  auto [it, fresh] = states_.insert_or_assign(key, std::move(state));
  if (fresh) order_.push_back(key);
  return it->second;
}

void CursorMap::erase(std::string_view key) {
  if (states_.erase(std::string(key)) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), key));
}

Overlay::Overlay(OverlayConfig config, std::chrono::steady_clock::time_point now) {
  state_.config = std::move(config);
  state_.last_tick = now;
  OverlayConfig start = state_.config;
  start.cursor_id = std::string(kDefaultCursor);
  // Only the default cursor's copy takes the saved motion. state_.config stays as given, and
  // cursor_state_for_key lays the then current defaults over it for each new key.
  start.motion = with_motion_defaults(start.motion, saved_motion_defaults());
  state_.cursors.insert(start.cursor_id, attach_session_cursor(start));
}

bool Overlay::post(OverlayMessage message) {
  const std::string& key = std::visit([](const auto& m) -> const std::string& { return m.key; }, message);
  if (key.empty()) return false;
  // Only commands are muted; ending or reopening a suppressed key still goes through.
  if (std::holds_alternative<CommandMessage>(message) && contract::is_cursor_suppressed(key)) return false;
  std::shared_ptr<OverlayWindow> window;
  {
    std::lock_guard lock(queue_mutex_);
    if (closed_ || queue_.size() >= kQueueCapacity) return false;
    queue_.push_back(std::move(message));
    window = window_;
  }
  // The exchange lets one post after an idle spell re-arm the timer: the first finds 250 and sets
  // 8, the next finds 8 and leaves it alone. The window was copied under the lock, so it outlives
  // a close, and it is called with the lock released.
  if (window && interval_ms.exchange(8) != 8) window->set_timer(8);
  return true;
}

bool Overlay::post_command(std::string key, OverlayCommand command) {
  return post(CommandMessage{std::move(key), std::move(command)});
}

void Overlay::attach_window(std::shared_ptr<OverlayWindow> window) {
  std::lock_guard lock(queue_mutex_);
  window_ = std::move(window);
}

void Overlay::close() {
  {
    // Closing comes before the waiters are taken. A caller that registers one after the swap below
    // then has its move refused and leaves through forget.
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
    queue_.clear();
    window_.reset();
  }
  std::unordered_map<std::string, std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(waiters_mutex_);
    waiting.swap(waiters_);
  }
  for (auto& [key, w] : waiting) w->done.close();
}

bool Overlay::open() const {
  std::lock_guard lock(queue_mutex_);
  return !closed_ && window_;
}

std::optional<WindowHandle> Overlay::window_id() const {
  std::lock_guard lock(queue_mutex_);
  if (!window_) return std::nullopt;
  return window_->id();
}

std::deque<OverlayMessage> Overlay::drain() {
  std::lock_guard lock(queue_mutex_);
  return std::exchange(queue_, {});
}

CursorRenderState* Overlay::cursor_state_for_key(OverlayState& state, const std::string& key) {
  // An ended key must not be brought back by a command that was queued late.
  if (key.empty() || state.ended_keys.contains(key)) return nullptr;
  if (auto* c = state.cursors.find(key)) return c;
  OverlayConfig start = state.config;
  start.cursor_id = key;
  start.motion = with_motion_defaults(start.motion, saved_motion_defaults());
  return &state.cursors.insert(key, attach_session_cursor(start));
}

void Overlay::release_waiter(const std::string& key) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(waiters_mutex_);
    const auto it = waiters_.find(key);
    if (it == waiters_.end()) return;
    // Taken out under the lock and signalled after it, so the woken caller can take the same mutex
    // in forget.
    w = std::move(it->second);
    waiters_.erase(it);
  }
  w->done.send(true);
}

boost::asio::awaitable<void> Overlay::animate_cursor_to_target(std::optional<Rect> target, std::string key, double x,
                                                               double y) {
  if (key.empty() || !open()) co_return;
  const bool wait = with_state([&](OverlayState& state) {
    auto* c = cursor_state_for_key(state, key);
    if (!c) return false;
    if (c->start.enabled && !c->shown) {
      const auto& r = state.screen_rect;
      motion::Point p{x - 140, y - 140};
      // Five pixels is the least that leaves std::clamp a lower bound not above its upper one,
      // with 2 px kept free at either edge.
      if (r.width >= 5 && r.height >= 5) {
        const auto clamp_in = [&r](motion::Point q) {
          return motion::Point{std::clamp(q.x, r.x + 2.0, r.x + r.width - 2.0),
                               std::clamp(q.y, r.y + 2.0, r.y + r.height - 2.0)};
        };
        p = clamp_in(p);
        // Near the top left corner the clamp can land on the target itself: for (4, 4) the start
        // becomes (2, 2), too close for a glide, so (144, 144) is used instead.
        if (std::abs(p.x - x) < 8 && std::abs(p.y - y) < 8) p = clamp_in({x + 140, y + 140});
      } else {
        p = {std::max(p.x, 2.0), std::max(p.y, 2.0)};
      }
      c->position = p;
      c->shown = true;
    }
    return c->start.enabled && c->enabled && c->shown;
  });
  if (!wait) co_return;
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  std::shared_ptr<Waiter> replaced;
  {
    std::lock_guard lock(waiters_mutex_);
    auto& slot = waiters_[key];
    // Registered before the move is posted. The other way round the arrival could be signalled
    // with nobody registered, and the caller would sit out the full timeout.
    replaced = std::exchange(slot, waiter);
  }
  if (replaced) replaced->done.close();
  const auto forget = [&] {
    std::lock_guard lock(waiters_mutex_);
    const auto it = waiters_.find(key);
    // The slot may already belong to a newer call for the same key, which a replaced caller must
    // not remove.
    if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
  };
  if (!post_command(key, MoveTo{x, y, kArrivalHeading, target})) {
    forget();
    co_return;
  }
  // Arrival, closing and timeout are treated alike; the caller goes on in each case.
  co_await waiter->done.wait_for(kLongestGlideWait);
  forget();
}

// ---- the process's overlay ----

namespace {

std::once_flag process_once;
std::atomic<Overlay*> process_instance{nullptr};

}  // namespace

Overlay& init_overlay(const OverlayConfig& config) {
  // Never deleted, so a pointer from process_overlay stays valid until the process exits.
  std::call_once(process_once, [&] { process_instance.store(new Overlay(config)); });  // lives for the process
  return *process_instance.load();
}

Overlay* process_overlay() { return process_instance.load(); }

bool post_overlay_command(std::string key, OverlayCommand command) {
  auto* o = process_overlay();
  return o && o->post_command(std::move(key), std::move(command));
}

bool post_overlay_end(std::string key) {
  auto* o = process_overlay();
  return o && o->post(EndCursor{std::move(key)});
}

bool post_overlay_reopen(std::string key) {
  auto* o = process_overlay();
  return o && o->post(ReopenCursor{std::move(key)});
}

boost::asio::awaitable<void> animate_cursor_to(std::string key, double x, double y) {
  return animate_cursor_to_target(std::nullopt, std::move(key), x, y);
}

boost::asio::awaitable<void> animate_cursor_to_target(std::optional<Rect> target, std::string key, double x,
                                                      double y) {
  if (auto* o = process_overlay()) co_await o->animate_cursor_to_target(target, std::move(key), x, y);
}

boost::asio::awaitable<void> approach_cursor(Overlay* overlay, CursorRegistry& cursors, std::string key, double x,
                                             double y, std::optional<Rect> focus) {
  if (key.empty()) co_return;
  // Asked before set_position, which creates an enabled record for a new key. Asked afterwards,
  // the first action of an unknown cursor would find that record and move.
  const bool enabled = cursor_registry_lookup(&cursors, key);
  cursors.set_position(key, x, y);
  if (!enabled || !overlay) co_return;
  struct Seen {
    bool shown = false;
    double glide_ms = 0;
  };
  // The glide duration is the cursor's own setting, else the default cursor's.
  const Seen seen = overlay->with_settled_state([&](OverlayState& state) {
    const CursorRenderState* own = state.cursors.find(key);
    const CursorRenderState* moves = own ? own : state.cursors.find(kDefaultCursor);
    return Seen{own && own->shown, moves ? moves->motion.glide_duration_ms : 0.0};
  });
  if (!seen.shown) {
    // The arrow is drawn one body length ahead of the point it designates.
    overlay->post_command(std::move(key), SnapTo{x + motion::kBodyOffset * std::cos(kArrivalHeading),
                                                 y + motion::kBodyOffset * std::sin(kArrivalHeading), kArrivalHeading});
    co_return;
  }
  if (seen.glide_ms > 0) {
    overlay->post_command(std::move(key), MoveTo{x, y, kArrivalHeading, focus});
    // The fraction is dropped, so 30.9 waits 30 ms. Cancelling or replacing the glide does not
    // shorten this wait.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(static_cast<std::int64_t>(seen.glide_ms)));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  co_await overlay->animate_cursor_to_target(focus, std::move(key), x, y);
}

}  // namespace quv::cursor::overlay
