/*
 * Checks the plain functions behind the sidebar, the motion curves, the add-project dialog, the
 * caption's placement record and the link menu, with no window or connected host. Most tests walk
 * a table of inputs and expected results, and stream the input or a case name into the failure
 * message so a broken row can be told from its neighbours. Thread cases start from one small
 * summary builder and set the fields they are about. Many expectations are exact texts or pixel
 * figures, so a change of wording or row height has to be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/app/add_project.hpp"
#include "desktop/app/caption.hpp"
#include "desktop/app/link_menu.hpp"
#include "desktop/app/motion.hpp"
#include "desktop/app/panels.hpp"
#include "desktop/app/sidebar_model.hpp"

namespace velmoran::desktop::app {
namespace {

// The update time of 100 is what the unread cases measure against: a thread whose seen_at is also
// 100 counts as read. The name stays unset, which is why the hover lines start with "Untitled".
protocol::ThreadSummary summary(std::string id) {
  protocol::ThreadSummary t;
  t.id = std::move(id);
  t.updated_at = 100;
  return t;
}

// The expected pairs are inbox, then workpool. The value is read as words parted by any
// whitespace, in any order: case matters, so "Inbox" folds nothing, and an unknown word such as
// "other" is skipped without spoiling the rest. A value that was never stored differs from one
// naming no section, since it folds the Workpool.
TEST(SidebarModel, FoldsReadAndWriteTheirKvValue) {
  const std::pair<std::optional<std::string>, std::pair<bool, bool>> reads[] = {
      {std::nullopt, {false, true}},           {"", {false, false}},
      {"workpool  inbox", {true, true}},       {"Inbox", {false, false}},
      {"inbox other", {true, false}},          {"\tworkpool\n", {false, true}},
  };
  for (const auto& [value, folded] : reads) {
    const SectionFolds f = parse_collapsed(value);
    EXPECT_EQ(std::pair(f.inbox, f.workpool), folded) << value.value_or("(none)");
  }
  // Writing has one fixed order, inbox first with a single space, whatever order was read.
  EXPECT_EQ(collapsed_value({true, true}), "inbox workpool");
  EXPECT_EQ(collapsed_value({false, true}), "workpool");
  EXPECT_EQ(collapsed_value({false, false}), "");
}

// The whole text must be a number, so "264px" falls back instead of giving 264. "nan" and "inf" do
// parse as floats and need the separate finite check, or they would reach the layout as a width.
TEST(SidebarModel, WidthIsAFiniteNumberElseTheDefault) {
  const std::pair<std::optional<std::string>, float> reads[] = {
      {"264", 264}, {"263.5", 263.5f}, {std::nullopt, 240}, {"nan", 240}, {"inf", 240},
      {"-inf", 240}, {"wide", 240},    {"264px", 240},     {"", 240},
  };
  for (const auto& [value, width] : reads) {
    EXPECT_EQ(parse_width(value, kDefaultSidebarWidth), width) << value.value_or("(none)");
  }
}

// The first argument holds one flag per card, and the second adds 4 px, but only when there is a
// card: an empty list stays at 0. Pinned rows take 32 px each plus 4 px of padding, so three give
// 3 x 32 + 4 = 100, and none drops the padding as well.
TEST(SidebarModel, HeightCapsFollowTheCards) {
  EXPECT_EQ(card_list_cap({true, false}, false), 134);
  EXPECT_EQ(card_list_cap({true, false}, true), 138);
  EXPECT_EQ(card_list_cap({}, true), 0);
  EXPECT_EQ(pinned_threads_cap(3), 100);
  EXPECT_EQ(pinned_threads_cap(0), 0);
}

// The arguments are the pointer's y, the list's top, the UI scale and the row count. The slot is
// the distance from the top divided by 32 px times the scale, then clamped: 500 gives 400 / 32 =
// 12.5, cut to the last index 2, and 10 gives a negative distance, raised to 0.
TEST(SidebarModel, PinnedDropIndexClampsToTheRowsAndNeedsOne) {
  EXPECT_EQ(pinned_drop_index(500, 100, 1, 3), 2u);  // below the last row
  EXPECT_EQ(pinned_drop_index(10, 100, 1, 3), 0u);   // above the first
  // 40 px into the list is 40 / 32 = 1.25, slot 1; at scale 1.5 the same 40 px is 40 / 48 = 0.83,
  // still slot 0.
  EXPECT_EQ(pinned_drop_index(100 + 40, 100, 1, 3), 1u);
  EXPECT_EQ(pinned_drop_index(100 + 40, 100, 1.5f, 3), 0u);  // 48 px slots
  EXPECT_EQ(pinned_drop_index(140, 100, 1, 0), std::nullopt);
  // NaN compares false with everything and has no defined conversion to an integer, so it needs an
  // answer of its own before the slot is computed.
  EXPECT_EQ(pinned_drop_index(NAN, 100, 1, 2), 0u);
}

// An ask outranks a run, and a run outranks the archived flag. The two card flags do not follow
// from the class alone: a thread that asks while it still runs is Asking, yet offers no actions
// and is not unread.
TEST(SidebarModel, ThreadStateOrderAndCardFlags) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; their
    // auto& parameter is deduced from this signature.
    void (*set)(protocol::ThreadSummary&);
    ThreadClass state;
    bool actions, unread;
  };
  const Case cases[] = {
      {"running", [](auto& t) { t.running_since = 1; }, ThreadClass::Running, false, false},
      {"archived and running", [](auto& t) { t.running_since = 1, t.archived = true; }, ThreadClass::Running, false, false},
      {"jobs", [](auto& t) { t.jobs = 1; }, ThreadClass::Working, false, false},
      {"asking", [](auto& t) { t.asks.emplace_back(); }, ThreadClass::Asking, true, true},
      {"asking while running", [](auto& t) { t.asks.emplace_back(), t.running_since = 1; }, ThreadClass::Asking, false, false},
      {"done", [](auto&) {}, ThreadClass::Idle, true, true},
      {"done and seen", [](auto& t) { t.seen_at = 100; }, ThreadClass::Idle, true, false},
      {"snoozed", [](auto& t) { t.snoozed = true; }, ThreadClass::Snoozed, true, true},
      {"archived", [](auto& t) { t.archived = true; }, ThreadClass::Archived, false, false},
  };
  // Each case starts from a fresh summary, so no flag set by one row leaks into the next.
  for (const auto& c : cases) {
    auto t = summary("t");
    c.set(t);
    // No host: nothing below the thread can be looked up.
    EXPECT_EQ(card_class(nullptr, t), c.state) << c.name;
    EXPECT_EQ(card_actions_allowed(nullptr, t), c.actions) << c.name;
    EXPECT_EQ(card_unread(nullptr, t), c.unread) << c.name;
  }
  // Pins the numbers themselves. The table above compares by name and would still pass if the
  // enumerators were reordered.
  EXPECT_EQ(static_cast<int>(ThreadClass::Running), 0);
  EXPECT_EQ(static_cast<int>(ThreadClass::Working), 1);
  EXPECT_EQ(static_cast<int>(ThreadClass::Asking), 2);
  EXPECT_EQ(static_cast<int>(ThreadClass::Idle), 3);
  EXPECT_EQ(static_cast<int>(ThreadClass::Snoozed), 4);
  EXPECT_EQ(static_cast<int>(ThreadClass::Archived), 5);
}

// Both separators count on every platform, since a workspace path may come from a host with
// another system. A trailing separator is ignored, so "fix-login/" still gives "fix-login", while
// a path that is only "/" is kept whole.
TEST(SidebarModel, ThreadLabelIsTheWorkspaceFolderElseTheBranch) {
  const std::pair<std::string, std::string> workspaces[] = {
      {"/home/u/src/app/.worktrees/fix-login/", "fix-login"}, {"D:\\work\\feature", "feature"},
      {"a/b\\c", "c"}, {"/", "/"}, {"", ""},
  };
  for (const auto& [path, label] : workspaces) {
    auto t = summary("t");
    t.workspace = path;
    EXPECT_EQ(sidebar_thread_label(t, nullptr), label) << path;
  }
  // With no workspace the label comes from the directory status, which may be null or may have no
  // branch yet; both give an empty label.
  auto t = summary("t");
  DirectoryStatus status;
  EXPECT_EQ(sidebar_thread_label(t, nullptr), "");
  EXPECT_EQ(sidebar_thread_label(t, &status), "");
  status.branch = "main";
  EXPECT_EQ(sidebar_thread_label(t, &status), "main");
}

// The project, host and duration texts are passed in ready made: running_since only selects the
// "running for" line, whose "2m" is the last argument.
TEST(SidebarModel, HoverLinesLeaveOutWhatIsNotThere) {
  auto t = summary("t");
  t.running_since = 1;
  t.model = "m";
  t.effort = "high";
  t.free_jobs = 1;
  EXPECT_EQ(card_hover_lines(t, "app", "far", "2m"),
            (std::vector<std::string>{"Untitled", "app, far", "m (high)", "running for 2m", "1 job left running"}));
  t.running_since.reset();
  t.name = "fix";
  t.effort.reset();
  t.free_jobs = 3;
  // No run and no last run means no duration line. The project and host always share a line, so an
  // empty project leaves the comma in front.
  EXPECT_EQ(card_hover_lines(t, "", "far", ""), (std::vector<std::string>{"fix", ", far", "m", "3 jobs left running"}));
  t.last_run_ms = 5000;
  // Index 3 because the last-run line comes after the model and before the jobs left running.
  EXPECT_EQ(card_hover_lines(t, "", "far", "5s")[3], "last run 5s");
}

TEST(SidebarModel, UpdateMenuTextsFromTheUpdateState) {
  AppUpdate update;
  // In MiB the figures are 80 in total, 12 received and 1.5 a second: 83886080 / 1048576 = 80.
  update.downloading = AppUpdate::Downloading{"0.0.13", AppUpdate::Progress::Total, 83'886'080, 12'582'912, 1'572'864};
  auto rows = update_menu_rows(update, false, 0);
  EXPECT_EQ(rows.hints, (std::vector<std::string>{"Downloading Velmoran 0.0.13", "12/80 MiB, 1.5 MiB/s"}));
  EXPECT_FALSE(rows.action);
  // Without a total only the "/80" goes; without any figures the whole second line does, leaving
  // one hint.
  update.downloading->progress = AppUpdate::Progress::NoTotal;
  EXPECT_EQ(update_menu_rows(update, false, 0).hints[1], "12 MiB, 1.5 MiB/s");
  update.downloading->progress = AppUpdate::Progress::NoFigures;
  EXPECT_EQ(update_menu_rows(update, false, 0).hints.size(), 1u);

  // Assigning a whole new AppUpdate also clears the download, so only the ready state is left to
  // choose the rows.
  update = AppUpdate{std::nullopt, AppUpdate::Ready{"0.0.13"}};
  rows = update_menu_rows(update, false, 1);
  EXPECT_EQ(rows.hints, std::vector<std::string>{"Velmoran 0.0.13 is ready"});
  EXPECT_EQ(rows.action, (std::pair<std::string, std::string>{"update-idle", "Restart when idle"}));
  EXPECT_EQ(rows.detail, "1 agent working");
  EXPECT_EQ(update_menu_rows(update, false, 3).detail, "3 agents working");
  // With no agent working there is nothing to wait for, so the action's id changes from
  // update-idle to update-now.
  EXPECT_EQ(update_menu_rows(update, false, 0).action->first, "update-now");
  // A restart already pending turns the action into its cancel, and the detail no longer gives the
  // count.
  rows = update_menu_rows(update, true, 2);
  EXPECT_EQ(rows.action->second, "Cancel restart");
  EXPECT_EQ(rows.detail, "waiting for agents");
}

// The first outdated host in host order warns; its name shows only beside others.
TEST(SidebarModel, ProxyWarningNamesTheFirstOutdatedHost) {
  std::vector<HostEntry> hosts(3);
  hosts[0].name = "local";
  hosts[1].name = "b";
  hosts[2].name = "c";
  EXPECT_FALSE(proxy_warning(hosts));
  // The last host is marked first, to show that position in the list decides and not the order in
  // which the records came.
  hosts[2].proxy_update = protocol::ProxyUpdate{"6.1.0", "6.9.2"};
  hosts[1].proxy_update = protocol::ProxyUpdate{"6.0.0", "6.9.2"};
  const auto warning = proxy_warning(hosts);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->host, "b");
  EXPECT_EQ(warning->text, "CLIProxyAPI 6.0.0 on b is outdated: update it to 6.9.2");
  // Leaves only "c", so the text drops the host's name.
  hosts.erase(hosts.begin(), hosts.begin() + 2);
  EXPECT_EQ(proxy_warning(hosts)->text, "CLIProxyAPI 6.1.0 is outdated: update it to 6.9.2");
}

// The first argument is progress from 0 to 1, so marks known in time are divided by the full
// length, as in 350 / 2250.
TEST(MotionCurves, ValuesAtTheirMarks) {
  EXPECT_FLOAT_EQ(fade_in_stagger(350.f / 2250, 0).opacity, 0);
  EXPECT_NEAR(fade_in_stagger(1000.f / 2250, 0).opacity, 1, 1e-4);
  EXPECT_NEAR(fade_in_stagger(0, 2).left, 20, 1e-4);
  EXPECT_NEAR(fade_in_stagger(0, 0).top, 10, 1e-4);
  EXPECT_FLOAT_EQ(fade_in_delayed(0.1f, 1000, 100, 24).opacity, 0);
  EXPECT_NEAR(fade_in_delayed(0.62f, 1000, 100, 24).opacity, 1, 1e-4);
  EXPECT_NEAR(fade_in_delayed(0.1f, 1000, 100, 24).left, 24, 1e-4);
  const ui::Point half = pointer_glide(0.5f, {0.1f, 0.2f}, {0.3f, 0.6f});
  EXPECT_NEAR(half.x, 0.2f, 1e-6);
  EXPECT_NEAR(half.y, 0.4f, 1e-6);

  // At its end the ripple is 48 wide and starts at -24, half its size to the left, which keeps it
  // centred on the click.
  const MotionStep end = click_ripple(1);
  EXPECT_FLOAT_EQ(end.size, 48);
  EXPECT_FLOAT_EQ(end.left, -24);
  EXPECT_FLOAT_EQ(end.opacity, 0);
  const MotionStep start = click_ripple(0.3685f);
  EXPECT_NEAR(start.size, 8, 0.1);
  EXPECT_GT(start.opacity, 0.99f);
  // Before its starting mark near 0.3685 the ripple is not drawn at all.
  EXPECT_FLOAT_EQ(click_ripple(0.2f).opacity, 0);

  const ui::Rgba a{0, 0, 0, 255}, b{200, 100, 50, 255};
  // The shimmer is fully the second colour halfway and fully the first at both ends, so a repeat
  // joins without a jump. "wörking" has 8 bytes in UTF-8 but needs 7 colours.
  for (const auto& c : working_shimmer(0.5f, "wörking", a, b)) EXPECT_EQ(c, b);
  const auto back = working_shimmer(1, "wörking", a, b);
  EXPECT_EQ(back.size(), 7u);  // characters, not bytes
  for (const auto& c : back) EXPECT_EQ(c, a);
  EXPECT_EQ(working_shimmer(0, "ab", a, b), (std::vector<ui::Rgba>{a, a}));
}

// The folder part keeps its separator, so the two parts joined give back the typed path.
TEST(AddProjectModel, PathsSplitAtEitherSeparator) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"~/", "~/", ""}, {"~/wo", "~/", "wo"}, {"C:\\work\\ap", "C:\\work\\", "ap"}, {"word", "", "word"}, {"", "", ""},
      // Whichever separator comes last splits.
      {"a/b\\c", "a/b\\", "c"}, {"a\\b/c", "a\\b/", "c"}, {"~/src/ap", "~/src/", "ap"},
  };
  for (const auto& [path, dir, name] : cases) {
    EXPECT_EQ(split_dir_path(path), (std::pair<std::string_view, std::string_view>{dir, name})) << path;
  }
}

TEST(AddProjectModel, VisibleDirsNarrowByPrefixAndHideDotFolders) {
  AddProjectDialog d;
  d.listing = true;
  d.listing_dir = "~/";
  d.dirs = dirs::Loaded{{{"work", true}, {".hidden", false}, {"Code", false}, {"cooking", false}}};
  // Holds the dialog by reference, so the same helper sees the later change of dirs to Pending.
  const auto names = [&](std::string_view path) {
    std::vector<std::string> out;
    for (const auto* dir : visible_dirs(d, path)) out.push_back(dir->name);
    return out;
  };
  // The listing's order is kept, and the prefix ignores case: "co" finds both "Code" and
  // "cooking". A dot folder appears only once the typed name itself starts with a dot.
  EXPECT_EQ(names("~/"), (std::vector<std::string>{"work", "Code", "cooking"}));
  EXPECT_EQ(names("~/co"), (std::vector<std::string>{"Code", "cooking"}));
  EXPECT_EQ(names("~/."), std::vector<std::string>{".hidden"});
  EXPECT_TRUE(names("~/x").empty());
  EXPECT_TRUE(names("~/work/").empty());  // another folder than the one listed
  d.dirs = dirs::Pending{};
  EXPECT_TRUE(names("~/").empty());
  // Only the failure of a service that does not know the request is reworded; any other text
  // passes through.
  EXPECT_EQ(listing_failure_text("bad request: unknown variant `list_dirs`"),
            "This host's service can't list directories (too old). Type a full path.");
  EXPECT_EQ(listing_failure_text("no such folder"), "no such folder");
}

// A renamed group is no candidate even though its default name still matches. A group with a
// member on the same host is none either, whatever its name.
TEST(AddProjectModel, LinkCandidatesShareTheNameAndNoHost) {
  const auto group = [](std::string key, std::string name, std::string default_name, std::vector<std::string> hosts) {
    ProjectGroup g{std::move(key), std::move(name), std::move(default_name), {}, {}};
    for (auto& h : hosts) g.members.push_back({h, "p-" + h, "/srv/" + g.default_name, std::nullopt, 0, false});
    return g;
  };
  const ProjectGroup found = group("b/p", "app", "app", {"b"});
  const std::pair<ProjectGroup, bool> cases[] = {
      {group("a/p", "app", "app", {"a"}), true},
      {group("a/q", "My app", "app", {"a"}), false},    // renamed
      {group("a/r", "app", "app", {"a", "b"}), false},  // already on b
      {group("a/s", "other", "other", {"a"}), false},
      {found, false},  // its own group
  };
  for (const auto& [g, wanted] : cases) EXPECT_EQ(is_link_candidate(found, "b", g), wanted) << g.key;

  ProjectGroups groups;
  groups.groups = {group("a/p", "app", "app", {"a"}), found, group("c/p", "app", "app", {"c"})};
  // The host and project id find the group the project is in; the others are then tested in group
  // order, giving a/p and c/p. An unknown project, or no candidate at all, gives no prompt.
  const auto prompt = link_prompt_for(groups, "b", "p-b");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->group_key, "b/p");
  ASSERT_EQ(prompt->candidates.size(), 2u);
  EXPECT_EQ(prompt->candidates[0].group_key, "a/p");
  EXPECT_EQ(prompt->candidates[0].members, "a /srv/app");
  EXPECT_FALSE(link_prompt_for(groups, "b", "missing"));
  groups.groups = {found};
  EXPECT_FALSE(link_prompt_for(groups, "b", "p-b"));
}

// Numbers take the fewest digits that read back as the same float, without an exponent: 0.1f is
// "0.1", and 1e20f is written out as the float nearest to it.
TEST(Caption, PlacementRecordWritesShortestNumbers) {
  using State = ui::WindowBounds::State;
  const std::pair<ui::WindowBounds, std::string> cases[] = {
      {{State::Windowed, {{120, 80}, {1100, 720}}}, "windowed 120 80 1100 720"},
      {{State::Maximized, {{-8, 0}, {612.5f, 700}}}, "maximized -8 0 612.5 700"},
      {{State::Fullscreen, {{0.1f, 0}, {1e20f, 1}}}, "fullscreen 0.1 0 100000002004087734272 1"},
  };
  for (const auto& [bounds, record] : cases) EXPECT_EQ(placement_record(bounds), record);
}

TEST(LinkMenu, TargetsAndTheirRows) {
  const auto thread = resolve_link("velmoran://thread/t-1", std::nullopt);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->kind, LinkTarget::Kind::Thread);
  EXPECT_EQ(link_heading(*thread), "velmoran://thread/t-1");
  const auto rows = link_menu_rows(*thread);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "Copy thread link");
  EXPECT_EQ(rows[0].copied, "velmoran://thread/t-1");
  EXPECT_EQ(rows[0].toast, "Link copied");
  EXPECT_EQ(rows[1].copied, "t-1");
  EXPECT_EQ(rows[1].toast, "Thread ID copied");

  // A relative path is joined to the workspace; an absolute one ignores it.
  EXPECT_EQ(resolve_link("src/main.cpp", "/srv/app")->text, "/srv/app/src/main.cpp");
  EXPECT_EQ(resolve_link("/etc/hosts", "/srv/app")->text, "/etc/hosts");
  EXPECT_EQ(link_menu_rows(*resolve_link("/etc/hosts", std::nullopt))[0].toast, "Path copied");
  EXPECT_EQ(resolve_link("ftp://example.org/x", std::nullopt)->kind, LinkTarget::Kind::Url);
  // The app's own scheme is not treated as a general URL, so a kind it does not know resolves to
  // nothing, as blank text does.
  EXPECT_FALSE(resolve_link("velmoran://image/1", std::nullopt));
  EXPECT_FALSE(resolve_link("  ", std::nullopt));
}

}  // namespace
}  // namespace velmoran::desktop::app
