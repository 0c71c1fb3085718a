#pragma once

// The root model's state of the main pane's lists: the user's project
// group links, names, pins and order as desktop.db holds them, the groups
// shown open, the rename under way, the group being dragged, and the two
// inputs the lists share. The groups themselves are computed, once per
// change of what they are made of (project_groups.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/app/project_groups.hpp"
#include "desktop/app/thread_tree.hpp"
#include "desktop/input/text_input.hpp"
#include "ui/entity.hpp"
#include "ui/focus.hpp"

namespace velmoran::desktop::app {

// The value a dragged group row carries.
struct GroupDrag {
  std::string key;
  bool from_sidebar = false;
};

namespace rename {
struct Group {
  std::string key;
  friend bool operator==(const Group&, const Group&) = default;
};
struct Thread {
  std::string host, thread_id;
  friend bool operator==(const Thread&, const Thread&) = default;
};
}  // namespace rename
using RenameTarget = std::variant<rename::Group, rename::Thread>;

// The groups as last built, with what they were built from.
struct GroupsMemo {
  std::vector<std::string> hosts;
  std::vector<std::uint64_t> thread_versions;
  std::vector<std::vector<protocol::Project>> projects;
  std::uint64_t links_generation = 0;
  std::shared_ptr<const ProjectGroups> groups;
};

struct ListsState {
  GroupLinks links;
  std::uint64_t links_generation = 1;  // grows with every change of links
  IdSet expanded_groups;               // never stored: every group starts folded
  std::optional<RenameTarget> rename;
  std::optional<GroupDrag> dragged_group;
  // The row the drag last took the place of: moving on within it (the
  // rows' bounds are a frame old) moves nothing again.
  std::optional<std::string> drag_over;
  std::optional<ui::Entity<input::TextInput>> rename_input, link_search;
  std::optional<ui::FocusHandle> rename_focus, link_search_focus;
  std::vector<ui::Subscription> subscriptions;
  bool write_failure_shown = false;  // the first failed write of a run is a toast
  GroupsMemo memo;
};

// The links, names, pins and order desktop.db holds; what does not read is left out.
GroupLinks read_group_links(services::DesktopCache& cache);
// A kv value of group keys: a JSON array of strings; anything else is empty.
std::vector<std::string> read_key_list(std::optional<std::string> text);
std::string write_key_list(const std::vector<std::string>& keys);

}  // namespace velmoran::desktop::app
