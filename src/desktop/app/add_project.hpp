#pragma once

// The add-project dialog's record and the pure parts of its behaviour: how
// a path splits into the folder listed and the name typed, which listed
// folders show, and which groups a new project is offered to link with.
// The root model owns the record and sends the requests (add_project.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/project_groups.hpp"
#include "protocol/service_records.hpp"

namespace velmoran::desktop::app {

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
bool is_link_candidate(const ProjectGroup& found, std::string_view host, const ProjectGroup& group);
// The prompt for a new project, or none when its group holds more than it or nothing qualifies.
std::optional<LinkPrompt> link_prompt_for(const ProjectGroups& groups, std::string_view host,
                                          std::string_view project_id);

}  // namespace velmoran::desktop::app
