#pragma once

// Elements: what render functions build each frame. An element asks for its
// layout, then prepaints (bounds known: hitboxes, scroll, children placed)
// and paints. Each frame's elements live in the window's frame arena.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/geometry.hpp"
#include "ui/layout.hpp"

namespace velmoran::ui {

class App;
class Window;

// Names an element across frames, for its state and for tests.
struct ElementId {
  std::string name;
  std::optional<std::int64_t> index;

  ElementId() = default;
  ElementId(const char* n) : name(n) {}                        // NOLINT
  ElementId(std::string n) : name(std::move(n)) {}             // NOLINT
  ElementId(std::string_view n) : name(n) {}                   // NOLINT
  ElementId(std::string n, std::int64_t i) : name(std::move(n)), index(i) {}
  ElementId(std::int64_t i) : index(i) {}                      // NOLINT
  [[nodiscard]] std::string text() const { return index ? name + "/" + std::to_string(*index) : name; }
  friend bool operator==(const ElementId&, const ElementId&) = default;
};

// The ids from the root down to an element: unique within a window.
struct GlobalElementId {
  std::vector<ElementId> path;
  friend bool operator==(const GlobalElementId&, const GlobalElementId&) = default;
};

// Folds the ids in from the root, so a path's hash extends its parent's.
struct GlobalElementIdHash {
  static constexpr std::size_t kSeed = 1469598103934665603ull;
  static std::size_t extend(std::size_t hash, const ElementId& id) noexcept;
  std::size_t operator()(const GlobalElementId& id) const noexcept;
};

class Element {
 public:
  virtual ~Element() = default;
  virtual LayoutId request_layout(Window& window, App& app) = 0;
  virtual void prepaint(Bounds bounds, Window& window, App& app) = 0;
  virtual void paint(Bounds bounds, Window& window, App& app) = 0;
  // Instead of prepaint and paint, for an element a scrolling container
  // found wholly outside its visible area this frame: nothing of it is drawn
  // or hit, but what is read of it unseen stays (its access node, the state
  // a scroll position lives in, bounds callbacks). Nothing, unless it says.
  virtual void prepaint_hidden(Bounds, Window&, App&) {}
  [[nodiscard]] virtual const ElementId* id() const { return nullptr; }
  [[nodiscard]] virtual std::string_view type_name() const = 0;
};

// Per-frame storage for elements; everything is dropped together after paint.
// Its buffer is kept and grown to what the last frame took, so a frame in
// steady state asks the allocator for nothing.
class FrameArena {
 public:
  template <class T, class... A>
  T* make(A&&... args) {
    void* p = resource_->allocate(sizeof(T), alignof(T));
    T* obj = new (p) T(std::forward<A>(args)...);
    if constexpr (!std::is_trivially_destructible_v<T>) destructors_.push_back({obj, [](void* o) { static_cast<T*>(o)->~T(); }});
    return obj;
  }
  FrameArena();
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;
  void reset();
  ~FrameArena() { reset(); }

  // The arena elements are built in on this thread, if a frame is being built.
  static FrameArena* current();
  class Scope {
   public:
    explicit Scope(FrameArena& arena);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    FrameArena* previous_;
  };

 private:
  // What a frame takes beyond the buffer, counted.
  class Overflow final : public std::pmr::memory_resource {
   public:
    std::size_t bytes = 0;

   private:
    void* do_allocate(std::size_t n, std::size_t align) override;
    void do_deallocate(void* p, std::size_t n, std::size_t align) override;
    [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return this == &other;
    }
  };
  std::size_t size_ = 64 * 1024;
  std::unique_ptr<std::byte[]> buffer_;
  Overflow overflow_;
  std::optional<std::pmr::monotonic_buffer_resource> resource_;
  std::vector<std::pair<void*, void (*)(void*)>> destructors_;
};

class AnyElement;

// Anything an element can be made from: an element, or a type with into_element().
template <class T>
concept IntoElement = std::derived_from<std::remove_cvref_t<T>, Element> ||
                      std::same_as<std::remove_cvref_t<T>, AnyElement> || requires(T&& t) {
                        { std::move(t).into_element() };
                      };

class AnyElement {
 public:
  AnyElement() = default;
  template <IntoElement E>
    requires(!std::same_as<std::remove_cvref_t<E>, AnyElement>)
  AnyElement(E&& e) {  // NOLINT: converting on purpose
    if constexpr (std::derived_from<std::remove_cvref_t<E>, Element>) {
      adopt<std::remove_cvref_t<E>>(std::move(e));
    } else {
      *this = AnyElement(std::move(e).into_element());
    }
  }
  AnyElement(AnyElement&& o) noexcept { swap(o); }
  AnyElement& operator=(AnyElement&& o) noexcept {
    AnyElement tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~AnyElement() {
    if (owned_) owned_(element_);
  }

  [[nodiscard]] explicit operator bool() const { return element_ != nullptr; }

  LayoutId request_layout(Window& window, App& app);
  // Prepaints at the bounds layout gave (shifted by the window's element offset).
  void prepaint(Window& window, App& app);
  void paint(Window& window, App& app);
  // Instead of prepaint: it stays out of sight this frame, and paint skips it.
  void prepaint_hidden(Window& window, App& app);
  [[nodiscard]] bool hidden() const { return hidden_; }
  [[nodiscard]] const ElementId* id() const { return element_ ? element_->id() : nullptr; }
  [[nodiscard]] Bounds bounds() const { return bounds_; }
  [[nodiscard]] LayoutId layout_id() const { return layout_; }

  // Lays the element out on its own in the given room, then prepaints it
  // with its top-left at origin: for list rows and floating layers.
  Size layout_as_root(Size available, Window& window, App& app, bool fill_width = false);
  void prepaint_at(Point origin, Window& window, App& app);

 private:
  template <class T>
  void adopt(T&& value) {
    if (FrameArena* arena = FrameArena::current()) {
      element_ = arena->make<T>(std::move(value));
    } else {
      element_ = new T(std::move(value));
      owned_ = [](Element* e) { delete e; };
    }
  }
  void swap(AnyElement& o) noexcept {
    std::swap(element_, o.element_);
    std::swap(owned_, o.owned_);
    std::swap(layout_, o.layout_);
    std::swap(bounds_, o.bounds_);
    std::swap(hidden_, o.hidden_);
  }

  Element* element_ = nullptr;
  void (*owned_)(Element*) = nullptr;
  LayoutId layout_ = 0;
  Bounds bounds_;
  bool hidden_ = false;
};

// An element that draws nothing and takes no room.
class Empty final : public Element {
 public:
  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds, Window&, App&) override {}
  void paint(Bounds, Window&, App&) override {}
  [[nodiscard]] std::string_view type_name() const override { return "Empty"; }
};

}  // namespace velmoran::ui
