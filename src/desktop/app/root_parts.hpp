#pragma once

// The panes and panels the root owns, each a model with its own state and
// view. They never reach each other directly: the root's wiring hands each
// one hooks, and its routes hand them the host messages they take. A pane
// that is an entity of its own is made in app_new with the handles
// it reads, and asks the root for the rest through its events.

#include "desktop/ambient/ambient_pane.hpp"
#include "desktop/app/updates_pane.hpp"
#include "desktop/composer/composer_pane.hpp"
#include "desktop/lists/add_project.hpp"
#include "desktop/lists/project_lists.hpp"
#include "desktop/lists/sidebar_pane.hpp"
#include "desktop/onboarding/first_run_pane.hpp"
#include "desktop/settings/settings_pane.hpp"
#include "desktop/thread/open_thread.hpp"
#include "desktop/thread/side_panel.hpp"
#include "desktop/thread/thread_root.hpp"
#include "desktop/usage/usage_pane.hpp"
#include "ui/entity.hpp"

namespace velmoran::desktop::app {

struct RootParts {
  ui::Entity<usage::UsagePane> usage;  // the Usage view and its leaderboard
  ui::Entity<lists::SidebarPane> sidebar;
  ui::Entity<lists::ProjectLists> lists;  // the Inbox, the Projects page and their cards
  ui::Entity<lists::AddProjectPane> add_project;
  ui::Entity<settings::SettingsPane> settings;  // each tab's state, inputs and setters
  ui::Entity<onboarding::FirstRunPane> first_run;
  ui::Entity<ambient::AmbientPane> ambient;  // the pattern behind the panels
  ui::Entity<thread::SidePanel> side_panel;  // lineage, step log and screen preview
  // The open thread's transcript side, and the steps over its pane that
  // span the other parts (app/thread_panes.cpp).
  ui::Entity<thread::OpenThread> thread;
  ui::Entity<thread::ThreadRoot> thread_root;
  // Under the open thread and on the new-thread form.
  ui::Entity<composer::ComposerPane> composer;
  UpdatesPane updates;  // each host's update and the desktop's own
};

}  // namespace velmoran::desktop::app
