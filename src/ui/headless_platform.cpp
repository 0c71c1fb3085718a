/*
 * Keeps window state in memory and calls the on_* callbacks straight from the method that changes
 * it. Frames are the exception: they go through the dispatcher, one refresh interval after the
 * request. Windows hold a reference to the dispatcher the platform owns, so the platform must
 * outlive them.
 */
#include "ui/headless_platform.hpp"

#include <QGuiApplication>

#include "ui/back_buffer.hpp"

namespace velmoran::ui {

HeadlessPlatform::HeadlessPlatform(std::unique_ptr<Dispatcher> dispatcher, Size window_size, float scale)
    : dispatcher_(std::move(dispatcher)), window_size_(window_size), scale_(scale) {
  // Painting text needs Qt's font database, which needs an application: an
  // offscreen one, so nothing reaches for a display. It lives for the process.
  if (!QCoreApplication::instance()) {
    // Static because QGuiApplication keeps referring to argc and argv for as long as it exists.
    static int argc = 1;
    static char name[] = "velmoran-headless";
    static char* argv[] = {name, nullptr};
    // Must precede the constructor below, which picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv);
  }
}

HeadlessWindow::HeadlessWindow(Dispatcher& dispatcher, Size size, float scale)
    : dispatcher_(dispatcher), size_(size), scale_(scale) {}

HeadlessWindow::~HeadlessWindow() = default;

void HeadlessWindow::present(const Scene& scene, const Damage& damage) {
  // Without a back buffer nothing is painted and last_painted_ keeps its old value.
  if (back_buffer_) last_painted_ = back_buffer_->paint(scene, damage, size_, scale_, false);
}

void HeadlessWindow::keep_back_buffer() {
  if (!back_buffer_) back_buffer_ = std::make_unique<BackBuffer>();
}

const QImage* HeadlessWindow::back_buffer() const { return back_buffer_ ? &back_buffer_->image() : nullptr; }

void HeadlessWindow::request_frame() {
  // Requests made while one is waiting share its frame.
  if (frame_pending_) return;
  frame_pending_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Frames come at the display's pace, on the dispatcher's clock.
  dispatcher_.dispatch_after(refresh_interval(), [this, alive] {
    // The window may be gone when this runs. alive_ dies with it, so the check must come before
    // any use of this.
    if (alive.expired()) return;
    // Cleared first, so that on_frame can request the next frame.
    frame_pending_ = false;
    if (on_frame) on_frame();
  });
}

void HeadlessWindow::minimize() {
  minimized_ = true;
  if (on_state_changed) on_state_changed();
}

void HeadlessWindow::toggle_maximized() {
  // Any state other than Maximized becomes Maximized; the stored rectangle is left as it was.
  bounds_.state = bounds_.state == WindowBounds::State::Maximized ? WindowBounds::State::Windowed
                                                                   : WindowBounds::State::Maximized;
  if (on_state_changed) on_state_changed();
}

void HeadlessWindow::set_active(bool active) {
  if (active == active_) return;
  active_ = active;
  if (on_active_changed) on_active_changed();
}

void HeadlessWindow::close() {
  if (on_closed) on_closed();
}

void HeadlessWindow::resize(Size size) {
  size_ = size;
  // Kept in step with size_, since content_size and window_bounds read different fields.
  bounds_.bounds.size = size;
  if (on_bounds_changed) on_bounds_changed();
}

std::unique_ptr<PlatformWindow> HeadlessPlatform::open_window(const WindowOptions& options) {
  // Requested bounds take precedence over the platform's default size, which is placed at the
  // origin.
  Size size = options.bounds ? options.bounds->size : window_size_;
  auto w = std::make_unique<HeadlessWindow>(*dispatcher_, size, scale_);
  w->set_title(options.title);
  w->place({options.state, options.bounds.value_or(Bounds{{0, 0}, size})});
  return w;
}

}  // namespace velmoran::ui
