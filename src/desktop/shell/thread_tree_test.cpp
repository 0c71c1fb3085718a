/*
 * Builds small host thread lists by hand and checks the tree walks, ranks, orderings and short
 * texts on them. The helpers row and host_with make the threads, and shape turns a flattened tree
 * into one line of text, so a whole expected tree fits in a single string comparison. Lists hand
 * out references and pointers to their rows, so each list or vector stays alive and unchanged
 * while a test reads through them. Two tests also run order_threads and ListedThread from the
 * thread pane over the same hand-made rows.
 */
#include "desktop/shell/thread_tree.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/thread_pane.hpp"

namespace velmoran::desktop::thread {

using shell::HostEntry;
using shell::ThreadList;

namespace {

using protocol::ThreadSummary;

// A thread without a parent is a root. Fields not set here keep their defaults, so each test sets
// only what it is about.
ThreadSummary row(std::string id, std::optional<std::string> parent = std::nullopt) {
  ThreadSummary t;
  t.id = std::move(id);
  t.parent_id = std::move(parent);
  return t;
}

HostEntry host_with(std::vector<ThreadSummary> rows) {
  HostEntry h;
  h.name = "box";
  h.threads.replace(std::move(rows));
  return h;
}

// Writes each row as depth, colon and id, and a fold as "fold", its count, then "+" when open or
// "-" when shut. A shut fold of two under the root p gives "0:p 1:fold2-".
std::string shape(const std::vector<TreeRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += ' ';
    out += std::to_string(r.depth) + ":";
    // A null thread is what marks a fold row, so its count and expanded flag are read only then.
    out += r.thread ? r.thread->id : "fold" + std::to_string(r.count) + (r.expanded ? "+" : "-");
  }
  return out;
}

TEST(ListRank, FirstRuleThatHoldsWins) {
  auto with = [](auto change) {
    ThreadSummary t = row("t");
    change(t);
    return t;
  };
  // Has both an ask and a running start, so the expected rank 2 shows that the ask is tested
  // first.
  const ThreadSummary asking_running = with([](ThreadSummary& t) {
    t.asks.resize(1);
    t.running_since = 5;
  });
  const ThreadSummary running_archived = with([](ThreadSummary& t) {
    t.running_since = 5;
    t.archived = true;
  });
  const ThreadSummary archived = with([](ThreadSummary& t) {
    t.archived = true;
    t.asks.resize(1);
    t.snoozed = true;
  });
  const ThreadSummary snoozed = with([](ThreadSummary& t) {
    t.snoozed = true;
    t.jobs = 2;
  });
  const ThreadSummary jobs = with([](ThreadSummary& t) { t.jobs = 1; });
  const ThreadSummary idle = row("t");
  // The thread itself is idle here and only its child "kid" runs, so rank 1 can come from nothing
  // but the walk below it.
  HostEntry busy = host_with({row("t"), with([](ThreadSummary& t) {
                                t.id = "kid";
                                t.parent_id = "t";
                                t.running_since = 1;
                              })});
  // The cases keep pointers to the threads above and to a row inside busy, so those must outlive
  // the loop.
  const std::tuple<const char*, const HostEntry*, const ThreadSummary*, int> cases[] = {
      {"asks beat running", nullptr, &asking_running, 2},
      {"running even archived", nullptr, &running_archived, 0},
      {"archived beats its asks", nullptr, &archived, 5},
      {"snoozed beats jobs", nullptr, &snoozed, 4},
      {"jobs", nullptr, &jobs, 1},
      {"a running sub-agent", &busy, &busy.threads.rows()[0], 1},
      {"idle, or its host gone", nullptr, &idle, 3},
  };
  for (const auto& [what, host, thread, rank] : cases) {
    EXPECT_EQ(list_rank(host, *thread), rank) << what;
    // Ranks 0 and 1 are the ones at work, so the same table also checks in_workpool: the archived
    // running thread is in it, the running one that asks is not.
    EXPECT_EQ(in_workpool(host, *thread), rank <= 1) << what;
  }
}

// The first sort key is prompted_at, or created_at without one: early 5, tie 10, a, ab and b 10,
// late 50. Among the tens, tie was created at 9 and goes first, and the other three, all created
// at 10, fall back to their ids.
TEST(ThreadTree, ChildrenOrderByPromptThenCreationThenId) {
  auto child = [](std::string id, std::int64_t created, std::optional<std::int64_t> prompted) {
    ThreadSummary t = row(std::move(id), "p");
    t.created_at = created;
    t.prompted_at = prompted;
    return t;
  };
  ThreadList list;
  list.replace({row("p"), child("late", 1, 50), child("b", 10, std::nullopt), child("ab", 10, std::nullopt),
                child("a", 10, std::nullopt), child("early", 30, 5), child("tie", 9, 10)});
  EXPECT_EQ(shape(flatten_thread_tree(list, {}, {}, list.rows()[0])),
            "0:p 1:early 1:tie 1:a 1:ab 1:b 1:late");
  // The children themselves stay in list order.
  std::string listed;
  // Sorting belongs to the flattening alone, so collect_children still gives the order in which
  // the rows were put into the list.
  for (const auto* c : collect_children(list, "p")) listed += c->id + " ";
  EXPECT_EQ(listed, "late b ab a early tie ");
}

// A fold counts child subtrees and not threads: x and y make 2, while "deep" below y adds nothing
// to the count.
TEST(ThreadTree, ArchivedChildSubtreesFoldIntoOneRow) {
  auto archived = [](std::string id, std::string parent) {
    ThreadSummary t = row(std::move(id), std::move(parent));
    t.archived = true;
    return t;
  };
  ThreadList list;
  list.replace({row("p"), archived("x", "p"), row("live", "p"), archived("y", "p"), archived("deep", "y"),
                archived("half", "p"), row("alive", "half")});
  // The creation time becomes the length of the id, so "half" and "live" tie at 4 and their ids
  // decide the order.
  for (auto& t : list.edit()) t.created_at = static_cast<std::int64_t>(t.id.size());
  const auto& p = list.rows()[0];
  // "half" is archived with a live child: it is no fold.
  EXPECT_EQ(shape(flatten_thread_tree(list, {}, {}, p)), "0:p 1:half 2:alive 1:live 1:fold2-");
  // Row 5 is "half", kept from folding by its live child. Row 3 is "y", whose only child is
  // archived too.
  EXPECT_FALSE(subtree_archived(list, list.rows()[5]));
  EXPECT_TRUE(subtree_archived(list, list.rows()[3]));
}

// The first set passed holds the threads to keep visible, the second the parents whose folds are
// open. A fold has no id of its own and is opened by its parent's, here "p".
TEST(ThreadTree, FoldsOpenOnRequestAndKeepTheFocusedPath) {
  auto archived = [](std::string id, std::string parent, std::int64_t at) {
    ThreadSummary t = row(std::move(id), std::move(parent));
    t.archived = true;
    t.created_at = at;
    return t;
  };
  ThreadList list;
  ThreadSummary live = row("live", "p");
  live.created_at = 3;
  list.replace({row("p"), archived("a", "p", 1), live, archived("b", "p", 2)});
  const auto& p = list.rows()[0];
  // Fold rows come after the live children, whatever the creation times of the threads inside: a
  // and b are older than live and still follow it.
  EXPECT_EQ(shape(flatten_thread_tree(list, {}, {}, p)), "0:p 1:live 1:fold2-");
  EXPECT_EQ(shape(flatten_thread_tree(list, {}, {"p"}, p)), "0:p 1:live 1:fold2+ 1:a 1:b");
  // The focused thread stays a row while the fold is shut, and goes inside it when it opens.
  EXPECT_EQ(shape(flatten_thread_tree(list, {"b"}, {}, p)), "0:p 1:b 1:live 1:fold1-");
  // With the fold open b needs no row of its own outside it, so the count is back to 2 and b
  // appears once.
  EXPECT_EQ(shape(flatten_thread_tree(list, {"b"}, {"p"}, p)), "0:p 1:live 1:fold2+ 1:a 1:b");
}

// Each case feeds a parent link that leads back onto the current path. The expected trees and sums
// show that such a child is skipped and its spend counted no second time.
TEST(ThreadTree, CyclesAndDeepChainsEnd) {
  auto spent = [](ThreadSummary t, std::uint64_t in) {
    t.spend.input = in;
    t.spend.cost = 0.5;
    return t;
  };
  struct Case {
    const char* what;
    std::vector<ThreadSummary> rows;
    std::string tree;
    std::uint64_t input;
  };
  // In the last case both rows are called "d", so the second counts as already on the path: the
  // tree has one row and the input stays 1, not 3.
  const Case cases[] = {
      {"a self-parent", {spent(row("s", "s"), 1), spent(row("k", "s"), 2)}, "0:s 1:k", 3},
      {"a pair", {spent(row("a", "b"), 1), spent(row("b", "a"), 2)}, "0:a 1:b", 3},
      {"a duplicate id naming itself", {spent(row("d"), 1), spent(row("d", "d"), 2)}, "0:d", 1},
  };
  for (const auto& c : cases) {
    ThreadList list;
    list.replace(c.rows);
    const auto& root = list.rows()[0];
    EXPECT_EQ(shape(flatten_thread_tree(list, {}, {}, root)), c.tree) << c.what;
    EXPECT_EQ(thread_spend_total(list, root).input, c.input) << c.what;
    EXPECT_FALSE(subtree_archived(list, root)) << c.what;
  }
  // 100,000 threads each the child of the one before: walked without recursion.
  constexpr std::size_t kDepth = 100'000;
  std::vector<ThreadSummary> chain;
  chain.reserve(kDepth);
  // Thread 0 has no parent and thread i names i - 1, which gives one path 100,000 levels deep.
  for (std::size_t i = 0; i < kDepth; ++i) {
    ThreadSummary t = spent(row(std::to_string(i), i ? std::optional(std::to_string(i - 1)) : std::nullopt), 1);
    t.archived = true;
    chain.push_back(std::move(t));
  }
  ThreadList list;
  list.replace(std::move(chain));
  const auto& root = list.rows()[0];
  EXPECT_EQ(thread_spend_total(list, root).input, kDepth);
  // 0.5 is exact in binary, so the sum reaches 50,000 without rounding drift.
  EXPECT_DOUBLE_EQ(thread_spend_total(list, root).cost, 0.5 * kDepth);
  EXPECT_TRUE(subtree_archived(list, root));
  EXPECT_EQ(flatten_thread_tree(list, {}, {}, root).size(), 2u) << "the root and one fold";
  // The opened fold adds the other 99,999 threads to the root and the fold row, 100,001 in all.
  // Archived threads inside an open fold therefore get no further folds of their own.
  EXPECT_EQ(flatten_thread_tree(list, {}, {"0"}, root).size(), kDepth + 1);
}

// Both running threads lead by rank, the later start (20) before the earlier (10). Among the idle
// ones the pin beats the newer update time, then 9 comes before 1.
TEST(ListOrder, RankThenPinnedThenRunningStartThenNewest) {
  auto t = [](std::string id, std::int64_t updated, std::optional<std::int64_t> running = {}, bool pinned = false) {
    ThreadSummary s = row(std::move(id));
    s.updated_at = updated;
    s.running_since = running;
    s.pinned = pinned;
    return s;
  };
  const std::vector<ThreadSummary> rows = {t("old", 1), t("new", 9), t("pinned", 2, {}, true),
                                           t("run-early", 3, 10), t("run-late", 1, 20)};
  std::vector<ListedThread> listed;
  // The rows are held by pointer, so the vector they point into is const and outlives them.
  for (const auto& r : rows) listed.push_back({"box", &r, false});
  std::string order;
  for (const auto& l : order_threads(listed)) order += l.thread->id + " ";
  EXPECT_EQ(order, "run-late run-early pinned new old ");
}

TEST(SplitArchived, KeepsTheGivenOrderOnBothSides) {
  std::vector<ThreadSummary> threads = {row("a"), row("b"), row("c"), row("d")};
  threads[1].archived = threads[3].archived = true;
  std::vector<ListedThread> listed;
  // Thread c sits on another host, which shows that the host name travels with its row through the
  // split.
  for (const auto& t : threads) listed.push_back({t.id == "c" ? "other" : "box", &t, false});
  const auto [active, archived] = split_archived(std::move(listed));
  const auto ids = [](const std::vector<ListedThread>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.host + "/" + r.thread->id + " ";
    return out;
  };
  EXPECT_EQ(ids(active), "box/a other/c ");
  EXPECT_EQ(ids(archived), "box/b box/d ");

  const auto [none, nothing] = split_archived(std::vector<ListedThread>{});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(nothing.empty());
}

// The ages are tested on both sides of each unit's limit, since they round down: 59,999 ms is
// still "now" and 60,000 is "1m". Negative ages read "now" as well.
TEST(RowTexts, AgesModelsAndCardIcons) {
  const std::pair<std::int64_t, const char*> ages[] = {
      {-5, "now"}, {0, "now"}, {59'999, "now"}, {60'000, "1m"}, {3'599'999, "59m"}, {3'600'000, "1h"},
      {86'399'999, "23h"}, {86'400'000, "1d"}};
  for (const auto& [ms, text] : ages) EXPECT_EQ(format_age(ms), text) << ms;
  EXPECT_EQ(model_short_name("a/b/c"), "c");
  EXPECT_EQ(model_short_name("plain"), "plain");
  // An empty last part is skipped, so a trailing slash still yields "model". A text of slashes
  // only has no part left and gives an empty name.
  EXPECT_EQ(model_short_name("vendor/model/"), "model");
  EXPECT_EQ(model_short_name("/"), "");

  // The family can come from the part before the slash or from the name after it, and case counts:
  // "Gpt-5" falls to "sparkles". An empty model text still gets an icon, and only an absent model
  // gets none.
  const std::pair<std::optional<std::string>, std::optional<std::string_view>> models[] = {
      {"anthropic/anything", "claude"}, {"x/my-claude", "claude"},  {"openai/whatever", "openai"},
      {"gpt-5", "openai"},              {"o3-mini", "openai"},      {"x/o4", "openai"},
      {"Gpt-5", "sparkles"},            {"x/Claude", "sparkles"},   {"g", "sparkles"},
      {"", "sparkles"},                 {std::nullopt, std::nullopt}};
  for (const auto& [model, icon] : models) {
    ThreadSummary s = row("t");
    s.model = model;
    EXPECT_EQ(card_origin_icons("local", s).model, icon) << model.value_or("(none)");
  }
  EXPECT_EQ(card_origin_icons("local", row("t")).host, std::nullopt);
  // Only the exact lowercase "local" goes without a host icon.
  EXPECT_EQ(card_origin_icons("Local", row("t")).host, "server");
}

}  // namespace
}  // namespace velmoran::desktop::thread
