// The add-project dialog's own model, with no root: what it says of a host
// that is not connected.

#include "desktop/lists/add_project.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/testing/pane_test_support.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::lists {
namespace {

class AddProjectPaneTest : public shell::testing::PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    for (const char* name : {"local", "far"}) {
      shell::HostEntry host;
      host.name = name;
      shared().hosts.push_back(std::move(host));
    }
    lists_ = cx_.app().insert_entity(ProjectLists(handle()));
    pane_ = cx_.app().insert_entity(AddProjectPane(handle(), lists_.downgrade(), cx_.app().focus_handle()));
    update([](AddProjectPane& p, ui::Context<AddProjectPane>& c) { p.make_inputs(c); });
  }
  template <class F>
  void update(F f) {
    cx_.app().update(pane_, f);
  }
  const AddProjectPane& pane() { return cx_.app().read(pane_); }

  ui::testing::TestAppContext cx_;
  ui::Entity<ProjectLists> lists_;
  ui::Entity<AddProjectPane> pane_;
};

TEST_F(AddProjectPaneTest, AddingToAHostThatIsNotConnectedSaysSoAndSendsNothing) {
  update([](AddProjectPane& p, ui::Context<AddProjectPane>& c) {
    p.choose_project_host("far", nullptr, c);
    p.open_add_project(nullptr, c);
    p.set_project_path("   ", nullptr, c);
    p.confirm_add_project(c);
  });
  ASSERT_TRUE(pane().dialog());
  EXPECT_FALSE(pane().dialog()->error) << "an empty path does nothing";
  update([](AddProjectPane& p, ui::Context<AddProjectPane>& c) {
    p.set_project_path("/srv/app", nullptr, c);
    p.confirm_add_project(c);
  });
  EXPECT_EQ(pane().dialog()->error, "far is not connected");
  EXPECT_FALSE(pane().dialog()->adding);
}

// Typing within a folder narrows its listing; browsing to it again, here
// by choosing the same host, asks for it anew, so a failed listing is retried.
TEST_F(AddProjectPaneTest, BrowsingToTheListedFolderAsksForItAgain) {
  update([](AddProjectPane& p, ui::Context<AddProjectPane>& c) {
    p.choose_project_host("far", nullptr, c);
    p.open_add_project(nullptr, c);
  });
  ASSERT_TRUE(pane().dialog());
  const std::uint64_t first = pane().dialog()->dirs_request;
  update([&](AddProjectPane& p, ui::Context<AddProjectPane>& c) { p.on_error("far", first, "far is offline", c); });
  ASSERT_TRUE(std::holds_alternative<dirs::Failed>(pane().dialog()->dirs));
  update([](AddProjectPane& p, ui::Context<AddProjectPane>& c) { p.choose_project_host("far", nullptr, c); });
  EXPECT_NE(pane().dialog()->dirs_request, first);
  EXPECT_TRUE(std::holds_alternative<dirs::Pending>(pane().dialog()->dirs));
  EXPECT_EQ(pane().dialog()->listing_dir, "~/");
}

// An add in flight ends when its host's connection goes, even while it is
// dialling again; connected once more, the listing is asked anew.
TEST_F(AddProjectPaneTest, ALostConnectionEndsTheAddAndReconnectingListsAgain) {
  auto set_state = [&](services::HostStatus state) {
    shared().find_host("far")->state = state;
    update([](AddProjectPane& p, ui::Context<AddProjectPane>& c) { p.on_host_status("far", c); });
  };
  shared().find_host("far")->state = services::HostStatus::Connected;
  update([](AddProjectPane& p, ui::Context<AddProjectPane>& c) {
    p.choose_project_host("far", nullptr, c);
    p.open_add_project(nullptr, c);
    p.set_project_path("/srv/app", nullptr, c);
    p.confirm_add_project(c);
  });
  ASSERT_TRUE(pane().dialog()->adding);
  set_state(services::HostStatus::Connecting);
  EXPECT_FALSE(pane().dialog()->adding);
  EXPECT_FALSE(pane().dialog()->error) << "a lost connection says nothing of its own";
  const std::uint64_t before = pane().dialog()->dirs_request;
  set_state(services::HostStatus::Connected);
  EXPECT_NE(pane().dialog()->dirs_request, before);
  EXPECT_TRUE(std::holds_alternative<dirs::Pending>(pane().dialog()->dirs));
}

}  // namespace
}  // namespace velmoran::desktop::lists
