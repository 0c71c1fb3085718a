#pragma once

// The lists' model: the user's project group links, names, pins and order
// as desktop.db holds them, the groups shown open, the rename under way,
// the group being dragged, and the two inputs the lists share. The groups
// themselves are computed, once per change of what they are made of
// (shell/project_groups.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "desktop/shell/host_entry.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/shell/project_groups.hpp"
#include "desktop/thread/thread_tree.hpp"
#include "desktop/services/cache.hpp"
#include "desktop/input/text_input.hpp"
#include "ui/element.hpp"
#include "ui/entity.hpp"
#include "ui/focus.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::shell {
struct SharedState;
}  // namespace velmoran::desktop::shell

namespace velmoran::desktop::lists {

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
  std::shared_ptr<const shell::ProjectGroups> groups;
};

struct ListsState {
  shell::GroupLinks links;
  std::uint64_t links_generation = 1;  // grows with every change of links
  thread::IdSet expanded_groups;               // never stored: every group starts folded
  std::optional<RenameTarget> rename;
  std::optional<GroupDrag> dragged_group;
  std::optional<ui::Entity<input::TextInput>> rename_input, link_search;
  std::optional<ui::FocusHandle> rename_focus, link_search_focus;
  std::vector<ui::Subscription> subscriptions;
  bool write_failure_shown = false;  // the first failed write of a run is a toast
  GroupsMemo memo;
};

// The links, names, pins and order desktop.db holds; what does not read is
// left out, except an order that is missing or unreadable: it starts as a
// copy of the pinned list, written back at once.
shell::GroupLinks read_group_links(services::DesktopCache& cache);
// A kv value of group keys: a JSON array of strings; none for anything else.
std::optional<std::vector<std::string>> read_key_list(std::optional<std::string> text);
std::string write_key_list(const std::vector<std::string>& keys);

struct ListsHooks;
struct ListsFrame;

// Every change of the links is written to desktop.db first. A write that
// fails leaves the change in force for this run: it is logged, and the
// first such failure of a run leaves a toast for the root to show.
class ProjectLists {
 public:
  [[nodiscard]] const ListsState& state() const { return state_; }
  ListsState& state() { return state_; }
  // The rename and link-search inputs, the links desktop.db holds and the
  // hooks the lists' controls reach the root through; once, as the root is
  // made. Enter in the rename box commits it; the focus goes back to the root's.
  void make_inputs(std::shared_ptr<const ListsHooks> hooks, ui::FocusHandle root_focus, shell::SharedState& shared,
                   shell::RootCx& cx);
  [[nodiscard]] const std::shared_ptr<const ListsHooks>& hooks() const { return hooks_; }
  [[nodiscard]] const ui::FocusHandle& root_focus() const { return *root_focus_; }
  void load(services::SharedCache& cache);
  // Every host's project groups and orphan threads, built again only when
  // a host's projects or threads or the user's links changed.
  const shell::ProjectGroups& groups(const std::vector<shell::HostEntry>& hosts);
  void set_dragged(std::optional<GroupDrag> drag);

  // What the groups' controls do (group_actions.cpp). Each change of the
  // links is written first; then its failure's toast and the redraw.
  void toggle_group_expanded(const std::string& key, shell::RootCx& cx);
  void set_group_pinned(const std::string& key, bool pinned, shell::SharedState& shared, shell::RootCx& cx);
  void set_group_name(const std::string& key, std::optional<std::string> name, shell::SharedState& shared, shell::RootCx& cx);
  // The source's members join the target, which is shown open; the menu closes.
  void link_group_into(const std::string& target, const std::string& source, shell::SharedState& shared, shell::RootCx& cx);
  // A group's links moved to the new key or dropped; the name goes along
  // unless the new key has one of its own. The menu closes.
  void unlink_group(const std::string& key, std::optional<std::string> new_key, shell::SharedState& shared, shell::RootCx& cx);
  // The project out of its group, when a group holds it.
  void unlink_project(const std::string& host, const std::string& project_id, shell::SharedState& shared, shell::RootCx& cx);
  // A removed project's link.
  void forget_link(const std::string& host, const std::string& project_id, shell::SharedState& shared);
  // The links of a host removed for good (desktop.db's rows went with the host's).
  void forget_host(const std::string& host);
  // A dragged group moved onto another's place in the saved order.
  void move_group(const std::string& dragged, const std::string& target, shell::SharedState& shared, shell::RootCx& cx);
  // The link picker of a group opens with an empty search.
  void open_link_list(const std::string& key, shell::SharedState& shared, ui::Window* window, shell::RootCx& cx);
  // The inline rename of a thread or a group, begun with the current name.
  void begin_thread_rename(shell::SharedState& shared, const std::string& host, const std::string& thread_id,
                           ui::Window* window, shell::RootCx& cx);
  void begin_group_rename(shell::SharedState& shared, const std::string& key, ui::Window* window, shell::RootCx& cx);
  void drop_rename(shell::RootCx& cx);
  // After a change of the links: its failure's toast, then the redraw.
  void changed(shell::SharedState& shared, shell::RootCx& cx);
  // The inline rename, committed trimmed: a group's name here, a thread's
  // through its host's outbox. With refocus the root takes the focus.
  void commit_rename(shell::SharedState& shared, bool refocus, ui::Window* window, shell::RootCx& cx);
  // A group's project removed from its host, its link with it.
  void remove_group_member(shell::SharedState& shared, const std::string& host, const std::string& project_id, shell::RootCx& cx);

  // Thread actions (group_actions.cpp): snooze and archive go through the
  // outbox; archiving a thread with a workspace on a connected host asks
  // first (the dialog).
  void set_snoozed(shell::SharedState& shared, const std::string& host, const std::string& thread_id, bool snoozed,
                   shell::RootCx& cx);
  void archive_thread(shell::SharedState& shared, const std::string& host, const std::string& thread_id, bool archive,
                      std::uint8_t origin, shell::RootCx& cx);
  void archive_with_workspace(shell::SharedState& shared, const std::string& host, const std::string& thread_id, bool detach,
                              shell::RootCx& cx);

  // The main pane's list pages (lists_view.cpp): the Inbox, the Workpool,
  // the Projects page and one group's threads.
  ui::AnyElement render(const ListsFrame& frame, ui::Window& window, shell::RootCx& cx);

 private:
  void set_pinned(const std::string& key, bool pinned, shell::SharedState& shared);
  void set_name(const std::string& key, std::optional<std::string> name, shell::SharedState& shared);
  // Moves the links of a group's members (all, or the one named) to the new
  // key, or drops them; the pins and the order follow.
  void relink(const std::string& key, const std::optional<shell::ProjectRef>& only, std::optional<std::string> new_key,
              shell::SharedState& shared);
  void note_write(const Result<void>& written);
  void save_key_list(const std::string& kv_key, const std::vector<std::string>& keys, shell::SharedState& shared);
  void begin_rename(RenameTarget target, std::string name, ui::Window* window, shell::RootCx& cx);

  ListsState state_;
  std::optional<std::string> toast_;  // a failed write's, shown once
  std::shared_ptr<const ListsHooks> hooks_;
  std::optional<ui::FocusHandle> root_focus_;
};

// The root's own lists, for handlers that outlive the call that made them.
inline ProjectLists& project_lists_of(app::Velmoran& root) { return shell::RootPart<ProjectLists>::find(root); }
// Reading never changes the root: the finder only names the member.
inline const ProjectLists& project_lists_of(const app::Velmoran& root) {
  return shell::RootPart<ProjectLists>::find(const_cast<app::Velmoran&>(root));
}
// Every host's project groups and orphan threads, built again only when
// a host's projects or threads or the user's links changed.
const shell::ProjectGroups& project_groups_of(app::Velmoran& root);

// The archive dialog of a thread, while it is the open menu for this origin.
std::optional<ui::AnyElement> archive_dialog(shell::SharedState& shared, const std::string& host,
                                             const protocol::ThreadSummary& t, std::uint8_t origin,
                                             std::shared_ptr<const ListsHooks> hooks);

}  // namespace velmoran::desktop::lists
