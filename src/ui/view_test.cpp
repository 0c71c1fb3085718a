/*
 * Draws small views in a test window and checks two promises: a cached view renders again only
 * when it must, and state kept under an element's id lasts as long as that element is drawn.
 * Render counts show whether code ran, while the scene and the recorded values show what a frame
 * really held.
 */
#include "ui/view.hpp"

#include <gtest/gtest.h>

#include "ui/canvas.hpp"
#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::ui {
namespace {

using testing::TestAppContext;

// A region that counts its renders and paints one quad in its own colour.
struct Region {
  Rgba color;
  // Goes up only on a real render, so a frame served from the cache leaves it alone.
  int renders = 0;
  AnyElement render(Window&, Context<Region>&) {
    ++renders;
    return div().size_full().bg(color);
  }
};

// Each cached root fills a box of fixed width, so a change in one region cannot move the other and
// force it to render.
struct Regions {
  Entity<Region> left, right;
  AnyElement render(Window&, Context<Regions>&) {
    return div()
        .flex()
        .size_full()
        .child(div().w(px(100)).h_full().child(AnyView(left).cached(style_of().size_full())))
        .child(div().w(px(100)).h_full().child(AnyView(right).cached(style_of().size_full())));
  }
};

std::size_t quads_of(const Scene& scene, Rgba color) {
  std::size_t n = 0;
  for (const auto& c : scene.commands) {
    // Expects plain colours: std::get throws if a background holds another kind of fill.
    if (const auto* q = std::get_if<PaintQuad>(&c); q && q->background && std::get<Rgba>(*q->background) == color) ++n;
  }
  return n;
}

TEST(Views, ARegionReRenderedAloneLeavesTheOthersCachedOutputInPlace) {
  TestAppContext cx;
  const Rgba red = Rgba::hex(0xff0000), blue = Rgba::hex(0x0000ff);
  auto opened = cx.open_window<Regions>([&](Window&, Context<Regions>& c) {
    return Regions{c.app().insert_entity(Region{red}), c.app().insert_entity(Region{blue})};
  });
  App& app = cx.app();
  const Regions& root = app.read(opened.root);
  Entity<Region> left = root.left, right = root.right;
  EXPECT_EQ(app.read(left).renders, 1);
  EXPECT_EQ(app.read(right).renders, 1);

  app.update(left, [](Region& r, Context<Region>& c) {
    r.color = Rgba::hex(0x00ff00);
    // The notification is what makes the region render again; the new colour alone would not.
    c.notify();
  });
  opened.window.draw();
  EXPECT_EQ(app.read(left).renders, 2);
  EXPECT_EQ(app.read(right).renders, 1);
  const Scene& scene = opened.window.window().scene();
  EXPECT_EQ(quads_of(scene, Rgba::hex(0x00ff00)), 1u);
  EXPECT_EQ(quads_of(scene, blue), 1u) << "the clean region's quad is reused";
  // A red quad here would mean that the old output was kept beside the new.
  EXPECT_EQ(quads_of(scene, red), 0u);
  EXPECT_EQ(opened.window.element_bounds("")->size.width, 1100);  // the root div

  // The root re-rendering reuses both clean regions.
  app.update(opened.root, [](Regions&, Context<Regions>& c) { c.notify(); });
  opened.window.draw();
  EXPECT_EQ(app.read(left).renders, 2);
  EXPECT_EQ(app.read(right).renders, 1);
  EXPECT_EQ(quads_of(opened.window.window().scene(), blue), 1u);

  // A change of rem size invalidates every cached region.
  opened.window.window().set_rem_size(20);
  opened.window.draw();
  EXPECT_EQ(app.read(right).renders, 2);
}

struct Stateful {
  bool show = true;
  std::vector<int>* seen;
  AnyElement render(Window&, Context<Stateful>&) {
    Div d;
    d.id("root").size_full();
    if (show) {
      d.child(div().id("box").w(px(10)).h(px(10)).child(canvas(
                  [seen = seen](Bounds, Window& w, App&) {
                    // The initial 0 applies only where no state is held, so an element's first
                    // frame records 1 and a recorded 1 marks a fresh start.
                    int& frames = w.element_state<int>("frames", [] { return 0; });
                    seen->push_back(++frames);
                    return 0;
                  },
                  [](Bounds, int&, Window&, App&) {})));
    }
    return d;
  }
};

TEST(Views, PerIdStateSurvivesFramesAndEndsWhenItsElementIsNotDrawn) {
  TestAppContext cx;
  std::vector<int> seen;
  auto opened = cx.open_window<Stateful>([&](Window&, Context<Stateful>&) { return Stateful{true, &seen}; });
  // Opening the window has already drawn one frame, so these two make three.
  opened.window.draw();
  opened.window.draw();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(opened.window.element_bounds("box"), (Bounds{{0, 0}, {10, 10}}));

  auto toggle = [&](bool on) {
    cx.app().update(opened.root, [on](Stateful& s, Context<Stateful>& c) {
      s.show = on;
      c.notify();
    });
    opened.window.draw();
  };
  // A single frame without the box is enough to drop its counter; the next toggle then records 1
  // rather than 4.
  toggle(false);
  EXPECT_FALSE(opened.window.element_bounds("box"));
  toggle(true);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 1}));
  EXPECT_NE(opened.window.dump_element_tree().find("  Div #box (0, 0, 10 x 10)"), std::string::npos)
      << opened.window.dump_element_tree();
}

}  // namespace
}  // namespace velmoran::ui
