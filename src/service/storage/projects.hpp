#pragma once

// The projects table: folders the user added so that threads can work in
// them. Removal is soft, so threads keep their link and their folder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/service_records.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

struct Project {
  std::string id;
  std::string path;                   // as it was added
  std::optional<std::string> origin;  // the repository's origin remote
  std::int64_t created_at = 0;
  friend bool operator==(const Project&, const Project&) = default;
};

// Live projects, ordered by path (byte order).
Result<std::vector<Project>> list_projects(Store& store);

// A live project's path; none when unknown or removed.
Result<std::optional<std::string>> project_path(Store& store, const std::string& id);

// The live project registered for `path`, or a new one with `id` and
// `origin`. The same text, or a stored path the caller found to name the same
// directory (`same_folder`, looked up on disk before the Store lock), finds
// the existing project; the oldest wins.
Result<Project> add_project(Store& store, const std::string& id, const std::string& path,
                            const std::optional<std::string>& origin, std::int64_t now,
                            const std::vector<std::string>& same_folder = {});

// Marks the project removed; an unknown id changes nothing.
Result<void> remove_project(Store& store, const std::string& id, std::int64_t now);

}  // namespace velmoran::service::storage
