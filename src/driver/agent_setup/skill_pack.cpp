/*
 * Keeps one copy of the built-in skill documents in the driver's home and makes it visible to
 * coding agents through a symlink named quv-driver in their skills folders. install_client_skills
 * drives the work: it picks rows of the target table by client name, works out their folders,
 * writes the pack once and then links it. Home and variables come from the SkillEnv passed in, not
 * from the process. The pack must be on disk before a link to it is made, or the link would dangle
 * and count as stale on the next run.
 */
#include "driver/agent_setup/skill_pack.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace quv::agent_setup {

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

bool is_dir(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// Looks at the entry itself, so a dangling link still exists here, whereas is_dir follows links.
// out is filled only on success.
bool exists_nofollow(const stdfs::path& p, struct stat* out = nullptr) {
  struct stat st {};
  const bool ok = ::lstat(p.c_str(), &st) == 0;
  if (ok && out) *out = st;
  return ok;
}

velmoran::Result<stdfs::path> home_of(const SkillEnv& env) {
  auto home = non_empty(env.env, "HOME");
  if (!home) return velmoran::fail("HOME not set");
  return stdfs::path(*home);
}

// The driver's own home when it is named: a value that is no text counts as
// none. An empty value counts as none too: a home of "" would be the working
// folder.
std::optional<std::string> own_home(const SkillEnv& env) {
  auto own = non_empty(env.env, "QUV_DRIVER_RS_HOME");
  if (!own || !velmoran::text::is_valid_utf8(*own)) return std::nullopt;
  return own;
}

// Adds rel piece by piece and drops empty pieces, so a leading slash cannot replace base: "/a//b"
// under /h gives /h/a/b.
stdfs::path joined(stdfs::path base, std::string_view rel) {
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    if (slash != 0) base /= std::string(rel.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return base;
}

}  // namespace

bool other_platform_document(std::string_view name) {
  return velmoran::text::ascii_iequals(name, "MACOS.md") || velmoran::text::ascii_iequals(name, "WINDOWS.md");
}

velmoran::Result<stdfs::path> driver_home(const SkillEnv& env) {
  if (auto own = own_home(env)) {
    // front() is allowed because own_home never gives an empty value. The path must be absolute
    // because the pack below it becomes a symlink target, and a relative target would be read from
    // the link's own folder.
    if (own->front() != '/') return velmoran::fail("QUV_DRIVER_RS_HOME must be an absolute path");
    return stdfs::path(*own);
  }
  auto home = home_of(env);
  if (!home) return home;
  return *home / (env.local_product ? ".quv-driver-local" : ".quv-driver");
}

velmoran::Result<stdfs::path> skill_pack_dir(const SkillEnv& env) {
  auto home = driver_home(env);
  if (!home) return home;
  return *home / "skills" / "quv-driver";
}

std::optional<stdfs::path> legacy_skill_home(const SkillEnv& env) {
  // A named home or the local product has no older folder to look for, and a missing HOME also
  // gives none instead of an error.
  if (own_home(env) || env.local_product) return std::nullopt;
  auto home = home_of(env);
  if (!home) return std::nullopt;
  stdfs::path legacy = *home / ".quv-driver-rs";
  if (!is_dir(legacy)) return std::nullopt;
  return legacy;
}

const std::vector<AgentSkillTarget>& skill_targets() {
  using K = SkillTargetKind;
  // install_client_skills finds rows by display name, so a row renamed here must be renamed there
  // as well. Four agents share .agents/skills; the last column is the folder that tells which of
  // them is there.
  static const std::vector<AgentSkillTarget> rows = {
      {K::profile, ".claude/skills", "Claude Code", ".claude"},
      {K::profile, ".agents/skills", "Codex", ".codex"},
      {K::profile, ".agents/skills", "Pi", ".pi/agent"},
      {K::profile, ".agents/skills", "Cursor", ".cursor"},
      {K::profile, ".agents/skills", "DeepSeek Harness", ".dsh"},
      {K::profile, ".prime/agent/skills", "Prime Agent", ""},
      {K::profile, ".openclaw/skills", "OpenClaw", ""},
      {K::roaming_app_data, "opencode/skills", "OpenCode", ""},
      {K::profile, ".gemini/config/skills", "Antigravity IDE", ""},
      {K::profile, ".gemini/antigravity/skills", "Antigravity IDE (legacy dir)", ""},
      {K::profile, ".gemini/antigravity-cli/skills", "Antigravity CLI", ""},
      {K::profile, ".gemini/skills", "Gemini CLI (legacy)", ""},
      {K::hermes_home, "", "Hermes", ""},
  };
  return rows;
}

velmoran::Result<stdfs::path> agent_skills_dir(const AgentSkillTarget& row, const SkillEnv& env) {
  switch (row.kind) {
    case SkillTargetKind::profile: {
      auto home = home_of(env);
      if (!home) return home;
      return joined(*home, row.relative_dir);
    }
    case SkillTargetKind::roaming_app_data: {
      if (auto xdg = non_empty(env.env, "XDG_CONFIG_HOME")) return joined(stdfs::path(*xdg), row.relative_dir);
      auto home = home_of(env);
      if (!home) return home;
      return joined(*home / ".config", row.relative_dir);
    }
    case SkillTargetKind::hermes_home: break;
  }
  if (auto hermes = non_empty(env.env, "HERMES_HOME")) {
    const auto trimmed = velmoran::text::trim(*hermes);
    // A value of blanks only passes non_empty but is empty once trimmed, and then falls through to
    // HOME.
    if (!trimmed.empty()) return stdfs::path(std::string(trimmed)) / "skills";
  }
  auto home = home_of(env);
  if (!home) return home;
  return *home / ".hermes" / "skills";
}

velmoran::Result<std::optional<stdfs::path>> agent_marker_dir(const AgentSkillTarget& row, const SkillEnv& env) {
  // Tested before HOME is read, so a row without a marker succeeds even when HOME is unset.
  if (row.marker_dir.empty()) return std::optional<stdfs::path>{};
  auto home = home_of(env);
  if (!home) return std::unexpected(home.error());
  return std::optional<stdfs::path>(joined(*home, row.marker_dir));
}

velmoran::Result<SkillLinkStatus> link_agent_skill(std::string_view name, const stdfs::path& skills,
                                                   const std::optional<stdfs::path>& presence,
                                                   const stdfs::path& pack, std::string* out, std::string* err) {
  const std::string who(name);
  if (!is_dir(skills)) {
    if (exists_nofollow(skills)) return velmoran::fail("skills path exists but is not a directory: " + skills.string());
    if (!presence || !is_dir(*presence)) return SkillLinkStatus::absent;
    if (auto made = velmoran::fs::create_directories(skills, 0755); !made) {
      return std::unexpected(std::move(made.error()).context("create skills directory " + skills.string()));
    }
  }
  const stdfs::path link = skills / "quv-driver";
  struct stat st {};
  if (exists_nofollow(link, &st)) {
    struct stat target {};
    // Whatever resolves at this name is kept, wherever it leads.
    if (::stat(link.c_str(), &target) == 0) {
      if (out) *out += "  " + who + " skill link already exists at " + link.string() + " (skipping)\n";
      return SkillLinkStatus::present;
    }
    // Only a link that does not resolve is removed, and that has to come first because symlink
    // fails on a name that exists.
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(link.c_str()) != 0) {
        if (err) {
          *err += "  warning: could not remove stale " + who + " link at " + link.string() + ": " + system_text(errno) +
                  "\n";
        }
        return SkillLinkStatus::present;
      }
      if (out) *out += "  cleaned up stale " + who + " link at " + link.string() + "\n";
    }
  }
  if (::symlink(pack.c_str(), link.c_str()) != 0) {
    return std::unexpected(velmoran::Error(system_text(errno)).context("symlink " + link.string() + " -> " + pack.string()));
  }
  if (out) *out += "  \u2705 linked " + who + " skill at " + link.string() + "\n";
  return SkillLinkStatus::linked;
}

velmoran::Result<void> write_builtin_pack(const stdfs::path& pack) {
  struct stat st {};
  // A pack that is itself a link is left alone, because writing would change the files in the
  // folder it points to.
  if (exists_nofollow(pack, &st) && S_ISLNK(st.st_mode)) return {};
  if (auto made = velmoran::fs::create_directories(pack, 0755); !made) {
    return std::unexpected(std::move(made.error()).context("create " + pack.string()));
  }
  for (const auto& doc : skill_documents()) {
    if (other_platform_document(doc.name)) continue;
    const stdfs::path file = pack / std::string(doc.name);
    auto current = velmoran::fs::read_file(file);
    // Matching files are not rewritten, so a run after a failure partway picks up with the
    // documents still missing or different.
    if (current && *current && **current == doc.text) continue;
    if (auto written = velmoran::fs::write_file_atomically(file, doc.text); !written) {
      return std::unexpected(std::move(written.error()).context("write " + file.string()));
    }
  }
  return {};
}

ClientSkillOutcome install_client_skills(std::string_view client, const SkillEnv& env) {
  std::vector<std::string_view> names;
  if (client == "claude" || client == "claude-code") names = {"Claude Code"};
  else if (client == "codex") names = {"Codex"};
  else if (client == "cursor") names = {"Cursor"};
  else if (client == "pi") names = {"Pi"};
  else if (client == "deepseek-harness") names = {"DeepSeek Harness"};
  else if (client == "prime-agent") names = {"Prime Agent"};
  else if (client == "openclaw") names = {"OpenClaw"};
  else if (client == "opencode") names = {"OpenCode"};
  else if (client == "antigravity" || client == "gemini") names = {"Antigravity IDE", "Antigravity CLI"};
  else if (client == "hermes") names = {"Hermes"};
  if (names.empty()) return SkillsUnsupported{};
  auto pack = skill_pack_dir(env);
  if (!pack) return pack.error();
  SkillsInstalled installed;
  SkillsFolderNotFound absent;
  // Set after the first write, so that two rows for one client share one write of the pack, and
  // none happens when no agent is found.
  bool written = false;
  for (const auto& row : skill_targets()) {
    if (std::find(names.begin(), names.end(), row.display_name) == names.end()) continue;
    auto skills = agent_skills_dir(row, env);
    if (!skills) return skills.error();
    auto marker = agent_marker_dir(row, env);
    if (!marker) return marker.error();
    std::optional<stdfs::path> presence;
    // For Codex under /h the marker /h/.codex shows that the agent is there; if it is missing,
    // /h/.agents, the parent of the skills folder, is tried instead. Rows without a marker go
    // straight to the parent.
    if (*marker && is_dir(**marker)) {
      presence = **marker;
    } else if (skills->has_parent_path()) {
      presence = skills->parent_path();
    }
    // link_agent_skill makes the same check again, but this one comes early enough to keep the
    // pack unwritten for an absent agent.
    if (!is_dir(*skills) && !(presence && is_dir(*presence))) {
      absent.agents.emplace_back(row.display_name);
      continue;
    }
    if (!written) {
      if (auto w = write_builtin_pack(*pack); !w) return w.error();
      written = true;
    }
    auto linked = link_agent_skill(row.display_name, *skills, presence, *pack);
    if (!linked) return linked.error();
    if (*linked == SkillLinkStatus::absent) {
      absent.agents.emplace_back(row.display_name);
    } else {
      // The flag is true only for a link made now; one found in place gives false.
      installed.links.push_back({std::string(row.display_name), *skills / "quv-driver", *linked == SkillLinkStatus::linked});
    }
  }
  // One linked row is enough: for gemini with only the CLI folder there, the result holds one link
  // and the absent IDE row is not reported. Only when no row has a link does the caller get the
  // list of agents not found.
  if (!installed.links.empty()) return installed;
  return absent;
}

std::string_view skill_result_word(const ClientSkillOutcome& outcome) {
  if (std::holds_alternative<SkillsInstalled>(outcome)) return "installed";
  if (std::holds_alternative<SkillsFolderNotFound>(outcome)) return "folder_not_found";
  if (std::holds_alternative<SkillsUnsupported>(outcome)) return "unsupported";
  // What remains is the error that install_client_skills returns when a step fails.
  return "failed";
}

}  // namespace quv::agent_setup
