/*
 * These tests feed hand-built summaries, hosts and update states to the sidebar's functions and
 * compare the resulting lists, texts, numbers and colours. Most run a table of cases through one
 * function, with the failing input or a description streamed into the message. The summary helper
 * supplies a thread with an id and a fixed update time, and each case changes just the fields it
 * is about. Where no host is passed, the state comes from the thread alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/shell/panels.hpp"
#include "desktop/lists/sidebar_model.hpp"
#include "desktop/lists/sidebar_parts.hpp"

namespace velmoran::desktop::lists {

using shell::DirectoryStatus;
using shell::HostEntry;
using thread::ThreadState;
using thread::kDefaultSidebarWidth;
using thread::parse_width;

namespace {

protocol::ThreadSummary summary(std::string id) {
  protocol::ThreadSummary t;
  t.id = std::move(id);
  // The fixed time gives the seen_at cases something to meet: 100 equals it and counts as seen.
  t.updated_at = 100;
  return t;
}

TEST(SidebarModel, FoldsReadAndWriteTheirKvValue) {
  // Each row pairs a stored value with the expected Inbox and Workpool folds. Words match by exact
  // case, unknown words are ignored, and runs of blanks, tabs or newlines separate them.
  const std::pair<std::optional<std::string>, std::pair<bool, bool>> reads[] = {
      {std::nullopt, {false, true}},           {"", {false, false}},
      {"workpool  inbox", {true, true}},       {"Inbox", {false, false}},
      {"inbox other", {true, false}},          {"\tworkpool\n", {false, true}},
  };
  for (const auto& [value, folded] : reads) {
    const SectionFolds f = parse_collapsed(value);
    EXPECT_EQ(std::pair(f.inbox, f.workpool), folded) << value.value_or("(none)");
  }
  // Writing uses one fixed order, Inbox first, whatever order the value read had.
  EXPECT_EQ(collapsed_value({true, true}), "inbox workpool");
  EXPECT_EQ(collapsed_value({false, true}), "workpool");
  EXPECT_EQ(collapsed_value({false, false}), "");
}

TEST(SidebarModel, WidthIsAFiniteNumberElseTheDefault) {
  // Fractions survive, while text that merely starts with a number is refused as a whole. The nan
  // and inf spellings matter because a float parser may accept them, and such a width would spoil
  // the layout arithmetic.
  const std::pair<std::optional<std::string>, float> reads[] = {
      {"264", 264}, {"263.5", 263.5f}, {std::nullopt, 240}, {"nan", 240}, {"inf", 240},
      {"-inf", 240}, {"wide", 240},    {"264px", 240},     {"", 240},
  };
  for (const auto& [value, width] : reads) {
    EXPECT_EQ(parse_width(value, kDefaultSidebarWidth), width) << value.value_or("(none)");
  }
}

TEST(SidebarModel, HeightCapsFollowTheCards) {
  // 73 + 4 for the card with a detail line and 53 + 4 for the plain one make 134; the Workpool's 4
  // px bring the next line to 138.
  EXPECT_EQ(card_list_cap({true, false}, false), 134);
  EXPECT_EQ(card_list_cap({true, false}, true), 138);
  EXPECT_EQ(card_list_cap({}, true), 0);
  // Three rows of 28 px, two gaps of 4 and 8 px of padding.
  EXPECT_EQ(pinned_threads_cap(3), 100);
  EXPECT_EQ(pinned_threads_cap(0), 0);
}

TEST(SidebarModel, PinnedDropIndexClampsToTheRowsAndNeedsOne) {
  // 400 px below the list's top is slot 12, clamped to the last index, 2.
  EXPECT_EQ(pinned_drop_index(500, 100, 1, 3), 2u);  // below the last row
  EXPECT_EQ(pinned_drop_index(10, 100, 1, 3), 0u);   // above the first
  // 40 px is 1.25 slots of 32 px, which rounds down to 1; at scale 1.5 the same distance is less
  // than one slot of 48 px.
  EXPECT_EQ(pinned_drop_index(100 + 40, 100, 1, 3), 1u);
  EXPECT_EQ(pinned_drop_index(100 + 40, 100, 1.5f, 3), 0u);  // 48 px slots
  EXPECT_EQ(pinned_drop_index(140, 100, 1, 0), std::nullopt);
  // NaN passes through floor and fails the slot > 0 test, so it ends in the first row.
  EXPECT_EQ(pinned_drop_index(NAN, 100, 1, 2), 0u);
}

TEST(SidebarModel, PageDropIndexMovesABlockOnlyPastWhereItWouldFit) {
  struct Case {
    float y;
    std::vector<float> heights;
    std::size_t dragged, want;
    const char* what;
  };
  // With three blocks of 36 px the tops are 0, 40 and 80. Dragging the middle one, y must be under
  // 36 to move up and over 80 + 36 - 36 = 80 to move down, so 50 stays and 85 moves. For 36 beside
  // 200 the downward threshold is 204, which separates the cases at 100 and 210. NaN fails every
  // comparison and leaves the block where it was.
  const Case cases[] = {
      {10, {36, 36, 36}, 1, 0, "above where it would end in the place above"},
      {50, {36, 36, 36}, 1, 1, "within its own place"},
      {85, {36, 36, 36}, 1, 2, "past the next block's lower part"},
      {-20, {36, 36, 36}, 2, 0, "above the list"},
      {500, {36, 36, 36}, 0, 2, "below the list, past every block"},
      {100, {36, 200}, 0, 0, "inside a tall block's upper part: not yet"},
      {210, {36, 200}, 0, 1, "past the tall block by its own height"},
      {20, {200, 36}, 1, 0, "above where it would end at the top"},
      {100, {200, 36}, 1, 1, "over the tall block's lower part: stays"},
      {NAN, {36, 36}, 1, 1, "no pointer height"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_drop_index(c.y, c.heights, c.dragged), c.want) << c.what;
}

TEST(SidebarModel, ThreadStateOrderAndCardFlags) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*set)(protocol::ThreadSummary&);
    ThreadState state;
    bool actions, unread;
  };
  // Mixed cases fix the precedence: a question outranks a run, and a run outranks the archived
  // flag. The flags show that a run withholds the actions even when the state is Asking, and that
  // unread requires the actions to be allowed.
  const Case cases[] = {
      {"running", [](auto& t) { t.running_since = 1; }, ThreadState::Running, false, false},
      {"archived and running", [](auto& t) { t.running_since = 1, t.archived = true; }, ThreadState::Running, false, false},
      {"jobs", [](auto& t) { t.jobs = 1; }, ThreadState::Busy, false, false},
      {"asking", [](auto& t) { t.asks.emplace_back(); }, ThreadState::Asking, true, true},
      {"asking while running", [](auto& t) { t.asks.emplace_back(), t.running_since = 1; }, ThreadState::Asking, false, false},
      {"done", [](auto&) {}, ThreadState::Done, true, true},
      {"done and seen", [](auto& t) { t.seen_at = 100; }, ThreadState::Done, true, false},
      {"snoozed", [](auto& t) { t.snoozed = true; }, ThreadState::Snoozed, true, true},
      {"archived", [](auto& t) { t.archived = true; }, ThreadState::Archived, false, false},
  };
  for (const auto& c : cases) {
    // A fresh thread for each case, so one case's changes do not leak into the next.
    auto t = summary("t");
    c.set(t);
    // No host: nothing below the thread can be looked up.
    EXPECT_EQ(card_state(nullptr, t), c.state) << c.name;
    EXPECT_EQ(card_actions_allowed(nullptr, t), c.actions) << c.name;
    EXPECT_EQ(card_unread(nullptr, t), c.unread) << c.name;
  }
  // These lines tie each state to its number, so reordering the enum fails here. The numbers are
  // not the precedence: a running thread that asks is Asking, 2, not Running, 0.
  EXPECT_EQ(static_cast<int>(ThreadState::Running), 0);
  EXPECT_EQ(static_cast<int>(ThreadState::Busy), 1);
  EXPECT_EQ(static_cast<int>(ThreadState::Asking), 2);
  EXPECT_EQ(static_cast<int>(ThreadState::Done), 3);
  EXPECT_EQ(static_cast<int>(ThreadState::Snoozed), 4);
  EXPECT_EQ(static_cast<int>(ThreadState::Archived), 5);
}

// A thread's menu and rename go with its sidebar row: a pinned row shows
// whatever the folds, a card only while its section is unfolded, and a
// snoozed or sub-agent thread has no card.
TEST(SidebarModel, AThreadIsInTheSidebarWhileItsRowShows) {
  std::vector<HostEntry> hosts(1);
  // The reference stays valid because the vector does not grow afterwards.
  HostEntry& host = hosts.front();
  host.name = "local";
  auto pinned = summary("pinned");
  pinned.pinned = true;
  // Having a parent does not keep a pinned thread out, in contrast to the unpinned child below.
  pinned.parent_id = "idle";
  auto running = summary("running");
  running.running_since = 1;
  auto snoozed = summary("snoozed");
  snoozed.snoozed = true;
  auto child = summary("child");
  child.parent_id = "idle";
  auto archived = summary("archived");
  archived.archived = true;
  // Pinned as well, to show that archiving wins over the pin.
  archived.pinned = true;
  // The rows must be in place before sidebar_lists runs, since its result points into them.
  host.threads.replace({summary("idle"), pinned, running, snoozed, child, archived});
  const SidebarLists lists = sidebar_lists(hosts);
  // Folding the Inbox hides idle and folding the Workpool hides running, which shows the section
  // each belongs to.
  const struct {
    SectionFolds folds;
    std::vector<std::string> shown;
  } cases[] = {
      {{false, false}, {"idle", "pinned", "running"}},
      {{true, false}, {"pinned", "running"}},
      {{false, true}, {"idle", "pinned"}},
      {{true, true}, {"pinned"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> shown;
    // Same order as the expected lists, because the vectors are compared element by element.
    for (const auto* id : {"idle", "pinned", "running", "snoozed", "child", "archived"}) {
      if (thread_in_sidebar(lists, c.folds, "local", id)) shown.emplace_back(id);
    }
    EXPECT_EQ(shown, c.shown) << c.folds.inbox << c.folds.workpool;
    // The id alone is not enough; the host must match too.
    EXPECT_FALSE(thread_in_sidebar(lists, c.folds, "other", "pinned")) << "another host's thread of that id";
  }
}

// The list page's rows share the card's title colour, so a thread with asks
// stands out there too.
TEST(SidebarModel, ThreadTitleColour) {
  const widgets::Theme theme = widgets::current_theme();
  // Each case pairs a change to the thread with a pointer to the theme member expected as its
  // colour. Questions give warn even during a run, unread threads accent_ink, and seen, running,
  // busy or archived ones fg.
  const std::pair<void (*)(protocol::ThreadSummary&), ui::Rgba widgets::Theme::*> cases[] = {
      {[](auto& t) { t.asks.emplace_back(); }, &widgets::Theme::warn},
      {[](auto& t) { t.asks.emplace_back(), t.running_since = 1; }, &widgets::Theme::warn},
      {[](auto&) {}, &widgets::Theme::accent_ink},
      {[](auto& t) { t.snoozed = true; }, &widgets::Theme::accent_ink},
      {[](auto& t) { t.seen_at = 100; }, &widgets::Theme::fg},
      {[](auto& t) { t.running_since = 1; }, &widgets::Theme::fg},
      {[](auto& t) { t.jobs = 1; }, &widgets::Theme::fg},
      {[](auto& t) { t.archived = true; }, &widgets::Theme::fg},
  };
  int i = 0;
  for (const auto& [set, colour] : cases) {
    auto t = summary("t");
    set(t);
    EXPECT_EQ(card_title_color(nullptr, t, theme), theme.*colour) << "case " << i++;
  }
}

TEST(SidebarModel, ThreadLabelIsTheWorkspaceFolderElseTheBranch) {
  // A trailing separator is skipped, both kinds of slash split within one path, and a lone root
  // stays as it is.
  const std::pair<std::string, std::string> workspaces[] = {
      {"/home/u/src/app/.worktrees/fix-login/", "fix-login"}, {"D:\\work\\feature", "feature"},
      {"a/b\\c", "c"}, {"/", "/"}, {"", ""},
  };
  for (const auto& [path, label] : workspaces) {
    auto t = summary("t");
    t.workspace = path;
    EXPECT_EQ(sidebar_thread_label(t, nullptr), label) << path;
  }
  auto t = summary("t");
  DirectoryStatus status;
  EXPECT_EQ(sidebar_thread_label(t, nullptr), "");
  // A status without a branch gives the same label as no status at all.
  EXPECT_EQ(sidebar_thread_label(t, &status), "");
  status.branch = "main";
  EXPECT_EQ(sidebar_thread_label(t, &status), "main");
}

TEST(SidebarModel, HoverLinesLeaveOutWhatIsNotThere) {
  auto t = summary("t");
  t.running_since = 1;
  t.model = "m";
  t.effort = "high";
  t.free_jobs = 1;
  // The summary has no name, so the first line is the placeholder; effort is added in brackets
  // after the model.
  EXPECT_EQ(card_hover_lines(t, "app", "far", "2m"),
            (std::vector<std::string>{"Untitled", "app, far", "m (high)", "running for 2m", "1 job left running"}));
  t.running_since.reset();
  t.name = "fix";
  t.effort.reset();
  t.free_jobs = 3;
  EXPECT_EQ(card_hover_lines(t, "", "far", ""), (std::vector<std::string>{"fix", ", far", "m", "3 jobs left running"}));
  t.last_run_ms = 5000;
  // Index 3 is the run line: it follows the title, the project with host, and the model, and comes
  // before the jobs.
  EXPECT_EQ(card_hover_lines(t, "", "far", "5s")[3], "last run 5s");
}

// The hover card's lines after the title: only the texts that say something,
// added after what the list already holds.
TEST(SidebarModel, TooltipLinesLeaveOutAbsentAndEmptyTexts) {
  const std::pair<std::vector<std::optional<std::string>>, std::size_t> cases[] = {
      {{}, 0},
      {{std::nullopt, "", std::nullopt, ""}, 0},
      {{"app, far", std::nullopt, "", "last run 5s", "1 job left running"}, 3},
  };
  for (const auto& [texts, shown] : cases) {
    std::vector<ui::AnyElement> out;
    out.emplace_back(tooltip_line("fix"));
    tooltip_lines(out, texts);
    // The title added beforehand accounts for the 1; the last case has five entries, three of them
    // shown, so four elements are expected.
    EXPECT_EQ(out.size(), 1 + shown) << texts.size();
  }
}

// A run under way counts whole seconds from its start; a finished run
// shows its length to the hundredth.
TEST(SidebarModel, CardDurationIsTheRunSoFarElseTheLastRun) {
  auto t = summary("t");
  EXPECT_EQ(card_duration(t, 10'000), "");
  t.last_run_ms = 350;
  EXPECT_EQ(card_duration(t, 10'000), "0.35s");
  // last_run_ms is still set, so this also shows that a run under way takes priority. The values
  // are milliseconds: 500 so far counts as 0 whole seconds, and the negative difference below
  // shows 0s as well.
  t.running_since = 9'500;
  EXPECT_EQ(card_duration(t, 10'000), "0s");
  EXPECT_EQ(card_duration(t, 9'000), "0s") << "a start ahead of the clock";
  EXPECT_EQ(card_duration(t, 9'500 + 125'000), "2m 05s");
}

TEST(SidebarModel, UpdateMenuTextsFromTheUpdateState) {
  AppUpdate update;
  // In units of 1,048,576 bytes the total is 80, the part done 12 and the rate 1.5.
  update.downloading = AppUpdate::Downloading{"0.0.13", AppUpdate::Progress::Total, 83'886'080, 12'582'912, 1'572'864};
  auto rows = update_menu_rows(update, false, 0);
  EXPECT_EQ(rows.hints, (std::vector<std::string>{"Downloading Velmoran 0.0.13", "12/80 MiB, 1.5 MiB/s"}));
  EXPECT_FALSE(rows.action);
  update.downloading->progress = AppUpdate::Progress::NoTotal;
  EXPECT_EQ(update_menu_rows(update, false, 0).hints[1], "12 MiB, 1.5 MiB/s");
  update.downloading->progress = AppUpdate::Progress::NoFigures;
  // Without figures just the version line is left.
  EXPECT_EQ(update_menu_rows(update, false, 0).hints.size(), 1u);

  // The installer path stays empty because the menu rows use the version alone.
  update = AppUpdate{std::nullopt, ReadyUpdate{"0.0.13"}};
  rows = update_menu_rows(update, false, 1);
  EXPECT_EQ(rows.hints, std::vector<std::string>{"Velmoran 0.0.13 is ready"});
  EXPECT_EQ(rows.action, (std::pair<std::string, std::string>{"update-idle", "Restart when idle"}));
  EXPECT_EQ(rows.detail, "1 agent working");
  EXPECT_EQ(update_menu_rows(update, false, 3).detail, "3 agents working");
  EXPECT_EQ(update_menu_rows(update, false, 0).action->first, "update-now");
  // Two agents are at work, yet the pending restart decides both the action and the detail.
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
  // The last host is set before the middle one, so the expected b shows that position in the
  // vector decides, not the order of assignment.
  hosts[2].proxy_update = protocol::ProxyUpdate{"6.1.0", "6.9.2"};
  hosts[1].proxy_update = protocol::ProxyUpdate{"6.0.0", "6.9.2"};
  const auto warning = proxy_warning(hosts);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->host, "b");
  EXPECT_EQ(warning->text, "CLIProxyAPI 6.0.0 on b is outdated: update it to 6.9.2");
  // Only c remains; as the sole host it is no longer named in the text.
  hosts.erase(hosts.begin(), hosts.begin() + 2);
  EXPECT_EQ(proxy_warning(hosts)->text, "CLIProxyAPI 6.1.0 is outdated: update it to 6.9.2");
}

}  // namespace
}  // namespace velmoran::desktop::lists
