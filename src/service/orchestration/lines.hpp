#pragma once

// The texts the orchestration tool hands the model about threads: one line
// per thread, markdown links the desktop opens, short ages, and listings
// that say which hosts could not be reached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/service_records.hpp"
#include "protocol/thread_summary.hpp"

namespace velmoran::service::orchestration {

inline constexpr std::string_view kThreadLinkPrefix = "velmoran://thread/";

// A thread as a host listed it, with that host's row and the thread's project.
struct ThreadRow {
  protocol::ThreadSummary summary;
  protocol::HostInfo host;
  std::optional<protocol::Project> project;
  std::optional<std::string> snippet;  // search hits only
};

// "59s", "1m", "23h", "1d": whole seconds rounded, then floored to the unit.
std::string age_text(std::int64_t ms);
// "[title](velmoran://thread/id)", the title without square brackets.
std::string thread_link(std::string_view id, const std::optional<std::string>& title);
std::string summary_link(const protocol::ThreadSummary& summary);
std::string thread_line(const ThreadRow& row, std::int64_t now_ms);
// The lines, or `empty` without rows, then "Not reached: …" when a host failed.
std::string listing_text(const std::vector<ThreadRow>& rows, const std::vector<std::string>& unreached,
                         std::string_view empty, std::int64_t now_ms);
// The tail that names a host's projects in error messages.
std::string projects_text(const std::vector<protocol::Project>& projects);

}  // namespace velmoran::service::orchestration
