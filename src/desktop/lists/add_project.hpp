#pragma once

// The add-project dialog's model: its record, the chosen host and the path
// field, the folder listings asked for, and how a path splits into the
// folder listed and the name typed, which listed folders show, and which
// groups a new project is offered to link with. It is an entity of its own
// over the shared state and the lists' pane; the root routes its replies
// (add_project.cpp), and its view is its own (add_project_view.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/shell/project_groups.hpp"
#include "desktop/lists/project_lists.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/input/text_input.hpp"
#include "protocol/service_records.hpp"
#include "ui/element.hpp"
#include "ui/focus.hpp"
#include "ui/list.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::lists {

struct LinkCandidate {
  std::string group_key, members;  // members: "<host> <path>", joined with ", "
};
struct LinkPrompt {
  std::string group_key, group_name;
  std::vector<LinkCandidate> candidates;
};

namespace dirs {
struct Pending {};
struct Loaded {
  std::vector<protocol::Dir> dirs;
};
struct Failed {
  std::string message;
};
}  // namespace dirs
using DirListing = std::variant<dirs::Pending, dirs::Loaded, dirs::Failed>;

struct AddProjectDialog {
  bool listing = false;
  std::uint64_t dirs_request = 0;
  DirListing dirs = dirs::Pending{};
  std::string listing_host, listing_dir;
  bool adding = false;
  std::uint64_t add_request = 0;
  std::optional<std::string> error;
  std::optional<LinkPrompt> link_prompt;
  std::size_t highlighted = 0;
};

// The path up to and including its last "/" or "\", and the rest.
std::pair<std::string_view, std::string_view> split_dir_path(std::string_view path);
// The listed folders whose lower-cased name starts with the typed name;
// dot folders only once the typed name starts with ".".
std::vector<const protocol::Dir*> visible_dirs(const AddProjectDialog& dialog, std::string_view path);
// The text an older service's refusal of list_dirs shows instead.
std::string listing_failure_text(std::string_view message);

// Whether a group is offered to link with the group of a project just added
// on `host`: another key, the same derived name, not renamed, and no member on that host.
bool is_link_candidate(const shell::ProjectGroup& found, std::string_view host, const shell::ProjectGroup& group);
// The prompt for a new project, or none when its group holds more than it or nothing qualifies.
std::optional<LinkPrompt> link_suggestion(const shell::ProjectGroups& groups, std::string_view host,
                                          std::string_view project_id);

class AddProjectPane {
 public:
  // The shared state it asks the hosts through, the lists' pane a new
  // project is linked in, and the focus the dialog hands back when it closes.
  AddProjectPane(shell::SharedHandle shared, ui::WeakEntity<ProjectLists> lists, ui::FocusHandle home)
      : shared_(std::move(shared)), lists_(std::move(lists)), home_(home) {}

  // The path field and what typing into it does; once, as the pane is made.
  void make_inputs(ui::Context<AddProjectPane>& cx);
  [[nodiscard]] const std::optional<AddProjectDialog>& dialog() const { return dialog_; }
  [[nodiscard]] bool shown() const { return dialog_.has_value(); }
  [[nodiscard]] const std::optional<ui::FocusHandle>& path_focus() const { return path_focus_; }
  // The chosen host while it is listed, else the first connected one, else the first.
  [[nodiscard]] std::optional<std::string> add_project_host() const;
  [[nodiscard]] std::string path_text(ui::App& app) const;

  // Opens on "~/" of the host it picks; the rename under way is dropped.
  void open_add_project(ui::Window* window, ui::Context<AddProjectPane>& cx);
  void set_project_path(std::string path, ui::Window* window, ui::Context<AddProjectPane>& cx);
  void choose_project_host(std::string name, ui::Window* window, ui::Context<AddProjectPane>& cx);
  void move_dir_selection(int step, ui::Context<AddProjectPane>& cx);
  // Enter: the highlighted folder walked into; a pick: the folder at that row.
  void complete_dir(ui::Context<AddProjectPane>& cx);
  void pick(std::size_t index, ui::Context<AddProjectPane>& cx);
  void confirm_add_project(ui::Context<AddProjectPane>& cx);
  // The link view's choice: a group to link the new project into, or none.
  void take_pending_flow(std::optional<std::string> key, ui::Window* window, ui::Context<AddProjectPane>& cx);
  void close_add_project(ui::Window* window, ui::Context<AddProjectPane>& cx);

  // A host's state changed: its listing is asked again, an add waiting on a
  // lost connection ends.
  void on_host_status(const std::string& host, ui::Context<AddProjectPane>& cx);
  void on_dirs(const std::string& host, std::uint64_t reply_to, std::vector<protocol::Dir> listed,
               ui::Context<AddProjectPane>& cx);
  void on_project_added(const std::string& host, std::uint64_t reply_to, const std::string& project_id,
                        ui::Context<AddProjectPane>& cx);
  // An error answering the dialog's listing or add; whether it was one. A
  // listing the dialog no longer waits for fails unseen.
  bool on_error(const std::string& host, std::uint64_t reply_to, std::string_view message,
                ui::Context<AddProjectPane>& cx);

  // The dialog over the window, and its body alone (the first run shows it in its own card).
  ui::AnyElement render_add_project_dialog(ui::Window& window, ui::Context<AddProjectPane>& cx);
  ui::AnyElement render_add_project_body(ui::Context<AddProjectPane>& cx);

 private:
  void path_edited(ui::Context<AddProjectPane>& cx);
  void request_dirs(bool force, ui::Context<AddProjectPane>& cx);
  void enter_dir(std::size_t index, ui::Window* window, ui::Context<AddProjectPane>& cx);
  void refocus_home(ui::Window* window) const;
  ui::AnyElement dir_list(const std::string& path, ui::Context<AddProjectPane>& cx);

  shell::SharedHandle shared_;
  ui::WeakEntity<ProjectLists> lists_;
  ui::FocusHandle home_;
  std::optional<AddProjectDialog> dialog_;
  std::optional<std::string> host_;  // chosen in the dialog; outlives it
  std::optional<ui::Entity<input::TextInput>> path_;
  std::optional<ui::FocusHandle> path_focus_;
  std::vector<ui::Subscription> subscriptions_;
  ui::UniformListScrollHandle dirs_scroll_;
  std::set<std::uint64_t> listings_;  // list_dirs in flight: their failures never toast
};

}  // namespace velmoran::desktop::lists
