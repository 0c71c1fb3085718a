/*
 * Gathers the compiled-in Markdown texts into one static table and looks them up by exact name.
 */
#include "driver/skills/documents.hpp"

#include <algorithm>
#include <array>

namespace quv::skills {

// The `extern` is needed because a const at namespace scope otherwise has internal linkage and
// could not refer to definitions in another translation unit.
extern const std::string_view kDocBrowser, kDocEmbedding, kDocLinux, kDocMacos, kDocReadme, kDocRecording,
    kDocRuntime, kDocSkill, kDocVisual, kDocWindows, kDocWorkflow;

std::span<const SkillDocument> skill_documents() {
  static const std::array<SkillDocument, 11> docs{{
      {"BROWSER.md", kDocBrowser},
      {"EMBEDDING.md", kDocEmbedding},
      {"LINUX.md", kDocLinux},
      {"MACOS.md", kDocMacos},
      {"README.md", kDocReadme},
      {"RECORDING.md", kDocRecording},
      {"RUNTIME.md", kDocRuntime},
      {"SKILL.md", kDocSkill},
      {"VISUAL.md", kDocVisual},
      {"WINDOWS.md", kDocWindows},
      {"WORKFLOW.md", kDocWorkflow},
  }};
  return docs;
}

const SkillDocument* find_skill_document(std::string_view name) {
  const auto docs = skill_documents();
  const auto it = std::find_if(docs.begin(), docs.end(), [&](const SkillDocument& d) { return d.name == name; });
  // Points into the static table, not the local span, so it stays valid after return.
  return it == docs.end() ? nullptr : &*it;
}

}  // namespace quv::skills
