#pragma once

// The one popup of the root view: which menu is open, the guard that keeps
// the press that closed a menu from opening one, and the one navigation
// state of the process that every menu's rows register in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/widgets/menu.hpp"
#include "ui/div.hpp"
#include "ui/key_map.hpp"

namespace velmoran::desktop::shell {

// The toast history popover, opened from the sidebar.
struct ToastHistoryMenu {
  friend bool operator==(const ToastHistoryMenu&, const ToastHistoryMenu&) = default;
};

// The composer's popups: the send button's Steer/Queue menu, the model
// picker (its presets page, or every model), the effort menu, the base
// picker and a thread's workspace menu, which names its thread.
struct SendMenu {
  friend bool operator==(const SendMenu&, const SendMenu&) = default;
};
struct ModelPickerMenu {
  bool all_models = false;
  friend bool operator==(const ModelPickerMenu&, const ModelPickerMenu&) = default;
};
struct EffortMenu {
  friend bool operator==(const EffortMenu&, const EffortMenu&) = default;
};
struct BaseMenu {
  friend bool operator==(const BaseMenu&, const BaseMenu&) = default;
};
struct WorkspaceMenu {
  std::string host, thread_id;
  friend bool operator==(const WorkspaceMenu&, const WorkspaceMenu&) = default;
};

// A project group's menu and its link picker, by group key.
struct GroupMenu {
  std::string key;
  friend bool operator==(const GroupMenu&, const GroupMenu&) = default;
};
struct LinkList {
  std::string key;
  friend bool operator==(const LinkList&, const LinkList&) = default;
};
// Keep or remove a thread's workspace on archiving it; the origin tells
// which control opened it (0 thread header, 1 card, 2 list row, 3 sub-agent row).
struct ArchiveDialog {
  std::string host, thread_id;
  std::uint8_t origin = 0;
  friend bool operator==(const ArchiveDialog&, const ArchiveDialog&) = default;
};
// The Usage view's metric menu and its grouping menu.
struct UsageMetricMenu {
  friend bool operator==(const UsageMetricMenu&, const UsageMetricMenu&) = default;
};
struct UsageGroupMenu {
  friend bool operator==(const UsageGroupMenu&, const UsageGroupMenu&) = default;
};
// The dropdowns of Settings: theme, background pattern, title model and
// reasoning, the settings host, and one server's exposure.
struct ThemeMenu {
  friend bool operator==(const ThemeMenu&, const ThemeMenu&) = default;
};
struct PatternMenu {
  friend bool operator==(const PatternMenu&, const PatternMenu&) = default;
};
struct TitleModelMenu {
  friend bool operator==(const TitleModelMenu&, const TitleModelMenu&) = default;
};
struct TitleEffortMenu {
  friend bool operator==(const TitleEffortMenu&, const TitleEffortMenu&) = default;
};
struct SettingsHostMenu {
  friend bool operator==(const SettingsHostMenu&, const SettingsHostMenu&) = default;
};
struct ExposureMenu {
  friend bool operator==(const ExposureMenu&, const ExposureMenu&) = default;
};

// The new-thread form's project menu and its host menu.
struct TargetMenu {
  friend bool operator==(const TargetMenu&, const TargetMenu&) = default;
};
struct HostMenu {
  friend bool operator==(const HostMenu&, const HostMenu&) = default;
};
// A thread's context menu opened from a sidebar card or pinned row, at the pointer.
struct ThreadMenu {
  std::string host, thread_id;
  float x = 0, y = 0;
  friend bool operator==(const ThreadMenu&, const ThreadMenu&) = default;
};
// The sidebar's update menu, and the add-project dialog's host menu.
struct UpdateMenu {
  friend bool operator==(const UpdateMenu&, const UpdateMenu&) = default;
};
struct ProjectHostMenu {
  friend bool operator==(const ProjectHostMenu&, const ProjectHostMenu&) = default;
};
// What a link menu copies: an address, a thread (by id) or a path.
struct LinkTarget {
  enum class Kind : std::uint8_t { Url, Thread, Path };
  Kind kind = Kind::Url;
  std::string text;  // the address, the thread id or the path
  friend bool operator==(const LinkTarget&, const LinkTarget&) = default;
};
struct LinkMenuAt {
  LinkTarget target;
  float x = 0, y = 0;
  friend bool operator==(const LinkMenuAt&, const LinkMenuAt&) = default;
};
// Settings › Hosts: the add-host menu and the open form's auth menu.
struct AddHostMenu {
  friend bool operator==(const AddHostMenu&, const AddHostMenu&) = default;
};
struct HostAuthMenu {
  friend bool operator==(const HostAuthMenu&, const HostAuthMenu&) = default;
};
// The thread header's delete confirmation.
struct ConfirmDelete {
  friend bool operator==(const ConfirmDelete&, const ConfirmDelete&) = default;
};

// Every menu, popover and dialog of the root view that can be open.
using OpenMenu = std::variant<ToastHistoryMenu, SendMenu, ModelPickerMenu, EffortMenu, BaseMenu, WorkspaceMenu,
                              GroupMenu, LinkList, ArchiveDialog, UsageMetricMenu, UsageGroupMenu, ThemeMenu,
                              PatternMenu, TitleModelMenu, TitleEffortMenu, SettingsHostMenu, ExposureMenu,
                              TargetMenu, HostMenu, ThreadMenu, UpdateMenu, ProjectHostMenu, LinkMenuAt,
                              AddHostMenu, HostAuthMenu, ConfirmDelete>;

// Where the keyboard focus goes as a menu closes: back to the composer from
// the menus that took it from there (the model list's search, the base
// picker's filter, the new thread's project search), to the root's own
// after a project group's menu or its link picker, whose search had them.
enum class MenuCloseFocus : std::uint8_t { stays, composer, root_later };
MenuCloseFocus close_focus(const OpenMenu& menu);

class MenuSlot {
 public:
  [[nodiscard]] const std::optional<OpenMenu>& open() const { return open_; }
  [[nodiscard]] bool is_open(const OpenMenu& menu) const { return open_ == menu; }
  // Makes it the one open menu, replacing any other (which closes as it
  // would on its own); refused (false) while the press that closed a menu lasts.
  bool open_menu(OpenMenu menu);
  // Whether one was open.
  bool close();
  // Drops the open menu without moving the focus, for a caller that places it itself.
  void clear() { open_.reset(); }
  // What moves the focus as a menu closes; the root's, once.
  void on_close(std::function<void(MenuCloseFocus)> f) { on_close_ = std::move(f); }
  // A press starts: the guard of the press before is gone. A right press
  // opens context menus only: the one it opens takes the closed one's place.
  void press_started(bool right = false) {
    dismissed_.reset();
    guards_ = !right;
  }
  // A press outside the open menu closes it, and guards the rest of the press.
  void outside_press();
  // Whether the press under way is the open menu's to close, whichever saw
  // it first: a modal's backdrop leaves it to the menu.
  [[nodiscard]] bool press_is_menus() const { return dismissed_ || open_.has_value(); }
  // The menu the press under way closed, while it guards the press.
  [[nodiscard]] const std::optional<OpenMenu>& closed_by_press() const { return dismissed_; }

 private:
  void closed(const OpenMenu& menu) const;

  std::optional<OpenMenu> open_;
  std::optional<OpenMenu> dismissed_;
  bool guards_ = true;
  std::function<void(MenuCloseFocus)> on_close_;
};

// The navigation state every menu shares, for the UI thread alone.
widgets::MenuNavState& menu_nav_state();
// Before a view renders (the root with kRootViewKey): a different open menu
// than the state's starts it afresh; the view's own rows of the last frame go.
void begin_region_render(std::uint8_t view_key, const std::optional<OpenMenu>& open);
// The root's handlers of the menu keys while a menu is open: they move and
// pick among the open menu's rows, and with nothing to move to or pick they
// go on to the next binding.
void route_menu_keys(ui::Div& root);

}  // namespace velmoran::desktop::shell
