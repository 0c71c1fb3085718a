/*
 * Drives the interface without real time or a display. Queued work and timers sit in the
 * dispatcher under one mutex and run on the thread that calls run_until_parked or advance_clock.
 * Window helpers turn clicks, drags, keystrokes and text into platform events, and each event is
 * followed by running the queue dry, so a test sees its effects before sending the next. Events
 * draw no frame themselves; a test calls draw for that.
 */
#include "ui/testing/test_app_context.hpp"

#include <cstdio>
#include <cstdlib>

#include "ui/text/test_fonts.hpp"

namespace velmoran::ui::testing {

void DeterministicDispatcher::dispatch_on_main(Runnable r) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(r));
}

void DeterministicDispatcher::dispatch_after(Duration delay, Runnable r) {
  std::lock_guard lock(mutex_);
  // Keyed by due time in a multimap, so timers due at the same instant stay in the order they were
  // added.
  timers_.emplace(clock_.now() + delay, std::move(r));
}

std::size_t DeterministicDispatcher::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::size_t DeterministicDispatcher::run_until_parked() {
  std::size_t ran = 0;
  while (true) {
    Runnable next;
    {
      std::lock_guard lock(mutex_);
      auto due = timers_.begin();
      // One due timer per round joins the back of the ready queue, behind work already waiting.
      // When the queue is empty after this step, no due timer is left either.
      if (due != timers_.end() && due->first <= clock_.now()) {
        ready_.push_back(std::move(due->second));
        timers_.erase(due);
      }
      if (ready_.empty()) return ran;
      next = std::move(ready_.front());
      ready_.pop_front();
    }
    // Runs with the mutex released, because the work may dispatch more and the mutex is not
    // recursive. Work that always queues more work keeps this loop from ending.
    next();
    ++ran;
  }
}

void DeterministicDispatcher::advance_clock(Duration by) {
  const TimePoint end = clock_.now() + by;
  // Work already waiting runs at the old time, so the timers it starts count from there.
  run_until_parked();
  while (true) {
    TimePoint at;
    {
      // Looks up the earliest timer afresh each round, since a callback may have added one. With a
      // timer that renews itself every 10 ms, advancing by 25 ms fires it at 10 and 20, leaves the
      // one for 30 pending and ends at 25.
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first > end) break;
      at = timers_.begin()->first;
    }
    if (at > clock_.now()) clock_.set(at);
    run_until_parked();
  }
  clock_.set(end);
  run_until_parked();
}

void TestWindow::draw() {
  window().draw();
  dispatcher_->run_until_parked();
}

void TestWindow::input(const PlatformInput& e) {
  window().dispatch_input(e);
  dispatcher_->run_until_parked();
}

void TestWindow::simulate_mouse_move(Point at, std::optional<MouseButton> pressed) { input(MouseMove{at, pressed}); }

void TestWindow::simulate_mouse_down(Point at, MouseButton button, int click_count, Modifiers modifiers) {
  input(MouseDown{at, button, click_count, modifiers});
}

void TestWindow::simulate_mouse_up(Point at, MouseButton button, int click_count, Modifiers modifiers) {
  input(MouseUp{at, button, click_count, modifiers});
}

bool TestWindow::simulate_click(std::string_view element_id, MouseButton button, int click_count, Modifiers modifiers) {
  auto bounds = element_bounds(element_id);
  if (!bounds) return false;
  // The point is fixed before the move is sent, so the press lands there even if handling the move
  // shifts the element.
  Point at = bounds->center();
  input(MouseMove{at, std::nullopt, modifiers});
  simulate_mouse_down(at, button, click_count, modifiers);
  simulate_mouse_up(at, button, click_count, modifiers);
  return true;
}

void TestWindow::simulate_drag(Point from, Point to) {
  simulate_mouse_move(from);
  simulate_mouse_down(from);
  constexpr int kSteps = 4;
  // Dragging from x 0 to 100 moves to 25, 50, 75 and 100, so the last move reaches the target
  // before the release.
  for (int i = 1; i <= kSteps; ++i) {
    const float t = float(i) / kSteps;
    simulate_mouse_move({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t}, MouseButton::Left);
  }
  simulate_mouse_up(to);
}

void TestWindow::simulate_wheel(Point at, Point delta) {
  input(MouseMove{at});
  input(ScrollWheel{at, ScrollDelta{delta}});
}

bool TestWindow::simulate_wheel(std::string_view element_id, Point delta) {
  auto bounds = element_bounds(element_id);
  if (!bounds) return false;
  simulate_wheel(bounds->center(), delta);
  return true;
}

void TestWindow::simulate_keystrokes(std::string_view keystrokes) {
  auto parsed = parse_keystrokes(keystrokes);
  if (!parsed) {
    std::fprintf(stderr, "simulate_keystrokes: %s\n", parsed.error().full().c_str());
    std::abort();
  }
  for (Keystroke& k : *parsed) {
    const Modifiers& m = k.modifiers;
    // Only keys that would type something get a character: "shift-a" carries "A" and "space" a
    // blank, while a named key such as "enter" carries none. A first byte of 0x80 or more marks a
    // single non-ASCII character, which is longer than one byte.
    if (!m.control && !m.alt && !m.super) {
      if (k.key == "space") k.key_char = " ";
      else if (k.key.size() == 1 && m.shift && k.key[0] >= 'a' && k.key[0] <= 'z') k.key_char = std::string(1, char(k.key[0] - 'a' + 'A'));
      else if (k.key.size() == 1 || static_cast<unsigned char>(k.key[0]) >= 0x80) k.key_char = k.key;
    }
    input(KeyDown{k});
    input(KeyUp{k});
  }
}

void TestWindow::simulate_input(std::string_view typed) {
  for (std::size_t at = 0; at < typed.size();) {
    // Takes in the UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long, arrives as one key
    // press.
    std::size_t next = at + 1;
    while (next < typed.size() && (static_cast<unsigned char>(typed[next]) & 0xc0) == 0x80) ++next;
    Keystroke k;
    k.key_char = std::string(typed.substr(at, next - at));
    const char c = typed[at];
    k.modifiers.shift = c >= 'A' && c <= 'Z';
    // A capital is reported as its lowercase key with shift held: "A" gives key "a" and character
    // "A".
    k.key = c == ' ' ? "space" : k.modifiers.shift ? std::string(1, char(c - 'A' + 'a')) : *k.key_char;
    input(KeyDown{k});
    input(KeyUp{k});
    at = next;
  }
}

TestAppContext::TestAppContext(Size window_size, float scale) {
  auto dispatcher = std::make_unique<DeterministicDispatcher>();
  // Plain pointers are kept here and for the platform because ownership moves on, dispatcher to
  // platform to app; they are valid only while app_ lives.
  dispatcher_ = dispatcher.get();
  auto platform = std::make_unique<HeadlessPlatform>(std::move(dispatcher), window_size, scale);
  platform_ = platform.get();
  // One text system for the process, on the pinned fonts with the embedded
  // faces: results do not depend on the machine's fonts.
  std::shared_ptr<text::TextSystem> fonts(&text::test::text_system(), [](text::TextSystem*) {});
  // The font system arrives in a shared pointer with an empty deleter, as it is shared by the
  // whole process and must not be freed with one context.
  app_ = std::make_unique<App>(std::move(platform), std::move(fonts));
}

TestAppContext::~TestAppContext() = default;

}  // namespace velmoran::ui::testing
