// A real window on the Qt platform for the smoke tests: a card, a text
// field that takes the focus with the window, a button and a list, drawn
// until the process is stopped. Each change of the field is written to
// standard output as
// "field <text> <selection start> <selection end>" (byte offsets).

#include <cstdio>

#include "ui/app.hpp"
#include "ui/div.hpp"
#include "ui/list.hpp"
#include "ui/qt_platform.hpp"
#include "ui/testing/text_field.hpp"
#include "ui/view.hpp"
#include "ui/window.hpp"

using namespace velmoran::ui;

namespace {

struct Smoke {
  Entity<testing::TextField> field;

  AnyElement render(Window&, Context<Smoke>&) {
    return div()
        .size_full()
        .bg(Rgba::hex(0xe8ebf0))
        .p(px(20))
        .flex_col()
        .gap(px(12))
        .child(div().id("pill").w(px(160)).h(px(40)).rounded_full().bg(Rgba::hex(0x3a7bd5)))
        .child(div().w(px(300)).h(px(24)).bg(kWhite).child(AnyView(field)))
        .child(div().id("send").access({.role = AccessRole::Button}).w(px(80)).h(px(28)).bg(kWhite).child("Send"))
        .child(uniform_list("rows", 100,
                            [](std::size_t begin, std::size_t end, Window&, App&) {
                              std::vector<AnyElement> rows;
                              for (std::size_t i = begin; i < end; ++i)
                                rows.emplace_back(div()
                                                      .id(ElementId("row", std::int64_t(i)))
                                                      .h(px(24))
                                                      .padding_x(px(8))
                                                      .bg(i % 2 ? kWhite : Rgba::hex(0xf1f3f5))
                                                      .child("row " + std::to_string(i)));
                              return rows;
                            })
                   .flex_1()
                   .w_full());
  }
};

}  // namespace

int main(int argc, char** argv) {
  App app(std::make_unique<QtPlatform>(argc, argv));
  std::vector<KeyBinding> keys;
  keys.push_back(*KeyBinding::load("secondary-a", testing::SelectAll{}, "Field"));
  app.bind_keys(std::move(keys));
  app.platform().run([&] {
    auto field = app.new_entity<testing::TextField>([](Context<testing::TextField>& cx) {
      testing::TextField f(cx.app().focus_handle());
      f.on_change([](const testing::TextField& changed) {
        std::printf("field %s %zu %zu\n", changed.text().c_str(), changed.selection().first, changed.selection().second);
        std::fflush(stdout);
      });
      return f;
    });
    auto opened = app.open_window(WindowOptions{.title = "velmoran ui smoke", .bounds = Bounds{{0, 0}, {400, 300}}},
                                  [field](Window&, App& a) { return AnyView(a.insert_entity(Smoke{field})); });
    if (!opened) return app.quit();
    // The field takes the focus once the window has the keyboard, so
    // assistive technology sees the focus arrive.
    (void)app.update_window(*opened, [&](Window& w, App&) {
      w.observe_window_activation([field](Window& win, App& a) {
         if (win.is_window_active()) a.read(field).focus_handle().focus(win);
       }).detach();
    });
  });
  return 0;
}
