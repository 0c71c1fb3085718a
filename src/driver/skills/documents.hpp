#pragma once

// The skill pack the driver carries: eleven Markdown documents compiled in
// at build time, kept byte for byte as written, in ascending byte order of
// their file names. MCP clients read them as resources, `get_guide` cuts
// sections out of them and `skills install` writes them to disk.

#include <span>
#include <string_view>

namespace quv::skills {

struct SkillDocument {
  std::string_view name;  // "SKILL.md"
  std::string_view text;
};

std::span<const SkillDocument> skill_documents();
// By exact file name; none for any other text.
const SkillDocument* find_skill_document(std::string_view name);

// "skill://quv-driver/": every document's address is this and its name.
inline constexpr std::string_view kSkillUriPrefix = "skill://quv-driver/";
inline constexpr std::string_view kSkillUri = "skill://quv-driver/SKILL.md";

}  // namespace quv::skills
