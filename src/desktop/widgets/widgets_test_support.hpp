/*
 * Runs a test's build function as the root view of one open window and keeps the app context it
 * belongs to.
 */
#pragma once

// A test window whose root draws whatever the test builds, on the icons.

#include <functional>
#include <memory>

#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::widgets::test {

struct Built {
  std::function<ui::AnyElement(ui::Window&)> build;
  ui::AnyElement render(ui::Window& window, ui::Context<Built>&) {
    // Set at every render, before building, so a changed scale applies from the next draw: 1.25
    // gives a 20 px rem.
    window.set_rem_size(16 * ui_scale());
    return build(window);
  }
};

struct Harness {
  explicit Harness(std::function<ui::AnyElement(ui::Window&)> build, ui::Size size = {800, 600})
      : cx(std::make_unique<ui::testing::TestAppContext>(size)) {
    cx->app().set_asset_source(std::make_unique<IconAssets>());
    opened.emplace(cx->open_window<Built>([&](ui::Window&, ui::Context<Built>&) { return Built{std::move(build)}; }));
  }
  ui::testing::TestWindow& window() { return opened->window; }
  // Declared before opened, so the window's handle is destroyed first and the context after it.
  std::unique_ptr<ui::testing::TestAppContext> cx;
  std::optional<ui::testing::TestAppContext::Opened<Built>> opened;
};

}  // namespace velmoran::desktop::widgets::test
