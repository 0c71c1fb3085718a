#pragma once

// The lists' model: the user's project group links, names, pins and order
// as desktop.db holds them, the groups shown open, the rename under way,
// the group being dragged, and the two inputs the lists share. The groups
// themselves are computed, once per change of what they are made of
// (shell/project_groups.hpp). It is an entity of its own over the shared
// state; what reaches past the lists it asks for with a ListsAsk, which the
// root routes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "desktop/shell/host_entry.hpp"
#include "desktop/shell/project_groups.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "desktop/shell/thread_tree.hpp"
#include "desktop/services/cache.hpp"
#include "desktop/input/text_input.hpp"
#include "ui/element.hpp"
#include "ui/entity.hpp"
#include "ui/focus.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::lists {

// What the lists' and the sidebar's controls ask of the root.
namespace ask {
struct OpenThread {
  std::string host, thread_id;
};
// The one way the main pane changes from a list or a header, to one of the
// list pages (a thread opens with OpenThread).
using ListPane = std::variant<thread::pane::Inbox, thread::pane::Workpool, thread::pane::Project>;
struct ShowPane {
  ListPane pane;
  ui::Window* window = nullptr;
};
// The Projects page; the add-project dialog too when there is no project.
struct ShowProjects {
  ui::Window* window = nullptr;
};
struct NewThread {
  std::optional<thread::ThreadTarget> target;
  ui::Window* window = nullptr;
};
struct AddProject {
  ui::Window* window = nullptr;
};
struct ProxySettings {
  std::string host;
  ui::Window* window = nullptr;
};
// The bottom bar's Settings and Usage, each closing the open menu first.
struct Settings {
  ui::Window* window = nullptr;
};
struct Usage {};
// The release notes over the main area, from the version label.
struct Changelog {};
struct RegenerateTitle {
  std::string host, thread_id;
};
}  // namespace ask
using ListsAsk = std::variant<ask::OpenThread, ask::ShowPane, ask::ShowProjects, ask::NewThread, ask::AddProject,
                              ask::ProxySettings, ask::Settings, ask::Usage, ask::Changelog, ask::RegenerateTitle>;

// What a press in the lists tells the root's input at once: an event would
// come after the root's own handler of the same press.
struct PressHooks {
  // A press that keeps the selection and the rename.
  std::function<void(ui::App&)> claim;
  // The sidebar's edge dragged from this press on.
  std::function<void(ui::App&)> start_resize;
};

class ProjectLists;
class SidebarPane;

// What the lists' and the sidebar's handlers reach once the frame that drew
// them is gone: the shared state and the two panes.
struct ListsReach {
  shell::SharedHandle shared;
  ui::WeakEntity<ProjectLists> lists;
  ui::WeakEntity<SidebarPane> sidebar;
  // Asks the root, as the lists' own event; from outside the lists' update.
  void ask(ui::App& app, ListsAsk asked) const;
};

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

struct ListsView;

// Every change of the links is written to desktop.db first. A write that
// fails leaves the change in force for this run: it is logged, and the
// first such failure of a run leaves a toast for the root to show.
class ProjectLists {
 public:
  explicit ProjectLists(shell::SharedHandle shared) : shared_(std::move(shared)) {}

  [[nodiscard]] const ListsState& state() const { return state_; }
  ListsState& state() { return state_; }
  // The rename and link-search inputs and the links desktop.db holds, with
  // the sidebar's handle, the root's press and its focus; once, as the pane
  // is made. Enter in the rename box commits it; the focus goes back to the root's.
  void make_inputs(ui::WeakEntity<SidebarPane> sidebar, PressHooks press, ui::FocusHandle root_focus,
                   ui::Context<ProjectLists>& cx);
  // How the lists' handlers reach the panes after the frame that made them.
  [[nodiscard]] const ListsReach& reach() const { return reach_; }
  [[nodiscard]] const std::shared_ptr<const PressHooks>& press() const { return press_; }
  [[nodiscard]] const ui::FocusHandle& root_focus() const { return *root_focus_; }
  void load(services::SharedCache& cache);
  // Every host's project groups and orphan threads, built again only when
  // a host's projects or threads or the user's links changed.
  const shell::ProjectGroups& groups();
  void set_dragged(std::optional<GroupDrag> drag);

  // What the groups' controls do (group_actions.cpp). Each change of the
  // links is written first; then its failure's toast and the redraw.
  void toggle_group_expanded(const std::string& key, ui::Context<ProjectLists>& cx);
  void set_project_pinned(const std::string& key, bool pinned, ui::Context<ProjectLists>& cx);
  void set_group_name(const std::string& key, std::optional<std::string> name, ui::Context<ProjectLists>& cx);
  // The source's members join the target, which is shown open; the menu closes.
  void link_other_group(const std::string& target, const std::string& source, ui::Context<ProjectLists>& cx);
  // A group's links moved to the new key or dropped; the name goes along
  // unless the new key has one of its own. The menu closes.
  void merge_group(const std::string& key, std::optional<std::string> new_key, ui::Context<ProjectLists>& cx);
  // The project out of its group, when a group holds it.
  void unlink_project(const std::string& host, const std::string& project_id, ui::Context<ProjectLists>& cx);
  // A removed project's link.
  void forget_link(const std::string& host, const std::string& project_id);
  // The links of a host removed for good (desktop.db's rows went with the host's).
  void forget_host(const std::string& host);
  // The links of a renamed host, under its new name (desktop.db's rows moved with the host's).
  void rename_host_links(const std::string& from, const std::string& to);
  // A dragged group moved onto another's place in the saved order.
  void move_group(const std::string& dragged, const std::string& target, ui::Context<ProjectLists>& cx);
  // The link picker of a group opens with an empty search.
  void open_link_list(const std::string& key, ui::Window* window, ui::Context<ProjectLists>& cx);
  // The inline rename of a thread or a group, begun with the current name.
  void begin_thread_rename(const std::string& host, const std::string& thread_id, ui::Window* window,
                           ui::Context<ProjectLists>& cx);
  void begin_group_rename(const std::string& key, ui::Window* window, ui::Context<ProjectLists>& cx);
  void drop_rename(ui::Context<ProjectLists>& cx);
  // After a change of the links: its failure's toast, then the redraw.
  void changed(ui::Context<ProjectLists>& cx);
  // The inline rename, committed trimmed: a group's name here, a thread's
  // through its host's outbox. With refocus the root takes the focus.
  void commit_rename(bool refocus, ui::Window* window, ui::Context<ProjectLists>& cx);
  // A group's project removed from its host, its link with it.
  void request_remove_project(const std::string& host, const std::string& project_id, ui::Context<ProjectLists>& cx);

  // Thread actions (group_actions.cpp): snooze and archive go through the
  // outbox; archiving a thread with a workspace on a connected host asks
  // first (the dialog).
  void set_snoozed(const std::string& host, const std::string& thread_id, bool snoozed, ui::Context<ProjectLists>& cx);
  void archive_thread(const std::string& host, const std::string& thread_id, bool archive, std::uint8_t origin,
                      ui::Context<ProjectLists>& cx);
  void archive_with_workspace(const std::string& host, const std::string& thread_id, bool detach,
                              ui::Context<ProjectLists>& cx);

  // The main pane's list pages (lists_view.cpp): the Inbox, the Workpool,
  // the Projects page and one group's threads.
  ui::AnyElement render(const ListsView& view, ui::Window& window, ui::Context<ProjectLists>& cx);

 private:
  void set_name(const std::string& key, std::optional<std::string> name);
  // Moves the links of a group's members (all, or the one named) to the new
  // key, or drops them; the pins and the order follow.
  void relink_group(const std::string& key, const std::optional<shell::ProjectRef>& only, std::optional<std::string> new_key);
  void note_write(const Result<void>& written);
  void save_key_list(const std::string& kv_key, const std::vector<std::string>& keys);
  void save_pinned_projects();
  void save_group_order();
  void begin_rename(RenameTarget target, std::string name, ui::Window* window, ui::Context<ProjectLists>& cx);

  shell::SharedHandle shared_;
  ListsState state_;
  std::optional<std::string> toast_;  // a failed write's, shown once
  ListsReach reach_;
  std::shared_ptr<const PressHooks> press_;
  std::optional<ui::FocusHandle> root_focus_;
};

// The archive dialog of a thread, while it is the open menu for this origin.
std::optional<ui::AnyElement> archive_dialog(const ListsReach& reach, const std::string& host,
                                             const protocol::ThreadSummary& t, std::uint8_t origin);

}  // namespace velmoran::desktop::lists
