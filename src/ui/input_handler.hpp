#pragma once

// A text element's side of the input-method bridge: an entity answers for
// itself through methods of the InputHandler's names that also take the
// window and its context; bounds_for_range also gets the element's bounds
// from the paint that registered it:
//
//   std::optional<Utf16Selection> selected_text_range(Window&, Context<T>&);
//   std::optional<Utf16Range> marked_text_range(Window&, Context<T>&);
//   std::optional<std::string> text_for_range(Utf16Range, std::optional<Utf16Range>& adjusted, Window&, Context<T>&);
//   void replace_text_in_range(std::optional<Utf16Range>, std::string_view, Window&, Context<T>&);
//   void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
//                                       std::optional<Utf16Range> selected, Window&, Context<T>&);
//   void unmark_text(Window&, Context<T>&);
//   void select_range(Utf16Range, Window&, Context<T>&);
//   std::optional<Bounds> bounds_for_range(Utf16Range, Bounds element, Window&, Context<T>&);
//   std::optional<std::size_t> character_index_for_point(Point, Window&, Context<T>&);
//
// and, when its text is a secret, `InputHints input_hints() const`.
//
// Registered in paint with window.handle_input(focus_handle, ...).

#include <memory>

#include "ui/app.hpp"
#include "ui/platform.hpp"

namespace velmoran::ui {

template <class T>
class ElementInputHandler final : public InputHandler {
 public:
  ElementInputHandler(Entity<T> entity, Bounds element, Window& window, App& app)
      : entity_(std::move(entity)), element_(element), window_(window), app_(app) {}

  std::optional<Utf16Selection> selected_text_range() override {
    return with([&](T& t, Context<T>& cx) { return t.selected_text_range(window_, cx); });
  }
  std::optional<Utf16Range> marked_text_range() override {
    return with([&](T& t, Context<T>& cx) { return t.marked_text_range(window_, cx); });
  }
  std::optional<std::string> text_for_range(Utf16Range range, std::optional<Utf16Range>& adjusted) override {
    return with([&](T& t, Context<T>& cx) { return t.text_for_range(range, adjusted, window_, cx); });
  }
  void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) override {
    with([&](T& t, Context<T>& cx) { t.replace_text_in_range(range, text, window_, cx); });
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view text,
                                      std::optional<Utf16Range> selected) override {
    with([&](T& t, Context<T>& cx) { t.replace_and_mark_text_in_range(range, text, selected, window_, cx); });
  }
  void unmark_text() override {
    with([&](T& t, Context<T>& cx) { t.unmark_text(window_, cx); });
  }
  void select_range(Utf16Range range) override {
    with([&](T& t, Context<T>& cx) { t.select_range(range, window_, cx); });
  }
  std::optional<Bounds> bounds_for_range(Utf16Range range) override {
    return with([&](T& t, Context<T>& cx) { return t.bounds_for_range(range, element_, window_, cx); });
  }
  std::optional<std::size_t> character_index_for_point(Point point) override {
    return with([&](T& t, Context<T>& cx) { return t.character_index_for_point(point, window_, cx); });
  }
  InputHints input_hints() override {
    if constexpr (requires(const T& t) {
                    { t.input_hints() } -> std::same_as<InputHints>;
                  }) {
      return app_.read(entity_).input_hints();
    } else {
      return {};
    }
  }

 private:
  template <class F>
  decltype(auto) with(F f) {
    return app_.update(entity_, f);
  }

  Entity<T> entity_;
  Bounds element_;
  Window& window_;
  App& app_;
};

}  // namespace velmoran::ui
