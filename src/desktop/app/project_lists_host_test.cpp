// The lists against two real hosts: groups made from real git origins,
// what the group controls write to desktop.db and what the thread actions
// deliver to each host's service.db, read back with the sqlite3 program.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "desktop/app/held_database_test_support.hpp"
#include "desktop/app/real_host_test_support.hpp"
#include "desktop/input/key_bindings.hpp"

namespace velmoran::desktop::app {

using lists::ProjectLists;
using shell::ArchiveDialog;
using shell::ProjectGroup;
using shell::ProjectGroups;
namespace pane = thread::pane;

namespace {

using namespace std::chrono_literals;

// Runs a program for at most 30 s and returns its output. A non-zero exit or a failed start marks
// the test as failed but does not stop it, so the caller goes on with whatever output there was,
// or with an empty string. The failure message reads argv[1], so pass at least one argument after
// the program.
std::string run(const std::vector<std::string>& argv) {
  proc::SpawnOptions options;
  options.env = proc::current_environment();
  // The child gets the test's own environment plus a git identity, because git commit in prepare()
  // would refuse to run on a machine with no user name and email configured.
  for (const char* v : {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@t"}) {
    options.env->push_back(v);
  }
  auto done = proc::run_capture(argv, 30s, options);
  EXPECT_TRUE(done && done->exit_code == 0) << argv[0] << " " << argv[1] << ": "
                                            << (done ? done->output : done.error().full());
  return done ? done->output : "";
}

// The timeout lets sqlite3 wait up to 5 s for a lock that the model or a host holds on the same
// file. The result is the program's raw text: each row ends in a newline, so a true condition
// reads "1\n", and a query without rows gives "".
std::string sql(const std::filesystem::path& db, const std::string& query) {
  return run({"sqlite3", "-cmd", ".timeout 5000", db.string(), query});
}

class ProjectListsHost : public RealHost {
 protected:
  // Makes RealHost start "far" as well and wait for its connection. The tests below reach it as
  // hosts[2].
  [[nodiscard]] bool second_host() const override { return true; }
  // Ignores the host folder it is given: the repositories lie directly under dir_, beside the
  // folders of both hosts. It runs before either host starts.
  void prepare(const std::filesystem::path&) override {
    const auto d = dir_.path();
    // Both clones get this bare repository as their origin. That shared origin is what puts
    // box-app and far-app into one group although their folder names and hosts differ.
    run({"git", "init", "-q", "--bare", (d / "o.git").string()});
    for (const char* clone : {"box-app", "far-app"}) run({"git", "clone", "-q", (d / "o.git").string(), (d / clone).string()});
    // Gives box-app a HEAD. The commit is made after both clones and never pushed, so far-app and
    // the origin stay without commits.
    run({"git", "-C", (d / "box-app").string(), "commit", "-q", "--allow-empty", "-m", "first"});
    // A directory without a repository has no origin to group by, so it becomes a group of its
    // own.
    std::filesystem::create_directories(d / "plain");
  }
  void SetUp() override {
    RealHost::SetUp();
    // RealHost::SetUp binds no keys, and type_rename() commits with an Enter keystroke.
    ASSERT_TRUE(input::bind_keys(cx_.app()));
    add_project("box", dir_.path() / "box-app");
    add_project("box", dir_.path() / "plain");
    add_project("far", dir_.path() / "far-app");
    // The host adds them side by side: the clone, which reads its origin, may come last.
    ASSERT_TRUE(until([&] { return project_id("box", "box-app") && project_id("box", "plain") && project_id("far", "far-app"); }));
  }
  // Only sends the request and returns before the host has answered. Whoever needs the project
  // must wait until project_id() finds it.
  void add_project(const std::string& host, const std::filesystem::path& path) {
    update([&](Velmoran& v, ui::Context<Velmoran>&) {
      v.shared().send_to_host(host, protocol::request::AddProject{v.shared().next_request_id(), path.string()});
    });
  }
  // Finds a project by the end of its path and returns the first match, so the folder names must
  // not be suffixes of one another. It gives nullopt while the host has not listed the project;
  // the tests dereference the result directly because SetUp has already waited for all three.
  std::optional<std::string> project_id(const std::string& host, std::string_view folder) {
    for (const auto& h : root().shared().hosts) {
      if (h.name != host) continue;
      for (const auto& p : h.projects) {
        if (p.path.ends_with(folder)) return p.id;
      }
    }
    return std::nullopt;
  }
  // A thread made on the host, once its list shows it.
  std::string create_thread(const std::string& host, const std::string& project, std::string name,
                            bool workspace = false) {
    update([&](Velmoran& v, ui::Context<Velmoran>&) {
      protocol::request::CreateThread create;
      create.id = v.shared().next_request_id();
      create.project_id = project;
      create.name = name;
      create.workspace = workspace;
      v.shared().send_to_host(host, create);
    });
    std::string id;
    // The id comes from the host's thread list, matched by name, so names must differ within a
    // test. After 30 s without a match the test is marked failed and an empty id is returned.
    EXPECT_TRUE(until([&] {
      for (const auto& h : root().shared().hosts) {
        if (h.name != host) continue;
        for (const auto& t : h.threads.rows()) {
          // For a workspace thread, a row that has the name but no workspace yet does not count:
          // the archive dialog depends on the workspace being known.
          if (t.name == name && (!workspace || t.workspace)) id = t.id;
        }
      }
      return !id.empty();
    }));
    return id;
  }
  // f(ProjectLists&, ui::Context<ProjectLists>&) in the lists' own update.
  template <class F>
  decltype(auto) on_lists(F f) {
    return cx_.app().update(root().parts().lists, f);
  }
  const ProjectGroups& groups() {
    // The spelled-out return type matters: without it the lambda would return a copy, and groups()
    // would hand out a reference to a temporary.
    return on_lists([](ProjectLists& l, ui::Context<ProjectLists>&) -> const ProjectGroups& { return l.groups(); });
  }
  // Looks the group up through its far member, so it works only while far-app is known. The key is
  // returned as a copy, which stays usable after links or removals rebuild the groups.
  std::string app_key() { return groups().holding("far", *project_id("far", "far-app"))->key; }
  std::string tree() {
    // The dump describes the drawn frame, so drawing first brings in what changed since the last
    // one.
    window_->window.draw();
    return window_->window.dump_access_tree();
  }
  bool click(std::string_view id) {
    // Drawing first gives elements that the previous click brought up, such as the items of a menu
    // it opened, a place in the frame. That is why tests can chain clicks without drawing in
    // between. The result is false when nothing with this id can be clicked.
    window_->window.draw();
    const bool clicked = window_->window.simulate_click(id);
    cx_.run_until_parked();
    return clicked;
  }
  // Sets the text directly instead of typing it. A rename must be under way, since rename_input is
  // dereferenced unchecked.
  void put_rename_text(std::string_view text) {
    (void)cx_.app().update(*cx_.app().read(root().parts().lists).state().rename_input,
                           [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
                             t.set_text_if_different(std::string(text), nullptr, c);
                           });
  }
  // Typed into the rename field where it is drawn, then Enter.
  void type_rename(std::string_view text) {
    put_rename_text(text);
    window_->window.draw();
    window_->window.simulate_keystrokes("enter");
    cx_.run_until_parked();
  }
  // A thread's rename field is the thread header's: committed as its Enter would.
  void rename_thread(const std::string& host, const std::string& id, std::string_view text) {
    // The rename has to begin before the text is set, and the two steps need separate updates
    // because put_rename_text() enters the app by itself.
    on_lists([&](ProjectLists& l, ui::Context<ProjectLists>& c) { l.begin_thread_rename(host, id, nullptr, c); });
    put_rename_text(text);
    on_lists([](ProjectLists& l, ui::Context<ProjectLists>& c) { l.commit_rename(true, nullptr, c); });
  }
  std::filesystem::path desk_db() { return dir_.path() / "desk" / "desktop.db"; }
  std::filesystem::path service_db(std::string_view host) { return dir_.path() / host / "data" / "service.db"; }
};

TEST_F(ProjectListsHost, ClonesOfOneOriginAreOneGroupAcrossHostsAndAPlainFolderItsOwn) {
  const std::string box_thread = create_thread("box", *project_id("box", "box-app"), "on box");
  const std::string far_thread = create_thread("far", *project_id("far", "far-app"), "on far");
  const ProjectGroup* app = groups().find(app_key());
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(app->members.size(), 2u);
  // Members stand in the order of the hosts, box before far.
  EXPECT_EQ(app->members[0].host, "box");
  EXPECT_EQ(app->members[1].host, "far");
  EXPECT_EQ(app->threads.size(), 2u);
  const ProjectGroup* plain = groups().holding("box", *project_id("box", "plain"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->name, "plain");
  // Without an origin the key is the host's name, a slash and the project's id.
  EXPECT_EQ(plain->key, "box/" + *project_id("box", "plain"));

  // The Projects page: one row per group; unfolded, a member per host with its thread count.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(pane::Projects{}, nullptr, c); });
  // Groups start folded, so the members' paths and thread counts are drawn only after this click.
  ASSERT_TRUE(click("exp/" + app_key()));
  std::string shown = tree();
  EXPECT_NE(shown.find("list item \"plain\""), std::string::npos) << shown;
  EXPECT_NE(shown.find(dir_.path().string() + "/far-app"), std::string::npos) << shown;
  // The count is per member: the group holds two threads, one on each host.
  EXPECT_NE(shown.find("\"1 thread\""), std::string::npos) << shown;
  // The group's page holds both hosts' threads, and the new thread starts on the newest one's host.
  ASSERT_TRUE(click("proj/" + app_key()));
  shown = tree();
  // The first "on box" is the thread's name, the second is the row naming its host.
  EXPECT_NE(shown.find("list item \"on box on box\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("list item \"on far on far\""), std::string::npos) << shown;
  // The stored pane is its kind, a newline and the group's key; the last newline is added by
  // sqlite3.
  EXPECT_EQ(sql(desk_db(), "SELECT value FROM kv WHERE key = 'pane'"), "project\n" + app_key() + "\n");
  (void)box_thread;
  (void)far_thread;
}

TEST_F(ProjectListsHost, GroupControlsWriteDesktopDbAndARestartShowsTheSame) {
  const std::string app = app_key();
  const std::string plain = groups().holding("box", *project_id("box", "plain"))->key;
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(pane::Projects{}, nullptr, c); });

  // Rename: trimmed; the derived name deletes the row again.
  ASSERT_TRUE(click("pm/" + app));
  ASSERT_TRUE(click("rename"));
  type_rename("  My App  ");
  EXPECT_EQ(sql(desk_db(), "SELECT group_key || '=' || name FROM project_names"), app + "=My App\n");
  EXPECT_NE(tree().find("list item \"My App\""), std::string::npos);
  ASSERT_TRUE(click("pm/" + app));
  ASSERT_TRUE(click("rename"));
  type_rename("box-app");
  EXPECT_EQ(sql(desk_db(), "SELECT count(*) FROM project_names"), "0\n");
  // Blanks alone give the derived name back too.
  ASSERT_TRUE(click("pm/" + app));
  ASSERT_TRUE(click("rename"));
  type_rename("Custom");
  // Proves that a row exists, so that the count of 0 after the blanks shows a deletion and not a
  // name that was never stored.
  ASSERT_EQ(sql(desk_db(), "SELECT count(*) FROM project_names"), "1\n");
  ASSERT_TRUE(click("pm/" + app));
  ASSERT_TRUE(click("rename"));
  type_rename(" \t ");
  EXPECT_EQ(sql(desk_db(), "SELECT count(*) FROM project_names"), "0\n");

  // Link the app group into plain through the picker; then unlink all.
  ASSERT_TRUE(click("pm/" + plain));
  ASSERT_TRUE(click("link"));
  std::string shown = tree();
  EXPECT_NE(shown.find("Link into plain"), std::string::npos) << shown;
  ASSERT_TRUE(click("lnk/" + app));
  // Linking writes one row per project of the group that was linked, here box-app on box and
  // far-app on far, each pointing at plain's key. The plain project itself gets no row.
  EXPECT_EQ(sql(desk_db(), "SELECT host || ' ' || group_key FROM links ORDER BY host"),
            "box " + plain + "\nfar " + plain + "\n");
  ASSERT_EQ(groups().groups.size(), 1u);
  ASSERT_TRUE(click("pm/" + plain));
  shown = tree();
  EXPECT_NE(shown.find("\"Unlink all\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("Remove from far"), std::string::npos) << shown;
  ASSERT_TRUE(click("unlink"));
  EXPECT_EQ(sql(desk_db(), "SELECT count(*) FROM links"), "0\n");
  ASSERT_EQ(groups().groups.size(), 2u);

  // Pin and a drag of plain above app.
  ASSERT_TRUE(click("pin/" + app));
  EXPECT_EQ(sql(desk_db(), "SELECT value FROM kv WHERE key = 'pinned_projects'"), "[\"" + app + "\"]\n");
  // Pinning may have changed the rows, so a new frame is drawn before their bounds are read.
  window_->window.draw();
  const auto first = window_->window.element_bounds("proj/" + groups().groups[0].key);
  const auto second = window_->window.element_bounds("proj/" + groups().groups[1].key);
  ASSERT_TRUE(first && second);
  // Copied before the drag, since afterwards index 1 names another group.
  const std::string moved = groups().groups[1].key;
  window_->window.simulate_drag(second->center(), first->center());
  cx_.run_until_parked();
  EXPECT_EQ(groups().groups[0].key, moved);
  const std::string order = sql(desk_db(), "SELECT value FROM kv WHERE key = 'group_order'");
  // The order is stored as a JSON array of strings. The opening bracket and quote take offsets 0
  // and 1, so a key found at offset 2 is the first entry.
  EXPECT_EQ(order.find(moved), 2u) << order;

  // A second window over the same desktop.db shows the same.
  const auto before = cx_.app().read(root().parts().lists).state().links.pinned;
  // The pins were copied above because root() reads through window_ and cannot be used from here
  // on. The new window is given the same cache_, so its lists start from what was stored.
  window_.reset();
  auto setup = app::Setup{dir_.path() / "desk", dir_.path() / "desk", 1, std::nullopt, time::wall_ms};
  auto again = cx_.open_window<Velmoran>(
      [&](ui::Window&, ui::Context<Velmoran>& c) { return app_new(cache_, services::default_config(), setup, c); });
  const ProjectLists& lists_again = cx_.app().read(cx_.app().read(again.root).parts().lists);
  EXPECT_EQ(lists_again.state().links.pinned, before);
  EXPECT_EQ(lists_again.state().links.order.front(), moved);
}

TEST_F(ProjectListsHost, RemovingAMemberReachesItsHostAndAFailedWriteIsOneWarningAndOneToast) {
  const std::string app = app_key();
  const std::string far_project = *project_id("far", "far-app");
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(pane::Projects{}, nullptr, c); });
  ASSERT_TRUE(click("pm/" + app));
  ASSERT_TRUE(click("rm/far/" + far_project));
  // Asks far's own database, which shows that the request arrived. The project's row stays and
  // only gets a deleted_at.
  ASSERT_TRUE(time::poll_until([&] {
    return sql(service_db("far"), "SELECT deleted_at IS NOT NULL FROM projects WHERE id = '" + far_project + "'") ==
           "1\n";
  }, 30s));
  // The host's change still has to travel back to the model. The group survives with its box
  // member alone.
  ASSERT_TRUE(until([&] { return groups().find(app) && groups().find(app)->members.size() == 1; }));

  // Another process holds desktop.db: the name shows all the same.
  HeldDatabase held(desk_db());
  log::Capture capture;
  // Counted beforehand, because earlier steps may have left toasts of their own.
  const std::size_t toasts = root().shared().toasts.entries().size();
  // Two writes fail in a row: each logs a warning, but only the first raises a toast.
  on_lists([&](ProjectLists& l, ui::Context<ProjectLists>& c) {
    l.set_group_name(app, "Locked out", c);
    l.set_project_pinned(app, true, c);
  });
  EXPECT_EQ(groups().find(app)->name, "Locked out");
  std::size_t warnings = 0;
  for (const auto& m : capture.messages()) warnings += m.find("project groups not saved") != std::string::npos;
  EXPECT_EQ(warnings, 2u);
  EXPECT_EQ(root().shared().toasts.entries().size(), toasts + 1) << "only the first failure of a run is a toast";
}

TEST_F(ProjectListsHost, ThreadActionsReachTheHostAndWaitForOneThatIsAway) {
  const std::string plain_thread = create_thread("box", *project_id("box", "plain"), "plain one");
  const std::string isolated = create_thread("box", *project_id("box", "box-app"), "isolated", true);
  const std::string far_thread = create_thread("far", *project_id("far", "far-app"), "far one");
  const auto box_db = service_db("box");
  const auto far_db = service_db("far");
  // Takes any SQL expression over a thread's row. A missing row gives "", which equals neither
  // "1\n" nor "0\n", so a wait on it goes on.
  auto column = [](const std::filesystem::path& db, const std::string& what, const std::string& id) {
    return sql(db, "SELECT " + what + " FROM threads WHERE id = '" + id + "'");
  };

  // Snooze and wake from the Inbox row; archive and restore without a workspace at once.
  ASSERT_TRUE(click("snooze/box/" + plain_thread));
  ASSERT_TRUE(until([&] { return column(box_db, "snoozed_at IS NOT NULL", plain_thread) == "1\n"; }));
  ASSERT_TRUE(click("arch/box/" + plain_thread));
  ASSERT_TRUE(until([&] { return column(box_db, "archived_at IS NOT NULL", plain_thread) == "1\n"; }));
  on_lists([&](ProjectLists& l, ui::Context<ProjectLists>& c) { l.archive_thread("box", plain_thread, false, 2, c); });
  ASSERT_TRUE(until([&] { return column(box_db, "archived_at IS NOT NULL", plain_thread) == "0\n"; }));

  // A workspace on a connected host: the dialog asks first.
  window_->window.draw();
  // The same button archived plain_thread at once; this thread has a workspace, so the click only
  // opens the dialog.
  ASSERT_TRUE(click("arch/box/" + isolated));
  EXPECT_TRUE(root().shared().menus.is_open(ArchiveDialog{"box", isolated, 2}));
  EXPECT_NE(tree().find("Archive, keep workspace on disk"), std::string::npos);
  ASSERT_TRUE(click("arch-keep"));
  ASSERT_TRUE(until([&] { return column(box_db, "archived_at IS NOT NULL", isolated) == "1\n"; }));

  // Rename: sent once; the same name sends nothing.
  rename_thread("far", far_thread, " renamed ");
  ASSERT_TRUE(until([&] { return column(far_db, "name", far_thread) == "renamed\n"; }));
  // Waits for the first rename to leave the outbox. Otherwise the checks below could not tell it
  // from a second change.
  ASSERT_TRUE(until([&] { return root().shared().hosts[2].outbox.changes().empty(); }));
  rename_thread("far", far_thread, "renamed");
  EXPECT_TRUE(root().shared().hosts[2].outbox.changes().empty());
  // Blanks alone keep the name and send nothing.
  rename_thread("far", far_thread, "  ");
  EXPECT_TRUE(root().shared().hosts[2].outbox.changes().empty());
  EXPECT_EQ(root().shared().hosts[2].threads.find_thread_row(far_thread)->name, "renamed");

  // A host that is away archives at once; the change reaches it when it is back.
  far_->stop();
  // The model must have noticed the loss before the next steps, which test what it does with an
  // offline host.
  ASSERT_TRUE(until([&] { return !root().shared().hosts[2].connected(); }));

  // The dialog's choices on a host that went away meanwhile: the toast, and
  // nothing sent, archived or closed.
  const ArchiveDialog far_dialog{"far", far_thread, 2};
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    // far_thread was made without a workspace. Setting one on the model's row alone gives the
    // dialog something to decide about; the host is down and never hears of it.
    for (auto& t : v.shared().hosts[2].threads.edit()) {
      if (t.id == far_thread) t.workspace = "far-workspace";
    }
    v.shared().open_menu(far_dialog, c.app());
  });
  // Each refused choice leaves the dialog open, so the second can be clicked without opening it
  // again.
  for (const char* choice : {"arch-rm", "arch-keep"}) {
    ASSERT_TRUE(click(choice)) << choice;
    EXPECT_EQ(root().shared().toasts.entries().back().text, "far is offline") << choice;
    EXPECT_TRUE(root().shared().menus.is_open(far_dialog)) << choice;
    EXPECT_FALSE(root().shared().hosts[2].threads.find_thread_row(far_thread)->archived) << choice;
    EXPECT_TRUE(root().shared().hosts[2].threads.find_thread_row(far_thread)->workspace) << choice;
    EXPECT_TRUE(root().shared().hosts[2].outbox.changes().empty()) << choice;
  }
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().close_menu(c.app()); });
  // Called directly, the archive shows in the model's row at once and waits in the outbox as a
  // single change.
  on_lists([&](ProjectLists& l, ui::Context<ProjectLists>& c) { l.archive_thread("far", far_thread, true, 2, c); });
  EXPECT_TRUE(root().shared().hosts[2].threads.find_thread_row(far_thread)->archived);
  EXPECT_EQ(root().shared().hosts[2].outbox.changes().size(), 1u);
  // The same port keeps the address in hosts.toml valid, and the same folder keeps the service.db
  // that holds the thread.
  far_.emplace(dir_.path() / "far", far_port_);
  // Running the app inside the poll lets it reconnect and deliver the waiting change. The limit is
  // 60 s, twice that of until().
  ASSERT_TRUE(time::poll_until([&] {
    cx_.run_until_parked();
    return column(far_db, "archived_at IS NOT NULL", far_thread) == "1\n";
  }, 60s));
}

}  // namespace
}  // namespace velmoran::desktop::app
