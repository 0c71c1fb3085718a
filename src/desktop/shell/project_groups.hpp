#pragma once

// Project groups: one project as the user thinks of it, its copies on
// several hosts joined by a shared key (a link the user made, else the
// origin, else "{host}/{id}"). The groups are computed from the hosts'
// cached projects and threads and the user's links, names and order; none
// of the result is stored. The operations here keep no state either.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/shell/host_entry.hpp"
#include "protocol/service_records.hpp"
#include "protocol/thread_summary.hpp"

namespace velmoran::desktop::shell {

// A project of a host: (host name, project id).
using ProjectRef = std::pair<std::string, std::string>;
struct ProjectRefHash {
  std::size_t operator()(const ProjectRef& r) const noexcept {
    return std::hash<std::string>{}(r.first) * 31 + std::hash<std::string>{}(r.second);
  }
};

// What the user made of the groups, mirrored from desktop.db.
struct GroupLinks {
  std::unordered_map<ProjectRef, std::string, ProjectRefHash> links;  // table links
  std::unordered_map<std::string, std::string> names;                 // table project_names
  std::vector<std::string> pinned;                                    // kv "pinned_projects", oldest first
  std::vector<std::string> order;                                     // kv "group_order"
};

struct GroupMember {
  std::string host, project_id, path;
  std::optional<std::string> origin;
  std::int64_t created_at = 0;
  bool linked = false;  // put into its group by a link
};

// A top-level thread of a group (or an orphan), copied out of its host.
struct GroupThread {
  std::string host;
  protocol::ThreadSummary thread;
};

struct ProjectGroup {
  std::string key, name, default_name;
  std::vector<GroupMember> members;  // by host name
  std::vector<GroupThread> threads;  // newest first
  bool named = false;                // the user gave it a name
};

struct ProjectGroups {
  std::vector<ProjectGroup> groups;  // in display order
  std::vector<GroupThread> orphans;  // top-level threads of no listed project, newest first
  [[nodiscard]] const ProjectGroup* find(std::string_view key) const;
  // The group that holds the host's project.
  [[nodiscard]] const ProjectGroup* holding(std::string_view host, std::string_view project_id) const;
  // How a thread of the host's project names it: its group's name when the
  // user gave one, else the last folder of the project's own path (which a
  // linked copy may not share); empty for a project not listed.
  [[nodiscard]] std::string project_name(std::string_view host, std::string_view project_id) const;
};

std::string project_group_key(std::string_view host, const protocol::Project& project, const GroupLinks& links);
ProjectGroups build_project_groups(const std::vector<HostEntry>& hosts, const GroupLinks& links);

// The saved order with every group in it (the unlisted ones behind, in
// display order) and the dragged key moved to the target's place.
std::vector<std::string> reorder_group_keys(std::vector<std::string> order, const std::vector<ProjectGroup>& groups,
                                             std::string_view dragged, std::string_view target);
// The member a new thread of the group starts in: on the wanted host, else
// on the host of the newest thread, else the first.
const GroupMember& group_representative(const ProjectGroup& group, std::optional<std::string_view> host = {});
// The groups whose name or members' hosts and paths hold every word of the
// text, best first: per word 0 for a name that starts with it, 1 for one
// that holds it, 2 for a host or path that holds it.
std::vector<const ProjectGroup*> search_project_groups(const std::vector<const ProjectGroup*>& groups,
                                                       std::string_view text);
// A list of group keys with `old_key` replaced, at its first place, by the
// new keys not listed yet (`old_key` itself first, the others in their
// order); a list without it stays as it is.
std::vector<std::string> replace_key_in_order(std::vector<std::string> list, std::string_view old_key,
                                           std::vector<std::string> new_keys);
// The members' host names, once each, in byte order.
std::vector<std::string> group_host_names(const std::vector<GroupMember>& members);

}  // namespace velmoran::desktop::shell
