// A real window on the Qt platform for the smoke test: a card and a list,
// drawn until the process is stopped.

#include "ui/app.hpp"
#include "ui/div.hpp"
#include "ui/list.hpp"
#include "ui/qt_platform.hpp"
#include "ui/view.hpp"
#include "ui/window.hpp"

using namespace velmoran::ui;

namespace {

struct Smoke {
  AnyElement render(Window&, Context<Smoke>&) {
    return div()
        .size_full()
        .bg(Rgba::hex(0xe8ebf0))
        .p(px(20))
        .flex_col()
        .gap(px(12))
        .child(div().id("pill").w(px(160)).h(px(40)).rounded_full().bg(Rgba::hex(0x3a7bd5)))
        .child(uniform_list("rows", 100,
                            [](std::size_t begin, std::size_t end, Window&, App&) {
                              std::vector<AnyElement> rows;
                              for (std::size_t i = begin; i < end; ++i)
                                rows.emplace_back(div().h(px(24)).padding_x(px(8)).bg(i % 2 ? kWhite : Rgba::hex(0xf1f3f5))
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
  app.platform().run([&] {
    auto opened = app.open_window(WindowOptions{.title = "velmoran ui smoke", .bounds = Bounds{{0, 0}, {400, 300}}},
                                  [](Window&, App& a) { return AnyView(a.insert_entity(Smoke{})); });
    if (!opened) app.quit();
  });
  return 0;
}
