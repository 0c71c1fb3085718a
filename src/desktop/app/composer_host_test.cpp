// The composer's workspace chip and menus, and its offline state, against
// the real service over real git repositories.

#include "desktop/app/composer_root_test_support.hpp"

#include <atomic>

#include "base/proc.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/text/paint.hpp"

namespace velmoran::desktop::app {

using composer::ComposerCx;
using composer::ComposerPane;
using composer::thread_workspace_chip;
using shell::last_path_component;
using thread::ThreadTarget;

namespace {

using namespace std::chrono_literals;

class ComposerHost : public ComposerRealHost {
 protected:
  void git(const std::filesystem::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
    auto r = proc::run_capture(args, 30s);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->output : r.error().full());
  }
  // A repository with one commit and a branch, added as a project.
  std::string add_repo(std::string_view name) {
    const auto repo = dir_.path() / name;
    std::filesystem::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    std::ofstream(repo / "a.txt") << "one\n";
    git(repo, {"add", "a.txt"});
    git(repo, {"commit", "-q", "-m", "first"});
    git(repo, {"branch", "feature-x"});
    project_added(repo);
    return repo.string();
  }
  // A new thread of the project, opened.
  std::string open_new_thread_pane(const std::string& path, bool workspace) {
    protocol::request::CreateThread create;
    create.project_id = project(path)->id;
    create.workspace = workspace;
    const std::string id = create_thread(std::move(create));
    open(id);
    return id;
  }
  bool drawn(std::string_view id) {
    return until([&] {
      window_->window.draw();
      return window_->window.element_bounds(id).has_value();
    });
  }
  std::string access() { return window_->window.dump_access_tree(); }
};

// Over the same host, the root model's one-second clock moved by the test.
class ClockedHost : public ComposerHost {
 protected:
  time::WallClock wall() override {
    return [this] { return now_.load(); };
  }
  void tick() {
    now_ += 1000;
    update([](Velmoran& v, ui::Context<Velmoran>& c) { v.clock_tick(c); });
  }
  bool dirty(const std::string& path, bool wanted) {
    return until([&] {
      const auto it = box().directories.find(path);
      return it != box().directories.end() && it->second.dirty == wanted;
    });
  }
  std::atomic<std::int64_t> now_{1'734'000'000'000};
};

// A checkout changed outside the app shows within two ticks, for the open
// thread and for the new-thread form's project alike.
TEST_F(ClockedHost, TheOpenPanesCheckoutIsAskedAgainEveryOtherTick) {
  const std::string repo = add_repo("watched");
  open_new_thread_pane(repo, false);
  ASSERT_TRUE(dirty(repo, false));
  std::ofstream(std::filesystem::path(repo) / "a.txt") << "edited\n";
  tick();
  tick();
  EXPECT_TRUE(dirty(repo, true)) << "the thread's checkout";

  const std::string project_id = project(repo)->id;
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.open_new_thread_pane(ThreadTarget{"box", project_id}, nullptr, c);
  });
  git(std::filesystem::path(repo), {"checkout", "-q", "--", "a.txt"});
  tick();
  tick();
  EXPECT_TRUE(dirty(repo, false)) << "the new-thread form's checkout";
}

TEST_F(ComposerHost, ADirtyCheckoutKeepsTheThreadInProjectAndACleanOneOffersItsBranches) {
  const std::string repo = add_repo("work");
  open_new_thread_pane(repo, false);
  ASSERT_TRUE(drawn("ws-chip"));
  EXPECT_NE(access().find("button \"in project\""), std::string::npos) << access();
  ASSERT_TRUE(window_->window.simulate_click("ws-chip"));
  ASSERT_TRUE(drawn("base-list"));
  EXPECT_TRUE(window_->window.element_bounds("base/default"));
  EXPECT_TRUE(window_->window.element_bounds("base/feature-x"));
  EXPECT_TRUE(window_->window.element_bounds("base/main"));
  window_->window.simulate_input("FEAT");
  window_->window.draw();
  EXPECT_FALSE(window_->window.element_bounds("base/default"));
  EXPECT_TRUE(window_->window.element_bounds("base/feature-x"));
  EXPECT_TRUE(window_->window.element_bounds("base/typed"));
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().close_menu(c); });

  // Uncommitted changes: the chip says why it cannot move the thread.
  std::ofstream(std::filesystem::path(repo) / "a.txt") << "two\n";
  update([&](Velmoran& v, ui::Context<Velmoran>&) { v.shared().request_vcs_status("box", repo); });
  ASSERT_TRUE(until([&] {
    auto it = box().directories.find(repo);
    return it != box().directories.end() && it->second.dirty;
  }));
  const auto* summary = box().threads.find_thread_row(open_pane()->thread_id);
  ASSERT_NE(summary, nullptr);
  const auto chip = thread_workspace_chip(*summary, &box().directories.at(repo));
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->tooltip, "The working copy has uncommitted changes. Commit them to move the thread into a workspace.");
  window_->window.draw();
  ASSERT_TRUE(window_->window.simulate_click("ws-chip"));
  window_->window.draw();
  EXPECT_FALSE(root().shared().menus.open()) << "the chip does nothing";
}

// The base picker opened over a thread asks for its checkout afresh (a
// change made since shows), and closing it gives the focus back to the composer.
TEST_F(ComposerHost, TheBasePickerAsksForTheCheckoutAgainAndClosingGivesTheComposerTheFocus) {
  const std::string repo = add_repo("fresh");
  open_new_thread_pane(repo, false);
  ASSERT_TRUE(drawn("ws-chip"));
  ASSERT_TRUE(until([&] { return box().directories.contains(repo) && box().directory_requests.empty(); }));
  std::ofstream(std::filesystem::path(repo) / "a.txt") << "changed since\n";
  ASSERT_TRUE(window_->window.simulate_click("ws-chip"));
  ASSERT_TRUE(root().shared().menus.open());
  ui::Window& w = window_->window.window();
  EXPECT_FALSE(composer().focused(w)) << "the picker's filter has the focus";
  EXPECT_TRUE(until([&] { return box().directories.at(repo).dirty; }));
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().close_menu(c); });
  EXPECT_TRUE(composer().focused(w));
}

// The press that closes the open picker on its own chip opens nothing again
// and leaves the focus to the window, not to the hidden filter (where typing
// would vanish); a later press opens it afresh with an empty filter.
TEST_F(ComposerHost, TheBasePickersOwnChipClosesItForGood) {
  const std::string repo = add_repo("again");
  open_new_thread_pane(repo, false);
  ASSERT_TRUE(drawn("ws-chip"));
  ASSERT_TRUE(window_->window.simulate_click("ws-chip"));
  ASSERT_TRUE(drawn("base-list"));
  window_->window.simulate_input("FEAT");
  window_->window.draw();
  ui::Window& w = window_->window.window();
  ASSERT_TRUE(window_->window.simulate_click("ws-chip"));
  EXPECT_FALSE(root().shared().menus.open());
  EXPECT_TRUE(root().focus_handle().is_focused(w)) << "the closed picker's filter took the focus";
  window_->window.draw();
  EXPECT_FALSE(window_->window.element_bounds("base-list"));

  ASSERT_TRUE(window_->window.simulate_click("ws-chip"));
  ASSERT_TRUE(drawn("base-list"));
  EXPECT_FALSE(root().focus_handle().is_focused(w)) << "the picker's filter has the focus";
  EXPECT_TRUE(window_->window.element_bounds("base/default")) << "the filter starts empty";
}

TEST_F(ComposerHost, TheNewThreadFormWarnsOfADirtyCheckoutUntilTheThreadIsIsolated) {
  const std::string repo = add_repo("dirty");
  std::ofstream(std::filesystem::path(repo) / "a.txt") << "changed\n";
  const std::string project_id = project(repo)->id;
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.set_isolate(false, nullptr, c);
    composer.open_new_thread_pane(ThreadTarget{"box", project_id}, nullptr, c);
    composer.shared().request_vcs_status("box", repo);
  });
  ASSERT_TRUE(drawn("isolate-hint/0"));
  EXPECT_NE(access().find("The working copy has uncommitted changes"), std::string::npos) << access();
  EXPECT_FALSE(window_->window.element_bounds("isolate-hint/1"));
  ASSERT_TRUE(window_->window.simulate_click("isolate-hint/0"));
  window_->window.draw();
  EXPECT_TRUE(composer().form().isolate());
  EXPECT_FALSE(window_->window.element_bounds("isolate-hint/0")) << "an isolated thread needs no warning";
  const auto stored = cache_->with([](services::DesktopCache& c) { return c.kv_get("last_isolate"); });
  EXPECT_EQ(stored, "1");
}

// The form's chip reads as plain text whether or not the thread gets a
// workspace of its own; only a thread's own workspace is named in accent.
TEST_F(ComposerHost, TheNewThreadFormsChipKeepsItsLabelPlainWhenIsolated) {
  const std::string repo = add_repo("plain");
  const std::string project_id = project(repo)->id;
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.set_isolate(true, nullptr, c);
    composer.open_new_thread_pane(ThreadTarget{"box", project_id}, nullptr, c);
    composer.shared().request_vcs_status("box", repo);
  });
  ASSERT_TRUE(drawn("ws-chip"));
  EXPECT_NE(access().find("button \"workspace from HEAD\""), std::string::npos) << access();
  const ui::Bounds chip = *window_->window.element_bounds("ws-chip");
  const ui::Rgba fg_1 = widgets::current_theme().fg_1;
  std::size_t runs = 0;
  for (const auto& command : window_->window.window().scene().commands) {
    const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command);
    if (!glyphs || !chip.contains(glyphs->bounds.center())) continue;
    for (const auto& run : *glyphs->runs) {
      ++runs;
      EXPECT_EQ(run.colour, QColor(fg_1.r, fg_1.g, fg_1.b, fg_1.a));
    }
  }
  EXPECT_GT(runs, 0u) << "the chip's label is drawn";
}

TEST_F(ComposerHost, AWorktreeThreadNamesItsFolderAndOffersToLeaveIt) {
  const std::string repo = add_repo("work");
  const std::string id = open_new_thread_pane(repo, true);
  ASSERT_TRUE(until([&] {
    const auto* t = box().threads.find_thread_row(id);
    return t && t->workspace && !t->setup;
  }));
  const std::string workspace = *box().threads.find_thread_row(id)->workspace;
  const std::string folder(last_path_component(workspace));
  ASSERT_TRUE(drawn("ws-chip"));
  EXPECT_NE(access().find("button \"" + folder + "\""), std::string::npos) << access();
  ASSERT_TRUE(window_->window.simulate_click("ws-chip"));
  ASSERT_TRUE(drawn("ws-rm"));
  EXPECT_NE(access().find("Back to project, remove the worktree"), std::string::npos);
  EXPECT_NE(access().find("The workspace is clean."), std::string::npos) << access();
  ASSERT_TRUE(window_->window.simulate_click("ws-detach"));
  ASSERT_TRUE(until([&] {
    const auto* t = box().threads.find_thread_row(id);
    return t && !t->workspace;
  }));
  EXPECT_TRUE(std::filesystem::exists(workspace)) << "detached, the worktree stays on disk";
}

// A base chosen in the thread pane moves the thread into a workspace made
// from it on its host; in the new-thread form it only sets the isolation,
// which the next start restores.
TEST_F(ComposerHost, ChoosingABaseMovesAThreadIntoAWorkspaceOrIsolatesTheNewOne) {
  const std::string repo = add_repo("work");
  // The checkout moves on past the branch the workspace is to start from.
  std::ofstream(std::filesystem::path(repo) / "b.txt") << "two\n";
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-q", "-m", "second"});
  const auto rev = [&](const std::string& dir, std::string_view ref) {
    auto r = proc::run_capture({"git", "-C", dir, "rev-parse", std::string(ref)}, 30s);
    return r && r->exit_code == 0 ? r->output : "";
  };
  const std::string id = open_new_thread_pane(repo, false);
  const auto row = [&] { return box().threads.find_thread_row(id); };
  const auto choose = [&](std::string_view base) {
    ASSERT_TRUE(drawn("ws-chip"));
    ASSERT_TRUE(window_->window.simulate_click("ws-chip"));
    ASSERT_TRUE(drawn(base));
    ASSERT_TRUE(window_->window.simulate_click(base));
    window_->window.draw();
    EXPECT_FALSE(window_->window.element_bounds("base-list")) << "the choice closes the menu";
  };
  choose("base/feature-x");
  ASSERT_TRUE(until([&] { return row() && row()->workspace && !row()->setup; }));
  EXPECT_EQ(rev(*row()->workspace, "HEAD"), rev(repo, "feature-x"));
  EXPECT_NE(rev(repo, "HEAD"), rev(repo, "feature-x"));

  const std::string project_id = project(repo)->id;
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.open_new_thread_pane(ThreadTarget{"box", project_id}, nullptr, c);
    composer.shared().request_vcs_status("box", repo);
  });
  const auto last_isolate = [&] { return cache_->with([](services::DesktopCache& c) { return c.kv_get("last_isolate"); }); };
  choose("base/feature-x");
  EXPECT_NE(access().find("button \"workspace from feature-x\""), std::string::npos) << access();
  EXPECT_EQ(last_isolate(), "1");
  choose("base/none");
  EXPECT_NE(access().find("button \"in project\""), std::string::npos) << access();
  EXPECT_EQ(last_isolate(), "0");
}

// A worktree deleted outside the host: the title bar's label turns `warn`
// and a banner offers the ways out, each asked of the host, until the
// host's summary of the thread says it is mended.
TEST_F(ComposerHost, AWorkspaceRemovedOutsideWarnsUntilItIsRecreatedOrTheThreadMovesBack) {
  const std::string repo = add_repo("work");
  const std::string id = open_new_thread_pane(repo, true);
  const auto row = [&] { return box().threads.find_thread_row(id); };
  ASSERT_TRUE(until([&] { return row() && row()->workspace && !row()->setup; }));
  ASSERT_TRUE(drawn("ws-chip"));
  EXPECT_FALSE(window_->window.element_bounds("ws-recreate"));
  // The host looks for missing workspaces every few seconds.
  const auto removed_and_noticed = [&] {
    std::filesystem::remove_all(*row()->workspace);
    return time::poll_until([&] {
      cx_.run_until_parked();
      window_->window.draw();
      return row()->workspace_missing && window_->window.element_bounds("ws-back").has_value();
    }, std::chrono::seconds(120));
  };
  // The label's glyphs in `warn`: right of the thread's title, on its line.
  const auto warn_runs = [&] {
    const ui::Rgba warn = widgets::current_theme().warn;
    const auto title = window_->window.element_bounds("thread-title");
    std::size_t runs = 0;
    for (const auto& command : window_->window.window().scene().commands) {
      const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command);
      if (!title || !glyphs) continue;
      const ui::Point at = glyphs->bounds.center();
      if (at.x < title->right() || at.y < title->top() || at.y >= title->bottom()) continue;
      for (const auto& run : *glyphs->runs) runs += run.colour == QColor(warn.r, warn.g, warn.b, warn.a);
    }
    return runs;
  };
  EXPECT_EQ(warn_runs(), 0u);

  ASSERT_TRUE(removed_and_noticed());
  const std::string shown = access();
  EXPECT_NE(shown.find("The thread's workspace was removed outside velmoran."), std::string::npos) << shown;
  EXPECT_NE(shown.find(*row()->workspace), std::string::npos) << "the whole path";
  EXPECT_GT(warn_runs(), 0u) << "the label turns warn with the banner";
  ASSERT_TRUE(window_->window.simulate_click("ws-recreate"));
  ASSERT_TRUE(until([&] {
    window_->window.draw();
    return row()->workspace && !row()->workspace_missing && std::filesystem::exists(*row()->workspace) &&
           !window_->window.element_bounds("ws-recreate");
  }));

  ASSERT_TRUE(removed_and_noticed());
  ASSERT_TRUE(window_->window.simulate_click("ws-back"));
  ASSERT_TRUE(until([&] {
    window_->window.draw();
    return !row()->workspace && !window_->window.element_bounds("ws-back");
  }));
}

TEST_F(ComposerHost, AStoppedHostShowsOffline) {
  const std::string repo = add_repo("work");
  open_new_thread_pane(repo, false);
  ASSERT_TRUE(drawn("send"));
  EXPECT_EQ(access().find("host offline"), std::string::npos);
  host_->stop();
  ASSERT_TRUE(until([&] {
    window_->window.draw();
    return access().find("host offline") != std::string::npos;
  }));
}

}  // namespace
}  // namespace velmoran::desktop::app
