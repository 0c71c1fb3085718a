/*
 * Hands work to the dispatcher for the UI thread, wrapping posted runnables so that an observer
 * learns when they began and ended.
 */
#include "ui/executor.hpp"

namespace velmoran::ui {

Runnable ForegroundExecutor::timed(Runnable r) {
  return [this, r = std::move(r)]() mutable {
    // Checked when the runnable runs, so an observer set after posting is still called.
    if (!observer_) {
      r();
      return;
    }
    TimePoint begin = now();
    r();
    observer_(begin, now());
  };
}

void ForegroundExecutor::post(Runnable r) { dispatcher_.dispatch_on_main(timed(std::move(r))); }

void ForegroundExecutor::post_after(Duration delay, Runnable r) {
  dispatcher_.dispatch_after(delay, timed(std::move(r)));
}

Task<void> ForegroundExecutor::timer(Duration delay) {
  auto state = std::make_shared<detail::TaskState<void>>();
  dispatcher_.dispatch_after(delay, [state] { state->finish({}); });
  return Task<void>(state);
}

}  // namespace velmoran::ui
