#include <gtest/gtest.h>

#include <functional>

#include "desktop/app/offline_root_test_support.hpp"

namespace velmoran::desktop::app {

using thread::Pane;
namespace pane = thread::pane;

namespace {

// The pages over hosts that answer nothing, drawn by the root: the one that
// shows is the root's pane, and the one it stores its own.
class Pages : public OfflineRoot {
 protected:
  void SetUp() override { open_root(); }
  std::string show(Pane pane) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(std::move(pane), nullptr, c); });
    window_->window.draw();
    return window_->window.dump_access_tree();
  }
};

TEST_F(Pages, EmptyPagesSayWhatWouldBeThere) {
  const std::pair<std::function<Pane()>, std::vector<std::string>> cases[] = {
      {[] { return pane::Inbox{}; },
       {"Inbox", "Nothing waiting", "Threads land here when their agent finishes or asks you something."}},
      {[] { return pane::Workpool{}; }, {"Workpool", "No agents working", "Start one with ctrl n."}},
      {[] { return pane::Projects{}; },
       {"Projects", "No projects yet", "Add a directory on one of your hosts with Add project."}},
      {[] { return pane::Project{"gone"}; }, {"Project", "This project is gone", "It was removed on its host."}},
      {[] { return pane::Project{"orphans"}; }, {"Removed projects", "No threads yet", "Start one with New thread."}},
  };
  for (const auto& [pane, texts] : cases) {
    const std::string tree = show(pane());
    EXPECT_NE(tree.find("heading \"" + texts[0] + "\""), std::string::npos) << tree;
    for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_NE(tree.find(texts[i]), std::string::npos) << texts[i];
  }
  // The Projects page is never the stored pane: the last stored one stays.
  EXPECT_EQ(cache_->with([](services::DesktopCache& c) { return c.kv_get("pane"); }), "project\norphans");
}

// With no project on any host the target menu only says how to add one:
// no search to type into, no list.
TEST_F(Pages, TheTargetMenuWithoutProjectsSaysHowToAddOne) {
  show(pane::NewThread{});
  ASSERT_TRUE(window_->window.simulate_click("target-chip"));
  window_->window.draw();
  const std::string tree = window_->window.dump_access_tree();
  EXPECT_NE(tree.find("No projects yet. Add one with the folder in the sidebar."), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Search projects"), std::string::npos) << tree;
  EXPECT_FALSE(window_->window.simulate_click("target-list"));
}

}  // namespace
}  // namespace velmoran::desktop::app
