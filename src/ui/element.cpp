/*
 * Holds the storage behind a frame's elements and the steps that take one element through the
 * frame. Elements are built in the arena that a Scope has made current on the thread, and reset
 * drops them together. AnyElement keeps the id from request_layout, turns it into bounds in
 * prepaint and paints with those bounds, so the calls must come in that order.
 */
#include "ui/element.hpp"

#include "ui/window.hpp"

namespace velmoran::ui {

namespace {
thread_local FrameArena* current_arena = nullptr;
}

void* FrameArena::Overflow::do_allocate(std::size_t n, std::size_t align) {
  bytes += n;
  return std::pmr::new_delete_resource()->allocate(n, align);
}

// Leaves bytes as it is, so the count outlives the release of resource_ and reset can still read
// it.
void FrameArena::Overflow::do_deallocate(void* p, std::size_t n, std::size_t align) {
  std::pmr::new_delete_resource()->deallocate(p, n, align);
}

FrameArena::FrameArena() : buffer_(std::make_unique_for_overwrite<std::byte[]>(size_)) {
  resource_.emplace(buffer_.get(), size_, &overflow_);
}

void FrameArena::reset() {
  for (auto it = destructors_.rbegin(); it != destructors_.rend(); ++it) it->second(it->first);
  destructors_.clear();
  // Must go before the buffer it points into is replaced; this also gives back the overflow
  // blocks.
  resource_.reset();
  if (overflow_.bytes > 0) {
    // A 64 KiB buffer that overflowed by 100 KiB becomes 164 KiB.
    size_ += overflow_.bytes;
    overflow_.bytes = 0;
    buffer_ = std::make_unique_for_overwrite<std::byte[]>(size_);
  }
  resource_.emplace(buffer_.get(), size_, &overflow_);
}

FrameArena* FrameArena::current() { return current_arena; }
FrameArena::Scope::Scope(FrameArena& arena) : previous_(current_arena) { current_arena = &arena; }
// Puts back the outer arena, so scopes can nest.
FrameArena::Scope::~Scope() { current_arena = previous_; }

LayoutId AnyElement::request_layout(Window& window, App& app) {
  layout_ = element_->request_layout(window, app);
  return layout_;
}

void AnyElement::prepaint(Window& window, App& app) {
  hidden_ = false;
  bounds_ = window.layout_bounds(layout_);
  window.record_element(*element_, bounds_);
  window.enter_element();
  element_->prepaint(bounds_, window, app);
  window.leave_element();
}

void AnyElement::prepaint_hidden(Window& window, App& app) {
  hidden_ = true;
  bounds_ = window.layout_bounds(layout_);
  // Its record, so it can still be found by id.
  window.record_element(*element_, bounds_);
  window.enter_element();
  element_->prepaint_hidden(bounds_, window, app);
  window.leave_element();
}

void AnyElement::paint(Window& window, App& app) {
  if (!hidden_) element_->paint(bounds_, window, app);
}

Size AnyElement::layout_as_root(Size available, Window& window, App& app, bool fill_width) {
  // The id also stays in layout_, where a later prepaint_at finds it.
  LayoutId id = request_layout(window, app);
  window.compute_layout(id, available, fill_width);
  return window.layout_bounds(id).size;
}

void AnyElement::prepaint_at(Point origin, Window& window, App& app) {
  window.with_absolute_element_offset(origin, [&] { prepaint(window, app); });
}

LayoutId Empty::request_layout(Window& window, App&) { return window.request_layout(LayoutStyle{}, {}); }

}  // namespace velmoran::ui
