/*
 * Builds the text of thread lines and listings from values passed in, with no I/O and no state
 * kept. A listing asks for one line per row, and a line is joined from a link, a state, job counts
 * and ages. One `now_ms` is handed down to all the rows, so their ages agree. Thread times pass
 * through elapsed_ms before age_text, so a far-off timestamp still prints.
 */
#include "service/orchestration/lines.hpp"

#include <fmt/format.h>

#include <limits>

namespace velmoran::service::orchestration {
namespace {

// Zero gives an empty string, so the part vanishes together with its comma.
std::string jobs_part(std::uint32_t count, std::string_view what) {
  if (count == 0) return {};
  return fmt::format(", {} job{} {}", count, count == 1 ? "" : "s", what);
}

// How long ago `then` was; times come from other hosts, so any two may be
// far apart: the difference saturates instead of overflowing.
std::int64_t elapsed_ms(std::int64_t now_ms, std::int64_t then_ms) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(now_ms, then_ms, &out)) return out;
  // A subtraction overflows only when the signs differ, so the sign of `then_ms` tells which end
  // was passed.
  return then_ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The first match wins: a running thread with an open ask reads "working", and archived hides
// snoozed.
std::string state_part(const protocol::ThreadSummary& t, std::int64_t now_ms) {
  if (t.running_since) return "working " + age_text(elapsed_ms(now_ms, *t.running_since));
  if (!t.asks.empty()) return "asking the user";
  if (t.archived) return "archived";
  if (t.snoozed) return "snoozed";
  return "done";
}

}  // namespace

std::string age_text(std::int64_t ms) {
  if (ms < 0) ms = 0;
  // Rounding by the remainder avoids adding 500 to a value near the maximum. 59,500 gives 59 + 1 =
  // 60 and so "1m".
  std::int64_t secs = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m";
  if (secs < 86400) return std::to_string(secs / 3600) + "h";
  return std::to_string(secs / 86400) + "d";
}

std::string thread_link(std::string_view id, const std::optional<std::string>& title) {
  std::string shown;
  // A bracket could end the link text early. Only a missing title becomes "untitled"; an empty one
  // stays empty.
  for (char c : title.value_or("untitled")) {
    if (c != '[' && c != ']') shown += c;
  }
  return fmt::format("[{}]({}{})", shown, kThreadLinkPrefix, id);
}

std::string summary_link(const protocol::ThreadSummary& summary) { return thread_link(summary.id, summary.name); }

std::string thread_line(const ThreadRow& row, std::int64_t now_ms) {
  const auto& t = row.summary;
  std::string project = row.project ? " project=" + row.project->path : " project=(removed)";
  // The directory is shown only where the project path doesn't already say it.
  std::string cwd = row.project && row.project->path == t.cwd ? "" : " cwd=" + t.cwd;
  std::string parent = t.parent_id ? " parent=" + *t.parent_id : "";
  std::string snippet = row.snippet ? "\n    …" + *row.snippet + "…" : "";
  return fmt::format("- {} [{}{}{}] host={}{}{} model={}{} updated {} ago{}", summary_link(t), state_part(t, now_ms),
                     jobs_part(t.jobs, "running"), jobs_part(t.free_jobs, "left running"), row.host.name, project, cwd,
                     t.model.value_or("?"), parent, age_text(elapsed_ms(now_ms, t.updated_at)), snippet);
}

std::string listing_text(const std::vector<ThreadRow>& rows, const std::vector<std::string>& unreached,
                         std::string_view empty, std::int64_t now_ms) {
  std::string out;
  if (rows.empty()) out = empty;
  for (const auto& row : rows) {
    if (!out.empty()) out += "\n";
    out += thread_line(row, now_ms);
  }
  // The first entry brings the heading, later ones a separator.
  for (std::size_t i = 0; i < unreached.size(); ++i) out += (i ? "; " : "\nNot reached: ") + unreached[i];
  return out;
}

std::string projects_text(const std::vector<protocol::Project>& projects) {
  if (projects.empty()) return "; it has no projects";
  std::string out = "; its projects: ";
  for (std::size_t i = 0; i < projects.size(); ++i) out += (i ? ", " : "") + projects[i].path;
  return out;
}

}  // namespace velmoran::service::orchestration
