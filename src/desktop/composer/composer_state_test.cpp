/*
 * Checks the composer's decisions on small values built in place: blocked reasons, the context
 * meter, workspace chips, base picker rows and isolation hints. Several tests change one thread
 * step by step and leave earlier fields set, so the order of their statements is part of what they
 * prove. The last test differs in that it runs the new-thread form and the model picker against a
 * real cache in a temporary directory.
 */
#include "desktop/composer/composer_state.hpp"

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "desktop/composer/model_picker.hpp"
#include "desktop/composer/new_thread_form.hpp"
#include "desktop/services/cache.hpp"

namespace velmoran::desktop::composer {

using shell::DirectoryStatus;

namespace {

// A reply with only the fields the meter reads; it has no parent, since the tests pass their
// branch as a list.
protocol::Entry assistant(std::string id, protocol::Stop stop, protocol::Usage usage) {
  protocol::Assistant a;
  a.stop = stop;
  a.usage = usage;
  return protocol::Entry{0, std::move(id), {}, 0, std::move(a)};
}

TEST(Composer, BlockedReasonsTakeTheFirstThatHolds) {
  protocol::ThreadSummary t;
  EXPECT_EQ(send_blocked_reason(&t, false), std::nullopt);
  // The same thread is changed from here on, so each expectation also shows which of two reasons
  // wins.
  EXPECT_EQ(send_blocked_reason(&t, true), "The thread is still starting");
  EXPECT_EQ(send_blocked_reason(nullptr, true), "The thread is still starting");
  t.setup = protocol::SetupStep::nix_shell;
  // The setup step is more exact than "still starting" and hides it.
  EXPECT_EQ(send_blocked_reason(&t, true), "Still activating the nix dev shell");
  t.setup = protocol::SetupStep::workspace;
  EXPECT_EQ(send_blocked_reason(&t, false), "Still creating the thread's workspace");
  // The workspace step is still set here, which proves that the lock is looked at first.
  t.locked = true;
  EXPECT_EQ(send_blocked_reason(&t, false),
            "This thread could not be converted from pi whole: fork it from an earlier message to go on");
}

TEST(Composer, TheMeterReadsTheLastReplyThatEndedWell) {
  // The tokens add up to 424 and the four costs to 0.004, the figures expected below.
  protocol::Usage used{100, 20, 300, 4, {0.001, 0.002, 0.0005, 0.0005}};
  // One entry for each case: a user message, a good reply, one that counted nothing, one that
  // failed, and a compaction.
  std::vector<protocol::Entry> entries{
      protocol::Entry{0, "u", {}, 0, protocol::body::User{}},
      assistant("a1", protocol::Stop::tool_use, used),
      assistant("a2", protocol::Stop::end, {}),
      assistant("a3", protocol::Stop::error, {9, 9, 9, 9, {}}),
      protocol::Entry{0, "c", {}, 0, protocol::body::Compaction{"s", "u", 0, "m", {1, 2, 0, 0, {}}}},
  };
  // The pointers lead into `entries`, which must not grow after this.
  std::vector<const protocol::Entry*> branch;
  for (const auto& e : entries) branch.push_back(&e);
  EXPECT_EQ(used_context(branch), 424u);  // a3 failed and a2 counted nothing
  // The branch is cut to its first entry, a user message, which has no usage to show.
  EXPECT_EQ(used_context({branch.begin(), branch.begin() + 1}), std::nullopt);
  EXPECT_EQ(context_label(424, 0), "424");
  EXPECT_EQ(context_label(424, 200000), "424/200k");

  const auto b = usage_breakdown(entries);
  // In is 404 from a1, 27 from a3 and 1 from the compaction, 432 together; out is 20 + 9 + 2 = 31,
  // and cached is 300 + 9 = 309. The empty a2 still counts as a message.
  EXPECT_EQ(breakdown_lines(b), (std::vector<std::string>{"432 in / 31 out", "309 cached (72%)", "1 user message",
                                                          "3 assistant messages", "1 compaction", "$0.004"}));
  // With no input at all the share must come out as 0 and not as a division by zero.
  EXPECT_EQ(breakdown_lines(UsageBreakdown{})[1], "0 cached (0%)");
}

TEST(Composer, WorkspaceChipFollowsTheThreadAndItsCheckout) {
  // `none` is a known directory without version control, a different case from the null pointer.
  const DirectoryStatus clean{protocol::Vcs::git, false, {}}, dirty{protocol::Vcs::git, true, {}}, none{};
  protocol::ThreadSummary t;
  t.id = "0123456789abcdef";
  EXPECT_FALSE(thread_workspace_chip(t, nullptr));
  EXPECT_FALSE(thread_workspace_chip(t, &none));
  auto chip = thread_workspace_chip(t, &clean);
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->label, "in project");
  EXPECT_EQ(chip->action, WorkspaceChip::BaseMenu);
  chip = thread_workspace_chip(t, &dirty);
  EXPECT_EQ(chip->action, WorkspaceChip::None);
  EXPECT_EQ(chip->tooltip, "The working copy has uncommitted changes. Commit them to move the thread into a workspace.");
  t.running_since = 1;
  // The checkout is dirty as well, so this also shows that the running thread gives the tooltip.
  EXPECT_EQ(thread_workspace_chip(t, &dirty)->tooltip, "The thread is working. Stop it to move it into a workspace.");
  t.running_since.reset();
  t.setup = protocol::SetupStep::workspace;
  chip = thread_workspace_chip(t, &clean);
  EXPECT_EQ(chip->label, "velmoran-89abcdef");
  EXPECT_EQ(chip->tooltip, "Creating the workspace…");
  // The setup step stays at workspace, so the path is shown to win over it; its trailing slash
  // must not empty the label.
  t.workspace = "/home/u/.velmoran/ws/velmoran-89abcdef/";
  chip = thread_workspace_chip(t, &clean);
  EXPECT_EQ(chip->label, "velmoran-89abcdef");
  EXPECT_EQ(chip->action, WorkspaceChip::WorkspaceMenu);
  // The path is still set, yet a missing workspace takes the whole chip away.
  t.workspace_missing = true;
  EXPECT_FALSE(thread_workspace_chip(t, &clean));

  const DirectoryStatus jj{protocol::Vcs::jj, false, {}};
  EXPECT_EQ(new_thread_workspace_chip(&jj, true, std::nullopt)->label, "workspace from @-");
  EXPECT_EQ(new_thread_workspace_chip(&clean, true, std::nullopt)->label, "workspace from HEAD");
  EXPECT_EQ(new_thread_workspace_chip(&clean, true, "dev")->label, "workspace from dev");
  // A base picked earlier has no say while isolation is off.
  EXPECT_EQ(new_thread_workspace_chip(&clean, false, "dev")->label, "in project");
  EXPECT_FALSE(new_thread_workspace_chip(&none, true, std::nullopt));
  EXPECT_EQ(workspace_word(protocol::Vcs::git), "worktree");
  EXPECT_EQ(workspace_word(protocol::Vcs::jj), "workspace");
}

TEST(Composer, BasePickerRowsFollowTheFilter) {
  const DirectoryStatus dir{protocol::Vcs::git, false, {"main", "Feature/Login", "feature-x"}};
  // Builds the rows as the view does, with one filter for both calls, and reduces them to their
  // ids with a star on the selected one.
  const auto ids = [&](std::string_view filter, bool new_thread = false, bool isolate = false,
                       std::optional<std::string> chosen = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& r : base_rows(filter, protocol::Vcs::git, base_candidates(filter, &dir), new_thread, isolate, chosen)) {
      out.push_back(r.id + (r.selected ? "*" : ""));
    }
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"base/default", "base/main", "base/Feature/Login", "base/feature-x"}));
  EXPECT_EQ(ids("main"), std::vector<std::string>{"base/main"});
  // "feat" matches in either case but is no ref itself, hence the typed row at the end.
  EXPECT_EQ(ids("feat"), (std::vector<std::string>{"base/Feature/Login", "base/feature-x", "base/typed"}));
  EXPECT_EQ(ids("MAIN"), (std::vector<std::string>{"base/main", "base/typed"}));
  EXPECT_EQ(ids("", true, true), (std::vector<std::string>{"base/default*", "base/main", "base/Feature/Login", "base/feature-x"}));
  // Row 0 is the default, so main is at 1.
  EXPECT_EQ(ids("", true, true, "main")[1], "base/main*");
  EXPECT_EQ(ids("", false, true, "main")[1], "base/main");  // never in a thread pane
  EXPECT_TRUE(base_candidates("x", nullptr).empty());
  // The default row needs no refs, and takes its label from the version control in use.
  EXPECT_EQ(base_rows("", protocol::Vcs::jj, {}, false, false, std::nullopt)[0].label, "@-");
}

TEST(Composer, IsolateHintsCountThreadsInTheCheckout) {
  // Only the presence of running_since counts, not its value.
  const auto running = [](std::optional<std::string> name, std::string cwd, bool workspace = false) {
    protocol::ThreadSummary t;
    t.name = std::move(name);
    t.cwd = std::move(cwd);
    t.running_since = 5;
    if (workspace) t.workspace = "/ws";
    return t;
  };
  const DirectoryStatus dirty{protocol::Vcs::git, true, {}}, clean{protocol::Vcs::git, false, {}};
  using H = std::vector<IsolateHint>;
  // Just the first thread counts: x works in another directory and y in its own workspace. Having
  // no name, it becomes "Another thread".
  EXPECT_EQ(isolate_hints({running(std::nullopt, "/p"), running("x", "/q"), running("y", "/p", true)}, "/p", &clean),
            (H{{"Another thread is working in this checkout right now", true}}));
  // From two threads on, the number replaces the names, and the dirty checkout adds a second hint
  // without the warning colour.
  EXPECT_EQ(isolate_hints({running("a", "/p"), running("b", "/p"), running("c", "/p")}, "/p", &dirty),
            (H{{"3 threads are working in this checkout right now", true},
               {"The working copy has uncommitted changes", false}}));
  EXPECT_EQ(isolate_hints({}, "/p", &clean), H{});
  // A name keeps to its own place in the sentence, whatever direction marks it carries.
  EXPECT_EQ(isolate_hints({running("fix \u202Egub", "/p")}, "/p", &clean),
            (H{{"\u2068fix gub\u2069 is working in this checkout right now", true}}));
}

}  // namespace
// The new-thread form's remembered choices: the same target again keeps the
// chosen base and another forgets it; an effort set to none is forgotten
// while a model set to none leaves the last one stored.
TEST(Composer, RememberedChoicesKeepWhatTheyShould) {
  // Declared before the cache, so it is destroyed after it and the directory outlives the open
  // database.
  velmoran::test_support::TempDir dir;
  auto opened = services::open_cache(dir.path() / "desktop.db");
  ASSERT_TRUE(opened) << opened.error().message;
  services::SharedCache cache(std::move(*opened));
  const auto stored = [&](const char* key) { return cache.with([&](services::DesktopCache& c) { return c.kv_get(key); }); };

  NewThreadForm form;
  form.write_last_target({"box", "p1"}, cache);
  form.set_chosen_base("main");
  form.write_last_target({"box", "p1"}, cache);
  EXPECT_EQ(form.chosen_base(), "main");
  form.write_last_target({"box", "p2"}, cache);
  EXPECT_EQ(form.chosen_base(), std::nullopt);
  // The target is stored as host and project with a line break between them.
  EXPECT_EQ(stored("last_target"), "box\np2");

  ModelPicker picker;
  picker.choose_model("m1", nullptr);
  picker.choose_effort("high");
  picker.persist_last_model(cache);
  // Clears both choices, so the second persist has neither a model nor an effort to write, and the
  // checks below tell how each is treated.
  picker.follow(std::nullopt, std::nullopt);
  picker.persist_last_model(cache);
  EXPECT_EQ(stored("last_model"), "m1");
  EXPECT_EQ(stored("last_effort"), std::nullopt);
}

}  // namespace velmoran::desktop::composer
