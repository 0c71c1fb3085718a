#pragma once

// The root model's state of the sidebar, the add-project dialog and the
// window caption: folds, collapse and peek, the hovered card, title
// regenerations in flight, the desktop's own update, the dialog's record
// and path field, and the one pending save of the window's placement.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/add_project.hpp"
#include "desktop/app/sidebar_model.hpp"
#include "desktop/input/text_input.hpp"
#include "ui/div.hpp"
#include "ui/entity.hpp"
#include "ui/executor.hpp"
#include "ui/focus.hpp"
#include "ui/list.hpp"

namespace velmoran::desktop::app {

using ThreadKey = std::pair<std::string, std::string>;  // host, thread id

struct SidebarState {
  SectionFolds folds;
  bool collapsed = false, peek_open = false;
  std::optional<ThreadKey> hovered_card;
  ui::ScrollHandle pinned_scroll, inbox_scroll, workpool_scroll;
  ui::UniformListScrollHandle dirs_scroll;
  AppUpdate app_update;
  bool restart_pending = false;
  std::optional<AddProjectDialog> add_project;
  std::optional<std::string> project_host;  // chosen in the dialog; outlives it
  std::optional<ui::Entity<input::TextInput>> project_path;
  std::optional<ui::FocusHandle> project_path_focus;
  std::vector<ui::Subscription> subscriptions;
  std::optional<ui::Task<void>> placement_save;  // dropping it cancels the save
};

}  // namespace velmoran::desktop::app
