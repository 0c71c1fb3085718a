#pragma once

// Every platform word of the skill surface in one record: the two lines of
// the server instructions that name the accessibility tree and the
// platform's guide, and the guide's platform name and section filter.

#include <string_view>

namespace quv::skills {

enum class GuidePlatform : unsigned char { macos, windows, linux, all };

struct SkillPlatform {
  std::string_view name;  // "Linux": the guide's header and `platform`
  GuidePlatform sections = GuidePlatform::all;
  std::string_view act_line;     // instructions line 5
  std::string_view guides_line;  // instructions line 15
};

const SkillPlatform& linux_skill_platform();
// The Windows texts, kept for the simulated desktop's branches.
const SkillPlatform& windows_skill_platform();
// The platform this program runs on.
const SkillPlatform& this_skill_platform();

}  // namespace quv::skills
