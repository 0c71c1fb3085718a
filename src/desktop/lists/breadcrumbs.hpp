#pragma once

// The title of a page or of the open thread: the parent thread it came
// from, its own status, pin and title, and the project group it is in.

#include <memory>
#include <optional>
#include <string>

#include "desktop/widgets/icons.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::lists {

struct ListsReach;

struct ParentCrumb {
  std::string host, thread_id, title;
  widgets::ThreadStatus status = widgets::ThreadStatus::Done;
};
struct ProjectCrumb {
  std::string key, name;
};
struct Breadcrumbs {
  std::optional<ParentCrumb> parent;
  std::optional<widgets::ThreadStatus> status;
  bool pinned = false;
  std::string title;
  bool pulse = false;
  std::optional<ProjectCrumb> project;
};

// Its links ask the root through the lists; a title alone needs no reach.
ui::AnyElement render_breadcrumbs(const Breadcrumbs& crumbs, const ListsReach& reach);

}  // namespace velmoran::desktop::lists
