// The add-project dialog against two real hosts: it lists the chosen host's
// home at once, narrows as the name is typed without asking again, walks in
// with Enter, adds with ctrl+Enter, and offers to link the new project with
// the same-named project of the other host.

#include <fstream>

#include "base/proc.hpp"
#include "desktop/app/real_host_test_support.hpp"
#include "desktop/input/key_bindings.hpp"

namespace velmoran::desktop::app {

using lists::AddProjectDialog;
using lists::AddProjectPane;
using lists::LinkCandidate;
using shell::HostEntry;
namespace dirs = lists::dirs;

namespace {

using protocol::ServerMessage;

// Runs the add-project dialog through a drawn window, with keystrokes, typed text and clicks, and
// checks it by its state, the access tree and the database on disk. The fixture lays out folders
// in prepare, before the hosts are used, and adds helpers that reach the pane and wait for
// listings. The first test is one long walk in which each step relies on the path and listing left
// by the one before. The second feeds the dialog refusals and checks what the user reads.
class AddProject : public RealHost {
 protected:
  void prepare(const std::filesystem::path& root) override {
    // Keys bind before the window opens.
    ASSERT_TRUE(input::bind_keys(cx_.app()));
    // work holds just app, so walking into work leaves a single row to enter. docs and downloads
    // share their first two letters, which gives the narrowing test two matches and one miss.
    std::filesystem::create_directories(root / "work" / "app" / ".git");
    std::filesystem::create_directories(root / ".hidden");
    std::filesystem::create_directories(root / "docs");
    std::filesystem::create_directories(root / "downloads");
  }
  // Starts the host "far" beside "box"; a link is only offered across hosts.
  [[nodiscard]] bool second_host() const override { return true; }

  std::string tree() {
    // Pending work has to settle before drawing, or the dumped tree would show the state before
    // the last event.
    cx_.run_until_parked();
    window_->window.draw();
    return window_->window.dump_access_tree();
  }
  const AddProjectPane& pane() { return cx_.app().read(root().parts().add_project); }
  // f(AddProjectPane&, ui::Context<AddProjectPane>&) in the dialog's own update.
  template <class F>
  void on_pane(F f) {
    cx_.app().update(root().parts().add_project, f);
  }
  // Dereferences without a check, so a test may call it only while the dialog is open.
  const AddProjectDialog& dialog() { return *pane().dialog(); }
  std::string path() { return pane().path_text(cx_.app()); }
  // Waits for the listing to arrive and tests for an open dialog first, since dialog() may not be
  // called without one.
  bool loaded() {
    return until([&] { return pane().dialog() && std::holds_alternative<dirs::Loaded>(dialog().dirs); });
  }
};

TEST_F(AddProject, ListsNarrowsWalksInAddsAndLinks) {
  // Ends in "app" like the folder on the other host, so both projects derive the same name and
  // qualify for linking.
  const auto far_app = dir_.path() / "far" / "app";
  std::filesystem::create_directories(far_app);
  update([&](Velmoran& v, ui::Context<Velmoran>&) {
    v.shared().send_to_host("far", protocol::request::AddProject{v.shared().next_request_id(), far_app.string()});
  });
  // The far project must be known to the desktop before the second one is added, because the link
  // question is decided from the groups present at that moment.
  ASSERT_TRUE(until([&] {
    const auto far = std::ranges::find(root().shared().hosts, std::string_view("far"), &HostEntry::name);
    return !far->projects.empty();
  }));

  on_pane([&](AddProjectPane& p, ui::Context<AddProjectPane>& c) {
    // Naming the host keeps the test independent of which of the two would be picked by default.
    p.choose_project_host("box", nullptr, c);
    p.open_add_project(&window_->window.window(), c);
  });
  EXPECT_EQ(path(), "~/");
  ASSERT_TRUE(loaded());
  std::string t = tree();
  for (const char* name : {"\"work\"", "\"docs\"", "\"downloads\""}) EXPECT_NE(t.find(name), std::string::npos) << t;
  EXPECT_EQ(t.find("\".hidden\""), std::string::npos) << t;

  // Typing within the folder narrows what was listed, asking nothing more.
  const std::uint64_t listing = dialog().dirs_request;
  // The capital D also checks that case is ignored, as the folders are written in lower case.
  window_->window.simulate_input("Do");
  t = tree();
  EXPECT_EQ(dialog().dirs_request, listing);
  EXPECT_NE(t.find("\"docs\""), std::string::npos) << t;
  EXPECT_EQ(t.find("\"work\""), std::string::npos) << t;
  // Down and Up wrap among what shows; Enter walks into the highlighted one.
  window_->window.simulate_keystrokes("down");
  // Two rows show, so the highlight goes 0, 1, back to 0, and up from 0 wraps to 1.
  EXPECT_EQ(dialog().highlighted, 1u);
  window_->window.simulate_keystrokes("down");
  EXPECT_EQ(dialog().highlighted, 0u);
  window_->window.simulate_keystrokes("up");
  EXPECT_EQ(dialog().highlighted, 1u);
  window_->window.simulate_keystrokes("enter");
  // Row 1 is downloads, after docs. The path gains a closing slash, which makes it the next folder
  // to list.
  EXPECT_EQ(path(), "~/downloads/");

  // Jumps to another folder without typing; the listing must be awaited again before Enter has a
  // row to walk into.
  on_pane([](AddProjectPane& p, ui::Context<AddProjectPane>& c) { p.set_project_path("~/work/", nullptr, c); });
  ASSERT_TRUE(loaded());
  window_->window.simulate_keystrokes("enter");
  EXPECT_EQ(path(), "~/work/app/");
  // A trailing space is typed on purpose: the project's path is checked further down and must come
  // without it.
  window_->window.simulate_input(" ");
  window_->window.simulate_keystrokes("secondary-enter");
  // Checked before any waiting, while the answer can't yet have been taken in.
  EXPECT_TRUE(dialog().adding);
  // Ends on either outcome, so that a dialog closed without asking fails at the next line at once
  // instead of running into the time limit.
  ASSERT_TRUE(until([&] { return !pane().dialog() || dialog().link_prompt; }));
  ASSERT_TRUE(pane().dialog());
  t = tree();
  EXPECT_NE(t.find("app is also a project on another host. Link them to show them as one project, with the threads of "
                   "both."),
            std::string::npos)
      << t;
  // A copy, because the click below closes the dialog and its prompt goes with it, while the key
  // is still needed for the database checks.
  const LinkCandidate candidate = dialog().link_prompt->candidates.at(0);
  EXPECT_EQ(candidate.members, "far " + far_app.string());
  // A name kept under the new project's group goes to the group it joins.
  const std::string added = dialog().link_prompt->group_key;
  cx_.app().update(root().parts().lists, [&](lists::ProjectLists& l, ui::Context<lists::ProjectLists>& c) {
    l.set_group_name(added, "mine", c);
  });
  ASSERT_TRUE(window_->window.simulate_click("link/" + candidate.group_key));
  EXPECT_FALSE(pane().dialog());
  const auto box = std::ranges::find(root().shared().hosts, std::string_view("box"), &HostEntry::name);
  ASSERT_EQ(box->projects.size(), 1u);
  EXPECT_EQ(box->projects[0].path, (dir_.path() / "box" / "work" / "app").string());
  // Reads the stored rows with a separate sqlite3 process, so the check covers what reached the
  // disk. The timeout lets it wait up to five seconds for a lock held by the desktop.
  auto rows = proc::run_capture({"sqlite3", "-cmd", ".timeout 5000", (dir_.path() / "desk" / "desktop.db").string(),
                                 "SELECT host, group_key FROM links"},
                                std::chrono::seconds(30));
  ASSERT_TRUE(rows) << rows.error().full();
  // Only the new project's host has a row: box was moved to the far group's key, and the far
  // project keeps its own group.
  EXPECT_EQ(rows->output, "box|" + candidate.group_key + "\n");
  auto names = proc::run_capture({"sqlite3", "-cmd", ".timeout 5000", (dir_.path() / "desk" / "desktop.db").string(),
                                  "SELECT group_key, name FROM project_names"},
                                 std::chrono::seconds(30));
  ASSERT_TRUE(names) << names.error().full();
  // The name "mine" was set under the new project's key and must now be found under the joined
  // one, with no row left behind.
  EXPECT_EQ(names->output, candidate.group_key + "|mine\n");
}

TEST_F(AddProject, AnOlderHostsRefusalAndARefusedAddShowInTheStatusLine) {
  on_pane([&](AddProjectPane& p, ui::Context<AddProjectPane>& c) {
    p.choose_project_host("box", nullptr, c);
    p.open_add_project(&window_->window.window(), c);
  });
  ASSERT_TRUE(loaded());
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    // The refusal is made up here, but with the id of the real listing, as the dialog ignores
    // errors for ids it did not send.
    v.handle_host_event(services::HostEvent{services::HostEvent::Message{
                            "box", std::make_unique<ServerMessage>(ServerMessage::Error{
                                       dialog().dirs_request, "bad request: unknown variant `list_dirs`"})}},
                        c);
  });
  EXPECT_NE(tree().find("This host's service can't list directories (too old). Type a full path."), std::string::npos);

  // A path without any separator names no folder, so the status line explains what to type instead
  // of listing.
  on_pane([](AddProjectPane& p, ui::Context<AddProjectPane>& c) { p.set_project_path("word", nullptr, c); });
  EXPECT_NE(tree().find("Start with ~/ or an absolute path"), std::string::npos);
  on_pane([](AddProjectPane& p, ui::Context<AddProjectPane>& c) {
    // An absolute path passes the dialog's own check, so the refusal has to come from the host.
    p.set_project_path("/no/such/folder", nullptr, c);
    p.confirm_add_project(c);
    p.confirm_add_project(c);  // one request while the first is out
  });
  // A refused add must release the dialog again; it stays open, with the reason both in its state
  // and on screen.
  ASSERT_TRUE(until([&] { return !dialog().adding; }));
  EXPECT_TRUE(dialog().error);
  EXPECT_NE(tree().find(*dialog().error), std::string::npos);
  // Escape closes it.
  window_->window.simulate_keystrokes("escape");
  EXPECT_FALSE(pane().dialog());
}

}  // namespace
}  // namespace velmoran::desktop::app
