#include "ui/testing/test_app_context.hpp"

#include "ui/text/test_fonts.hpp"

namespace velmoran::ui::testing {

void DeterministicDispatcher::dispatch_on_main(Runnable r) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(r));
}

void DeterministicDispatcher::dispatch_after(Duration delay, Runnable r) {
  std::lock_guard lock(mutex_);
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
      if (due != timers_.end() && due->first <= clock_.now()) {
        ready_.push_back(std::move(due->second));
        timers_.erase(due);
      }
      if (ready_.empty()) return ran;
      next = std::move(ready_.front());
      ready_.pop_front();
    }
    next();
    ++ran;
  }
}

void DeterministicDispatcher::advance_clock(Duration by) {
  const TimePoint end = clock_.now() + by;
  run_until_parked();
  while (true) {
    TimePoint at;
    {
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

void TestWindow::simulate_mouse_move(Point at) { input(MouseMove{at}); }

bool TestWindow::simulate_click(std::string_view element_id) {
  auto bounds = element_bounds(element_id);
  if (!bounds) return false;
  Point at = bounds->center();
  input(MouseMove{at});
  input(MouseDown{at});
  input(MouseUp{at});
  return true;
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

TestAppContext::TestAppContext(Size window_size, float scale) {
  auto dispatcher = std::make_unique<DeterministicDispatcher>();
  dispatcher_ = dispatcher.get();
  auto platform = std::make_unique<HeadlessPlatform>(std::move(dispatcher), window_size, scale);
  platform_ = platform.get();
  // One text system for the process, on the pinned fonts with the embedded
  // faces: results do not depend on the machine's fonts.
  std::shared_ptr<text::TextSystem> fonts(&text::test::text_system(), [](text::TextSystem*) {});
  app_ = std::make_unique<App>(std::move(platform), std::move(fonts));
}

TestAppContext::~TestAppContext() = default;

}  // namespace velmoran::ui::testing
