#pragma once

// The driver's skill pack: a folder of Markdown guides for coding agents,
// kept under the driver's home and linked into each agent's skills folder.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "driver/agent_setup/context.hpp"
#include "driver/skills/documents.hpp"

namespace quv::agent_setup {

using skills::SkillDocument;
using skills::skill_documents;
// Guides of other systems, left out of the pack on this one.
bool other_platform_document(std::string_view name);

struct SkillEnv {
  EnvMap env;
  bool local_product = false;
};

velmoran::Result<stdfs::path> driver_home(const SkillEnv& env);
velmoran::Result<stdfs::path> skill_pack_dir(const SkillEnv& env);
std::optional<stdfs::path> legacy_skill_home(const SkillEnv& env);

enum class SkillTargetKind { profile, roaming_app_data, hermes_home };
struct AgentSkillTarget {
  SkillTargetKind kind;
  std::string_view relative_dir;
  std::string_view display_name;
  std::string_view marker_dir;  // empty: none
};
const std::vector<AgentSkillTarget>& skill_targets();

velmoran::Result<stdfs::path> agent_skills_dir(const AgentSkillTarget& row, const SkillEnv& env);
velmoran::Result<std::optional<stdfs::path>> agent_marker_dir(const AgentSkillTarget& row, const SkillEnv& env);

enum class SkillLinkStatus { linked, present, absent };
// Verbose lines go to `out` and `err`.
velmoran::Result<SkillLinkStatus> link_agent_skill(std::string_view name, const stdfs::path& skills,
                                                   const std::optional<stdfs::path>& presence,
                                                   const stdfs::path& pack, std::string* out = nullptr,
                                                   std::string* err = nullptr);

struct ClientSkillLink {
  std::string agent;
  stdfs::path link;
  bool newly_linked = false;
};
struct SkillsUnsupported {};
struct SkillsInstalled {
  std::vector<ClientSkillLink> links;
};
struct SkillsFolderNotFound {
  std::vector<std::string> agents;
};
using ClientSkillOutcome = std::variant<SkillsUnsupported, SkillsInstalled, SkillsFolderNotFound, velmoran::Error>;

// The built-in pack written and linked for the agents behind one client id.
ClientSkillOutcome install_client_skills(std::string_view client, const SkillEnv& env);
// "installed", "failed", "unsupported" or "folder_not_found".
std::string_view skill_result_word(const ClientSkillOutcome& outcome);

// The pack folder written from the built-in guides (a linked pack folder is
// left alone).
velmoran::Result<void> write_builtin_pack(const stdfs::path& pack);

}  // namespace quv::agent_setup
