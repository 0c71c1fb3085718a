#include "driver/skills/platform.hpp"

namespace quv::skills {

const SkillPlatform& linux_skill_platform() {
  static constexpr SkillPlatform kLinux{
      "Linux", GuidePlatform::linux,
      "3. Act by `element_token` (AT-SPI): row `[N]` is `<snapshot_id>:N`. Pixels only for surfaces missing from "
      "the tree.",
      "Guides: `get_guide({topic})` (drag, browser, permissions, batching, menus), `skill://quv-driver/SKILL.md`, "
      "LINUX.md (AT-SPI tree, X11 windows and input, the accessibility bus)."};
  return kLinux;
}

const SkillPlatform& windows_skill_platform() {
  static constexpr SkillPlatform kWindows{
      "Windows", GuidePlatform::windows,
      "3. Act by `element_token` (UIA): row `[N]` is `<snapshot_id>:N`. Pixels only for surfaces missing from the "
      "tree.",
      "Guides: `get_guide({topic})` (drag, browser, permissions, batching, menus), `skill://quv-driver/SKILL.md`, "
      "WINDOWS.md (UIA tree, UWP/ApplicationFrameHost hosting, Session 0 isolation)."};
  return kWindows;
}

const SkillPlatform& this_skill_platform() { return linux_skill_platform(); }

}  // namespace quv::skills
