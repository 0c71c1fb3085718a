/*
 * Works out what the composer shows from thread summaries, entries and directory states handed in
 * by the caller, keeping nothing between calls. A null thread or directory means that nothing is
 * known of it yet, and each function that takes one answers for that case instead of failing. Two
 * pairs work in sequence: usage_breakdown sums the entries that breakdown_lines then words, and
 * base_candidates filters the refs that base_rows turns into picker rows. Both halves of the
 * second pair must get the same filter, or the typed row would be judged against the wrong list.
 */
#include "desktop/composer/composer_state.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "desktop/shell/counts.hpp"
#include "desktop/shell/labels.hpp"
#include "service/vcs/repo.hpp"

namespace velmoran::desktop::composer {

using shell::DirectoryStatus;
using shell::format_cost;
using shell::format_count;
using shell::last_path_component;

// The order of the checks is their priority, as only one reason is shown. A null thread skips the
// checks on its row, so only `starting` can block it.
std::optional<std::string> send_blocked_reason(const protocol::ThreadSummary* thread, bool starting) {
  if (thread) {
    if (thread->locked) {
      return "This thread could not be converted from pi whole: fork it from an earlier message to go on";
    }
    if (thread->setup == protocol::SetupStep::workspace) return "Still creating the thread's workspace";
    if (thread->setup == protocol::SetupStep::nix_shell) return "Still activating the nix dev shell";
  }
  if (starting) return "The thread is still starting";
  return std::nullopt;
}

namespace {
// Cached tokens fill the context as fresh ones do: 100 in, 20 out, 300 read and 4 written make
// 424.
std::uint64_t tokens(const protocol::Usage& u) { return u.input + u.output + u.cache_read + u.cache_write; }
}  // namespace

std::optional<std::uint64_t> used_context(const std::vector<const protocol::Entry*>& branch) {
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    const auto* a = std::get_if<protocol::Assistant>(&(*it)->body);
    if (!a) continue;
    if (a->stop == protocol::Stop::error || a->stop == protocol::Stop::aborted) continue;
    // A reply that counted nothing does not end the search, so the meter keeps the older figure
    // instead of falling to zero.
    if (const std::uint64_t used = tokens(a->usage); used != 0) return used;
  }
  return std::nullopt;
}

std::string context_label(std::uint64_t used, std::uint64_t window) {
  if (window == 0) return format_count(used);
  return format_count(used) + "/" + format_count(window);
}

// Failed and aborted replies are summed here too, unlike in used_context, and so are the calls
// that made compactions.
UsageBreakdown usage_breakdown(const std::vector<protocol::Entry>& entries) {
  UsageBreakdown b;
  const auto add = [&](const protocol::Usage& u) {
    // `in` includes the cache reads, which makes `cached` a part of it and the percentage below a
    // true share.
    b.in += u.input + u.cache_read + u.cache_write;
    b.out += u.output;
    b.cached += u.cache_read;
    b.cost += u.cost.input + u.cost.output + u.cost.cache_read + u.cost.cache_write;
  };
  for (const auto& e : entries) {
    if (std::holds_alternative<protocol::Body::User>(e.body)) ++b.user;
    if (const auto* a = std::get_if<protocol::Assistant>(&e.body)) {
      ++b.assistant;
      add(a->usage);
    }
    if (const auto* c = std::get_if<protocol::Body::Compaction>(&e.body)) {
      ++b.compactions;
      add(c->usage);
    }
  }
  return b;
}

std::vector<std::string> breakdown_lines(const UsageBreakdown& b) {
  // Nothing read yet would divide by zero, so it counts as 0%. Otherwise 309 cached of 432 is
  // 71.5, rounded to 72.
  const auto percent = b.in == 0 ? 0 : static_cast<long long>(std::llround(double(b.cached) / double(b.in) * 100));
  const auto counted = [](std::uint64_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
  };
  // The view styles the first and the last line apart from the rest, so the cost has to stay last.
  return {format_count(b.in) + " in / " + format_count(b.out) + " out",
          format_count(b.cached) + " cached (" + std::to_string(percent) + "%)",
          counted(b.user, "user message"),
          counted(b.assistant, "assistant message"),
          counted(b.compactions, "compaction"),
          format_cost(b.cost)};
}

std::string_view default_base(protocol::Vcs vcs) { return vcs == protocol::Vcs::jj ? "@-" : "HEAD"; }
std::string_view workspace_word(protocol::Vcs vcs) { return vcs == protocol::Vcs::jj ? "workspace" : "worktree"; }

std::optional<WorkspaceChip> thread_workspace_chip(const protocol::ThreadSummary& thread,
                                                   const DirectoryStatus* project_dir) {
  // The view dereferences the directory and its vcs whenever it gets a chip, and relies on this
  // check for it.
  if (!project_dir || !project_dir->vcs || thread.workspace_missing) return std::nullopt;
  // A known path wins over the setup step, so the menu is there even while the step still says
  // workspace.
  if (thread.workspace) {
    return WorkspaceChip{std::string(last_path_component(*thread.workspace)), WorkspaceChip::WorkspaceMenu, true,
                         std::nullopt};
  }
  if (thread.setup == protocol::SetupStep::workspace) {
    // No path is reported yet, so the name is derived from the id: 0123456789abcdef gives
    // velmoran-89abcdef.
    return WorkspaceChip{service::vcs::workspace_name(thread.id), WorkspaceChip::None, true, "Creating the workspace…"};
  }
  if (!thread.running_since && !project_dir->dirty) {
    return WorkspaceChip{"in project", WorkspaceChip::BaseMenu, false, std::nullopt};
  }
  // When the thread is both working and dirty, the tooltip names the work.
  return WorkspaceChip{"in project", WorkspaceChip::None, false,
                       thread.running_since
                           ? "The thread is working. Stop it to move it into a workspace."
                           : "The working copy has uncommitted changes. Commit them to move the thread into a workspace."};
}

std::optional<WorkspaceChip> new_thread_workspace_chip(const DirectoryStatus* project_dir, bool isolate,
                                                       const std::optional<std::string>& base) {
  if (!project_dir || !project_dir->vcs) return std::nullopt;
  std::string label = "in project";
  if (isolate) label = "workspace from " + base.value_or(std::string(default_base(*project_dir->vcs)));
  return WorkspaceChip{std::move(label), WorkspaceChip::BaseMenu, false, std::nullopt};
}

std::vector<std::string> base_candidates(std::string_view filter, const DirectoryStatus* dir) {
  if (!dir) return {};
  const std::string needle = text::unicode_lower(filter);
  std::vector<std::string> out;
  for (const auto& ref : dir->refs) {
    // An empty filter is found in every name, so it lets all refs through.
    if (text::unicode_lower(ref).find(needle) != std::string::npos) out.push_back(ref);
  }
  return out;
}

std::vector<BaseRow> base_rows(std::string_view filter, protocol::Vcs vcs, const std::vector<std::string>& candidates,
                               bool new_thread, bool isolate, const std::optional<std::string>& chosen) {
  std::vector<BaseRow> rows;
  if (filter.empty()) {
    rows.push_back({"base/default", std::string(default_base(vcs)), "default", new_thread && isolate && !chosen,
                    std::nullopt});
  }
  for (const auto& ref : candidates) {
    rows.push_back({"base/" + ref, ref, "", new_thread && isolate && chosen == ref, ref});
  }
  // This comparison minds case though the filter did not: "MAIN" lists main and is still offered
  // as typed. Looking among the candidates is enough, since a ref equal to the filter also
  // contains it.
  if (!filter.empty() && std::ranges::find(candidates, filter) == candidates.end()) {
    rows.push_back({"base/typed", std::string(filter), "as typed", false, std::string(filter)});
  }
  return rows;
}

std::vector<IsolateHint> isolate_hints(const std::vector<protocol::ThreadSummary>& threads,
                                       std::string_view project_path, const DirectoryStatus* dir) {
  std::vector<IsolateHint> hints;
  std::vector<const protocol::ThreadSummary*> working;
  for (const auto& t : threads) {
    // A thread with its own workspace cannot disturb the checkout. The paths are compared as plain
    // text, so both must be spelled alike.
    if (t.running_since && !t.workspace && t.cwd == project_path) working.push_back(&t);
  }
  if (working.size() == 1) {
    // The name is the host's text: isolated, so its direction controls cannot reorder the sentence.
    const auto& name = working[0]->name;
    hints.push_back(
        {(name ? shell::isolated_thread_label(name) : "Another thread") + " is working in this checkout right now", true});
  } else if (working.size() > 1) {
    hints.push_back({std::to_string(working.size()) + " threads are working in this checkout right now", true});
  }
  if (dir && dir->dirty) hints.push_back({"The working copy has uncommitted changes", false});
  return hints;
}

}  // namespace velmoran::desktop::composer
