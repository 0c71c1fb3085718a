#pragma once

// `quv-driver skills`: the skill pack fetched from the releases (checked
// against the digest this build carries) or from the main branch, linked
// into every agent skills folder, reported and removed again.

#include <string>
#include <vector>

#include "driver/agent_setup/connect.hpp"
#include "driver/agent_setup/skill_pack.hpp"

namespace quv::agent_setup {

struct SkillPackSettings {
  std::string release_base;    // "<base><tag prefix><version>/quv-driver-rs-v<version>-skills.tar.gz"
  std::string main_base;       // "<base>/<file>"
  std::string archive_sha256;  // of this version's archive; empty: none to check against
  std::string version;
  std::string extra_ca_pem;    // trusted beside the system's set (tests)
};
// The build's own settings.
SkillPackSettings skill_pack_settings();

// "nightly-quv-driver-rs-v" for a nightly version ("nightly.<8 digits>.<n>"), else "quv-driver-rs-v".
std::string release_tag_prefix(std::string_view version);

CommandText run_skills(const std::string& subcommand, const std::vector<std::string>& words, const SkillEnv& env,
                       const SkillPackSettings& settings);

}  // namespace quv::agent_setup
