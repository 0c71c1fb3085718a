#pragma once

// What the composer decides before it draws: whether the open thread can
// take a message, the context meter's figures, the workspace chip, the refs
// the base picker offers and the new-thread form's isolation hints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/host_entry.hpp"
#include "protocol/entry.hpp"
#include "protocol/service_records.hpp"
#include "protocol/thread_summary.hpp"
#include "ui/geometry.hpp"

namespace velmoran::desktop::composer {

// Why the thread takes no message now; none when it does. `starting`: its
// creation is still in flight.
std::optional<std::string> send_blocked_reason(const protocol::ThreadSummary* thread, bool starting);

// The context the newest finished model call used: from the newest entry
// back, the first reply that ended normally and counted tokens.
std::optional<std::uint64_t> used_context(const std::vector<const protocol::Entry*>& branch);
// "used/window", or the used count alone without a window.
std::string context_label(std::uint64_t used, std::uint64_t window);

// The meter's breakdown over every loaded entry.
struct UsageBreakdown {
  std::uint64_t in = 0, out = 0, cached = 0;
  std::uint64_t user = 0, assistant = 0, compactions = 0;
  double cost = 0;
};
UsageBreakdown usage_breakdown(const std::vector<protocol::Entry>& entries);
// Its lines, top to bottom.
std::vector<std::string> breakdown_lines(const UsageBreakdown& b);

// The workspace chip of a thread, or of the new-thread form.
struct WorkspaceChip {
  enum Action : std::uint8_t { None, BaseMenu, WorkspaceMenu };
  std::string label;
  Action action = None;
  bool accent = false;  // the label in the accent ink
  std::optional<std::string> tooltip;
};
// A thread's chip; none when the thread has no project with version control,
// or its workspace went missing.
std::optional<WorkspaceChip> thread_workspace_chip(const protocol::ThreadSummary& thread,
                                                   const shell::DirectoryStatus* project_dir);
// The new-thread form's chip; none without a known, versioned directory.
std::optional<WorkspaceChip> new_thread_workspace_chip(const shell::DirectoryStatus* project_dir, bool isolate,
                                                       const std::optional<std::string>& base);
// "@-" for jj, "HEAD" for git.
std::string_view default_base(protocol::Vcs vcs);
// "worktree" for git, "workspace" for jj.
std::string_view workspace_word(protocol::Vcs vcs);

// The refs whose lower-cased names hold the lower-cased filter, in order.
std::vector<std::string> base_candidates(std::string_view filter, const shell::DirectoryStatus* dir);
// The base picker's list rows: (element id, label, detail).
struct BaseRow {
  std::string id, label, detail;
  bool selected = false;
  std::optional<std::string> base;  // what choosing it picks; none: the default
};
std::vector<BaseRow> base_rows(std::string_view filter, protocol::Vcs vcs, const std::vector<std::string>& candidates,
                               bool new_thread, bool isolate, const std::optional<std::string>& chosen);

// The new-thread form's warnings while `isolate` is off.
struct IsolateHint {
  std::string text;
  bool warn = false;  // threads at work: the warning colour; else fg_1
  friend bool operator==(const IsolateHint&, const IsolateHint&) = default;
};
std::vector<IsolateHint> isolate_hints(const std::vector<protocol::ThreadSummary>& threads,
                                       std::string_view project_path, const shell::DirectoryStatus* dir);

}  // namespace velmoran::desktop::composer
