#pragma once

// What a session knows of its project when it is created: the instructions
// files that apply to its working directory and the skills it may load.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::agent::prompt {

struct ProjectInstructions {
  std::filesystem::path path;
  std::string text;  // leading byte-order marks removed
  friend bool operator==(const ProjectInstructions&, const ProjectInstructions&) = default;
};

struct Skill {
  std::string name;
  std::string description;
  std::filesystem::path path;  // the skill's markdown file
  friend bool operator==(const Skill&, const Skill&) = default;
};

struct ProjectContext {
  std::vector<ProjectInstructions> instructions;  // global first, then nearest directory first
  std::vector<Skill> skills;                       // sorted by name, names unique
  std::filesystem::path cwd;
};

ProjectContext load_project_context(const std::filesystem::path& config_dir, const std::filesystem::path& cwd);

std::optional<ProjectInstructions> find_instructions_file(const std::filesystem::path& dir);

std::optional<Skill> parse_skill(const std::filesystem::path& file);

// Folders already walked, by (device, inode), so that links cannot loop.
using VisitedFolders = std::set<std::pair<std::uintmax_t, std::uintmax_t>>;

void collect_skills(const std::filesystem::path& folder, bool top_level, std::vector<Skill>& skills,
                    VisitedFolders& visited);

}  // namespace velmoran::agent::prompt
