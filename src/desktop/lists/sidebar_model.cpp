/*
 * Free functions turn host entries, thread summaries and the update state into the lists, texts,
 * heights and drop slots a caller draws. sidebar_lists makes the main pass over all hosts, and
 * thread_in_sidebar answers from its result together with the folds. card_state feeds
 * card_actions_allowed, which feeds card_unread, so the three agree on one classification. The
 * lists hold pointers to the hosts' rows, so those rows must stay in place while a list is in use.
 */
#include "desktop/shell/labels.hpp"
#include "desktop/lists/sidebar_model.hpp"

#include <algorithm>

#include "desktop/shell/transcript.hpp"
#include <fmt/format.h>

namespace velmoran::desktop::lists {

using shell::DirectoryStatus;
using shell::HostEntry;
using shell::last_path_component;
using shell::format_duration;
using shell::format_long_duration;
using shell::proxy_outdated_text;
using thread::ListedThread;
using thread::ThreadState;
using thread::thread_state;

SectionFolds parse_collapsed(const std::optional<std::string>& value) {
  if (!value) return {};
  // A present value starts with both sections open, overriding the struct's default of a folded
  // Workpool, so a value naming neither section folds neither.
  SectionFolds folds{false, false};
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t begin = rest.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    // The last word has no blank after it and the search gives npos; the clamp to the size keeps
    // remove_prefix below within the view.
    const std::size_t end = std::min(rest.find_first_of(" \t\n\r\f\v"), rest.size());
    const std::string_view word = rest.substr(0, end);
    if (word == "inbox") folds.inbox = true;
    if (word == "workpool") folds.workpool = true;
    rest.remove_prefix(end);
  }
  return folds;
}

std::string collapsed_value(SectionFolds folds) {
  if (folds.inbox && folds.workpool) return "inbox workpool";
  if (folds.inbox) return "inbox";
  if (folds.workpool) return "workpool";
  return "";
}

SidebarLists sidebar_lists(const std::vector<HostEntry>& hosts) {
  std::vector<ListedThread> all;
  SidebarLists out;
  for (const auto& h : hosts) {
    for (const auto& t : h.threads.rows()) {
      const ListedThread listed{h.name, &t, h.threads.has_busy_descendant(t.id)};
      all.push_back(listed);
      if (t.pinned && !t.archived) out.pinned.push_back(listed);
    }
  }
  // Stable, so threads created at the same time keep host order, then row order.
  std::ranges::stable_sort(out.pinned, {}, [](const ListedThread& l) { return l.thread->created_at; });
  // The Inbox has to be taken first, because the next line moves the vector away.
  out.inbox = inbox_threads(all);
  out.workpool = workpool_threads(std::move(all));
  for (const auto& l : out.inbox) {
    // Pinned threads leave the cards and the snoozed count but stay in out.inbox, so they still
    // count towards the header.
    if (l.thread->pinned) continue;
    if (l.thread->snoozed) {
      ++out.snoozed;
    } else {
      out.inbox_cards.push_back(l);
    }
  }
  for (const auto& l : out.workpool) {
    if (!l.thread->pinned) out.workpool_cards.push_back(l);
  }
  return out;
}

bool thread_in_sidebar(const SidebarLists& lists, SectionFolds folds, std::string_view host,
                       std::string_view thread_id) {
  const auto holds = [&](const std::vector<ListedThread>& rows) {
    return std::ranges::any_of(rows, [&](const ListedThread& l) { return l.host == host && l.thread->id == thread_id; });
  };
  return holds(lists.pinned) || (!folds.inbox && holds(lists.inbox_cards)) ||
         (!folds.workpool && holds(lists.workpool_cards));
}

ThreadState card_state(const HostEntry* host, const protocol::ThreadSummary& thread) {
  // Without a host the descendant check is skipped and the thread's own fields decide.
  return thread_state(thread, host && host->threads.has_busy_descendant(thread.id));
}

bool card_actions_allowed(const HostEntry* host, const protocol::ThreadSummary& thread) {
  const ThreadState c = card_state(host, thread);
  // The run is tested separately because a thread that asks during a run is classed as Asking, not
  // Running.
  return !thread.running_since && (c == ThreadState::Asking || c == ThreadState::Done || c == ThreadState::Snoozed);
}

bool card_unread(const HostEntry* host, const protocol::ThreadSummary& thread) {
  // A thread never seen is unread; one seen exactly at its last update is read.
  return card_actions_allowed(host, thread) && (!thread.seen_at || *thread.seen_at < thread.updated_at);
}

std::string sidebar_thread_label(const protocol::ThreadSummary& thread, const DirectoryStatus* cwd_status) {
  // A set workspace decides alone: the branch is not tried even if the path yields an empty name.
  if (thread.workspace) return std::string(last_path_component(*thread.workspace));
  if (cwd_status && cwd_status->branch) return *cwd_status->branch;
  return "";
}

std::string card_duration(const protocol::ThreadSummary& thread, std::int64_t now) {
  if (thread.running_since) return format_long_duration(now - *thread.running_since);
  if (thread.last_run_ms) return format_duration(*thread.last_run_ms);
  return "";
}

std::vector<std::string> card_hover_lines(const protocol::ThreadSummary& thread, std::string_view project,
                                          std::string_view host, std::string_view duration) {
  std::vector<std::string> lines{shell::thread_label(thread.name), fmt::format("{}, {}", project, host)};
  if (thread.model) lines.push_back(thread.effort ? fmt::format("{} ({})", *thread.model, *thread.effort) : *thread.model);
  if (!duration.empty()) {
    // The wording follows running_since as card_duration does, so the duration should come from
    // the same thread in the same state.
    lines.push_back((thread.running_since ? "running for " : "last run ") + std::string(duration));
  }
  if (thread.free_jobs == 1) lines.emplace_back("1 job left running");
  if (thread.free_jobs > 1) lines.push_back(fmt::format("{} jobs left running", thread.free_jobs));
  std::erase_if(lines, [](const std::string& l) { return l.empty(); });
  return lines;
}

float card_list_cap(const std::vector<bool>& with_detail, bool workpool) {
  // Returns before the Workpool's extra 4 px, so an empty list takes no height in either section.
  if (with_detail.empty()) return 0;
  float cap = workpool ? 4 : 0;
  for (bool detail : with_detail) cap += (detail ? kCardWithDetail : kCardPlain) + 4;
  return cap;
}

// n rows with n - 1 gaps: three rows give 3 * 32 - 4 + 8 = 100.
float pinned_threads_cap(std::size_t n) { return n == 0 ? 0 : static_cast<float>(n) * 32 - 4 + 8; }

std::optional<std::size_t> pinned_drop_index(float pointer_y, float list_top, float scale, std::size_t n) {
  if (n == 0 || !(scale > 0)) return std::nullopt;
  const float slot = std::floor((pointer_y - list_top) / (32 * scale));
  // Written as a negation so that NaN lands here too, along with negative slots; neither may reach
  // the cast to an unsigned index.
  if (!(slot > 0)) return 0;
  return std::min(static_cast<std::size_t>(slot), n - 1);
}

std::size_t page_drop_index(float y, std::span<const float> heights, std::size_t dragged) {
  std::size_t target = dragged;
  float top = 0;
  for (std::size_t h = 0; h < heights.size(); ++h) {
    // For a block above, top is where the dragged one would start in that place. With heights 200
    // and 36 and the second dragged, y = 20 is below 36 and gives 0, while y = 100 leaves it at 1.
    if (h < dragged && y < top + heights[dragged]) return h;
    // Later blocks overwrite the target, so the lowest one passed wins. With heights 36 and 200
    // and the first dragged, the threshold is 40 + 200 - 36 = 204.
    if (h > dragged && y > top + heights[h] - heights[dragged]) target = h;
    top += heights[h] + 4;
  }
  return target;
}

std::optional<ProxyWarning> proxy_warning(const std::vector<HostEntry>& hosts) {
  const auto first = std::ranges::find_if(hosts, [](const HostEntry& h) { return h.proxy_update.has_value(); });
  if (first == hosts.end()) return std::nullopt;
  const bool named = hosts.size() > 1;
  return ProxyWarning{first->name, proxy_outdated_text(*first->proxy_update,
                                                       named ? std::optional<std::string_view>(first->name) : std::nullopt)};
}

std::size_t local_agents_at_work(const std::vector<HostEntry>& hosts) {
  const auto local = std::ranges::find(hosts, std::string_view("local"), &HostEntry::name);
  if (local == hosts.end()) return 0;
  return busy_threads(local->threads);
}

std::string agents_working_text(std::size_t n) {
  return n == 1 ? std::string("1 agent working") : fmt::format("{} agents working", n);
}

UpdateMenuRows update_menu_rows(const AppUpdate& update, bool restart_when_idle, std::size_t local_agents) {
  constexpr double kMiB = 1024.0 * 1024.0;
  UpdateMenuRows rows;
  if (const auto& d = update.downloading) {
    rows.hints.push_back("Downloading Velmoran " + d->version);
    // Integer division drops the fraction, so a partly filled MiB is not counted.
    const auto done = d->done / (1024 * 1024);
    const std::string rate = fmt::format("{:.1f}", d->rate / kMiB);
    if (d->progress == AppUpdate::Progress::Total) {
      rows.hints.push_back(fmt::format("{}/{} MiB, {} MiB/s", done, d->total / (1024 * 1024), rate));
    } else if (d->progress == AppUpdate::Progress::NoTotal) {
      rows.hints.push_back(fmt::format("{} MiB, {} MiB/s", done, rate));
    }
  }
  // Independent of the download above: with both set, the hints list the download first and the
  // action belongs to the ready update.
  if (const auto& r = update.ready) {
    rows.hints.push_back("Velmoran " + r->version + " is ready");
    // Tested before the agent count, so a scheduled restart can be cancelled even when no agent is
    // left.
    if (restart_when_idle) {
      rows.action = {"update-cancel", "Cancel restart"};
      rows.detail = "waiting for agents";
    } else if (local_agents > 0) {
      rows.action = {"update-idle", "Restart when idle"};
      rows.detail = agents_working_text(local_agents);
    } else {
      rows.action = {"update-now", "Restart to update"};
    }
  }
  return rows;
}

}  // namespace velmoran::desktop::lists
