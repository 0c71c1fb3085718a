#pragma once

// The test harness: an app on the headless platform with a deterministic
// dispatcher, a fake clock and fonts pinned to a few Debian packages, and
// windows that tests draw, inspect, click, type and compose text into.

#include <QImage>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ui/app.hpp"
#include "ui/headless_platform.hpp"
#include "ui/view.hpp"
#include "ui/window.hpp"

namespace velmoran::ui::testing {

// A clock that moves only when told; its timers are its dispatcher's.
class FakeClock final : public time::Clock {
 public:
  explicit FakeClock(Dispatcher& owner) : owner_(owner) {}
  [[nodiscard]] TimePoint now() const override { return now_; }
  std::shared_ptr<void> call_after(Duration delay, std::function<void()> due) override {
    auto timer = std::make_shared<std::function<void()>>(std::move(due));
    owner_.dispatch_after(delay, [weak = std::weak_ptr(timer)] {
      if (auto t = weak.lock()) (*t)();
    });
    return timer;
  }
  void advance(Duration by) { now_ += by; }
  void set(TimePoint t) { now_ = t; }

 private:
  Dispatcher& owner_;
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
};

// Runs everything on the calling thread, background work included, in the
// order it was queued; timers fire only as the fake clock passes them.
class DeterministicDispatcher final : public Dispatcher {
 public:
  void dispatch_on_main(Runnable r) override;
  void dispatch_after(Duration delay, Runnable r) override;
  void dispatch_background(Runnable r) override { dispatch_on_main(std::move(r)); }
  [[nodiscard]] time::Clock& clock() const override { return clock_; }

  // Runs what is ready until nothing is; returns how many ran.
  std::size_t run_until_parked();
  // Moves the clock forward, firing timers at their own times on the way.
  void advance_clock(Duration by);
  [[nodiscard]] FakeClock& fake_clock() { return clock_; }
  [[nodiscard]] std::size_t pending_timers() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Runnable> ready_;
  std::multimap<TimePoint, Runnable> timers_;
  mutable FakeClock clock_{*this};
};

class TestWindow {
 public:
  TestWindow(App& app, DeterministicDispatcher& dispatcher, WindowHandle handle)
      : app_(&app), dispatcher_(&dispatcher), handle_(handle) {}

  [[nodiscard]] WindowHandle handle() const { return handle_; }
  [[nodiscard]] Window& window() const { return *app_->window(handle_); }
  [[nodiscard]] HeadlessWindow& platform_window() const {
    return static_cast<HeadlessWindow&>(window().platform_window());
  }
  // Draws a frame now, then runs whatever it queued.
  void draw();
  [[nodiscard]] QImage render_to_image() const { return window().render_to_image(); }
  [[nodiscard]] std::optional<Bounds> element_bounds(std::string_view id) const { return window().element_bounds(id); }
  [[nodiscard]] std::string dump_element_tree() const { return window().dump_element_tree(); }
  [[nodiscard]] std::string dump_access_tree() const { return window().access_tree().dump(); }

  void simulate_mouse_move(Point at, std::optional<MouseButton> pressed = std::nullopt);
  void simulate_mouse_down(Point at, MouseButton button = MouseButton::Left, int click_count = 1,
                           Modifiers modifiers = {});
  void simulate_mouse_up(Point at, MouseButton button = MouseButton::Left, int click_count = 1,
                         Modifiers modifiers = {});
  // A press and release at the centre of the element; false when it was not drawn.
  bool simulate_click(std::string_view element_id, MouseButton button = MouseButton::Left, int click_count = 1,
                      Modifiers modifiers = {});
  // Presses at from, moves to to in a few steps with the button held, releases there.
  void simulate_drag(Point from, Point to);
  void simulate_wheel(Point at, Point delta);
  bool simulate_wheel(std::string_view element_id, Point delta);
  // Keystrokes as bindings write them, separated by spaces
  // ("secondary-enter shift-a"), each pressed and released; those without
  // ctrl, alt or super type their character. Aborts on text that does not parse.
  void simulate_keystrokes(std::string_view keystrokes);
  // Types the text character by character, as a keyboard would.
  void simulate_input(std::string_view text);
  // The input method's view of the focused text input: call it as the
  // platform would, then draw.
  [[nodiscard]] InputHandler& input_method() const { return window().input_handler(); }

 private:
  void input(const PlatformInput& e);
  App* app_;
  DeterministicDispatcher* dispatcher_;
  WindowHandle handle_;
};

class TestAppContext {
 public:
  explicit TestAppContext(Size window_size = {1100, 720}, float scale = 1);
  ~TestAppContext();

  [[nodiscard]] App& app() { return *app_; }
  [[nodiscard]] HeadlessPlatform& platform() { return *platform_; }
  [[nodiscard]] DeterministicDispatcher& dispatcher() { return *dispatcher_; }
  std::size_t run_until_parked() { return dispatcher_->run_until_parked(); }
  void advance_clock(Duration by) { dispatcher_->advance_clock(by); }

  template <class V>
  struct Opened {
    TestWindow window;
    Entity<V> root;
  };
  // A window whose root view build(Window&, Context<V>&) makes, drawn once.
  template <class V, class Build>
  Opened<V> open_window(Build build) {
    std::optional<Entity<V>> root;
    auto handle = app_->open_window(WindowOptions{.title = "test"}, [&](Window& w, App& a) -> AnyView {
      root = a.new_entity<V>([&](Context<V>& cx) { return build(w, cx); });
      return AnyView(*root);
    });
    TestWindow tw(*app_, *dispatcher_, *handle);
    tw.draw();
    return {tw, *root};
  }

 private:
  DeterministicDispatcher* dispatcher_;
  HeadlessPlatform* platform_;
  std::unique_ptr<App> app_;
};

}  // namespace velmoran::ui::testing
