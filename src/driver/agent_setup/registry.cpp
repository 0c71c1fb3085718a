#include "driver/agent_setup/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/agent_setup/runner.hpp"

namespace quv::agent_setup {

namespace {

using B = LocationBase;
using D = EntryDialect;
using F = ConfigFormat;

AgentLocation at(B base, std::string_view rel, std::string_view var = {}, std::string_view var_rel = {},
                 std::string_view local = {}) {
  return AgentLocation{base, rel, var, var_rel, local};
}

std::vector<AgentSpec> build_table() {
  std::vector<AgentSpec> t;
  t.push_back({"claude-code", "Claude Code", {"claude"}, {"claude"}, D::typed, F::json, {"mcpServers"},
               at(B::home, ".claude.json", "CLAUDE_CONFIG_DIR", ".claude.json"), {}, true,
               "home: .claude/skills; CLAUDE_CONFIG_DIR: skills",
               "home: .claude; CLAUDE_CONFIG_DIR: the folder itself / home: .claude.json",
               "the .claude.json location under CLAUDE_CONFIG_DIR",
               "", "", ""});
  t.push_back({"codex", "OpenAI Codex", {"openai-codex"}, {"codex"}, D::plain, F::toml, {"mcp_servers"},
               at(B::home, ".codex/config.toml", "CODEX_HOME", "config.toml"), {}, false, "home: .agents/skills",
               "home: .codex; CODEX_HOME: the folder itself", "the Codex.app bundle name",
               "ChatGPT; login; home: .codex/auth.json; CODEX_HOME: auth.json", "Codex.app", ""});
  t.push_back({"cursor", "Cursor", {}, {"cursor", "cursor-agent"}, D::typed, F::json, {"mcpServers"},
               at(B::home, ".cursor/mcp.json"), {}, false, "home: .agents/skills", "home: .cursor",
               "the Cursor.app bundle name",
               "", "Cursor.app", "home: .claude/skills / home: .codex/skills"});
  t.push_back({"gemini-cli", "Gemini CLI", {"gemini"}, {"gemini"}, D::plain, F::json, {"mcpServers"},
               at(B::home, ".gemini/settings.json", "GEMINI_CLI_HOME", ".gemini/settings.json"), {}, false,
               "home: .agents/skills", "home: .gemini/settings.json; GEMINI_CLI_HOME: .gemini/settings.json", "",
               "", "", ""});
  t.push_back({"cline", "Cline", {}, {"cline"}, D::disabled_flag, F::json, {"mcpServers"},
               at(B::home, ".cline/data/settings/cline_mcp_settings.json", "CLINE_DATA_DIR",
                  "settings/cline_mcp_settings.json"),
               {}, false, "home: .cline/skills", "home: .cline",
               "Cline's docs also name ~/.cline/mcp.json for the CLI; the VS Code extension's globalStorage file is "
               "not configured",
               "", "", ""});
  t.push_back({"kiro", "Kiro", {}, {"kiro-cli", "kiro"}, D::disabled_flag, F::json, {"mcpServers"},
               at(B::home, ".kiro/settings/mcp.json"), {}, false, "home: .kiro/skills", "home: .kiro",
               "the Kiro.app bundle name",
               "", "Kiro.app", ""});
  t.push_back({"openclaw", "OpenClaw", {}, {"openclaw"}, D::plain, F::json, {"mcp", "servers"},
               at(B::home, ".openclaw/openclaw.json", "OPENCLAW_STATE_DIR", "openclaw.json"), {}, false,
               "home: .agents/skills", "home: .openclaw; OPENCLAW_STATE_DIR: the folder itself",
               "OPENCLAW_CONFIG_PATH is not honored; a running Gateway may need `openclaw mcp reload`",
               "", "", ""});
  t.push_back({"opencode", "OpenCode", {}, {"opencode"}, D::command_array, F::json, {"mcp"},
               at(B::config_home, "opencode/opencode.json", "OPENCODE_CONFIG_DIR", "opencode.json"),
               {at(B::config_home, "opencode/opencode.jsonc", "OPENCODE_CONFIG_DIR", "opencode.jsonc")}, false,
               "home: .agents/skills", "config_home: opencode; OPENCODE_CONFIG_DIR: the folder itself",
               "XDG_CONFIG_HOME handling",
               "", "", "home: .claude/skills"});
  t.push_back({"pi", "Pi", {"pi-coding-agent"}, {"pi"}, D::none, F::json, {}, at(B::home, ""), {}, false,
               "home: .agents/skills", "home: .pi/agent; PI_CODING_AGENT_DIR: the folder itself", "",
               "", "", ""});
  t.push_back({"windsurf", "Windsurf (Devin Desktop)", {"devin", "devin-desktop"}, {"windsurf"}, D::plain, F::json,
               {"mcpServers"}, at(B::config_home, "devin/mcp_config.json"), {}, false, "home: .agents/skills",
               "home: .codeium/windsurf / config_home: devin",
               "app bundle names; whether the legacy ~/.codeium/windsurf/mcp_config.json is still read",
               "", "Windsurf.app / Devin.app", ""});
  t.push_back({"copilot-cli", "GitHub Copilot CLI", {"copilot"}, {"copilot"}, D::local_tools, F::json,
               {"mcpServers"}, at(B::home, ".copilot/mcp-config.json", "COPILOT_HOME", "mcp-config.json"), {},
               false, "home: .agents/skills", "home: .copilot; COPILOT_HOME: the folder itself", "",
               "", "", ""});
  t.push_back({"amp", "Amp", {}, {"amp"}, D::plain, F::json, {"amp.mcpServers"},
               at(B::config_home, "amp/settings.json"), {}, false, "home: .agents/skills", "config_home: amp",
               "the Windows settings path",
               "", "", ""});
  t.push_back({"goose", "Goose", {}, {"goose"}, D::extension, F::yaml, {"extensions"},
               at(B::config_home, "goose/config.yaml"), {}, false, "home: .agents/skills", "config_home: goose",
               "the Windows path (%APPDATA%\\Block\\goose\\config) is not used; whether `description` is required",
               "", "Goose.app", ""});
  t.push_back({"zed", "Zed", {}, {"zed"}, D::plain, F::json, {"context_servers"},
               at(B::config_home, "zed/settings.json"), {}, false, "home: .agents/skills", "config_home: zed",
               "the Zed.app bundle name",
               "", "Zed.app", ""});
  t.push_back({"vscode", "VS Code (Copilot agent mode)", {"code", "vs-code"}, {"code"}, D::typed, F::json,
               {"servers"}, at(B::app_data, "Code/User/mcp.json"), {}, false, "home: .agents/skills",
               "app_data: Code/User", "the default-profile mcp.json path (inferred from the profile folder)",
               "", "Visual Studio Code.app", "home: .claude/skills"});
  t.push_back({"antigravity", "Google Antigravity", {"google-antigravity", "agy"}, {"agy"}, D::plain, F::json,
               {"mcpServers"}, at(B::home, ".gemini/config/mcp_config.json"), {}, false,
               "home: .gemini/config/skills",
               "home: .gemini/antigravity / home: .gemini/config / home: .gemini/antigravity-cli",
               "the Antigravity.app bundle name; the CLI-only skills dir ~/.gemini/antigravity-cli/skills is not "
               "written",
               "", "Antigravity.app", ""});
  t.push_back({"hermes", "Hermes", {"hermes-agent"}, {"hermes"}, D::plain, F::yaml, {"mcp_servers"},
               at(B::home, ".hermes/config.yaml", "HERMES_HOME", "config.yaml", "hermes/config.yaml"), {}, false,
               "home: .hermes/skills; HERMES_HOME: skills; LOCALAPPDATA: hermes/skills",
               "home: .hermes; HERMES_HOME: the folder itself; LOCALAPPDATA: hermes",
               "named profiles (`hermes profile use`) are not configured, only HERMES_HOME or the default home; "
               "HERMES_DATA_DIR_SUFFIX is ignored",
               "", "Hermes.app", ""});
  t.push_back({"t3code", "T3 Code", {"t3", "t3-code"}, {"t3"}, D::plain, F::toml, {"mcp_servers"},
               at(B::home, ".codex/config.toml", "CODEX_HOME", "config.toml"), {}, false, "home: .agents/skills",
               "home: .t3; T3CODE_HOME: the folder itself",
               "that T3 Code's Codex sessions load ~/.codex/config.toml's MCP servers; the app bundle name",
               "", "T3 Code.app / T3 Code (Beta).app", ""});
  return t;
}

// Each non-empty "/"-separated segment as one component.
stdfs::path join(stdfs::path folder, std::string_view rel) {
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const auto piece = rel.substr(0, slash);
    if (!piece.empty()) folder /= std::string(piece);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return folder;
}

// A regular file (links followed) that we may run; on Windows the suffix decides.
bool is_program(const stdfs::path& p, Platform platform) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (platform == Platform::windows || ::access(p.c_str(), X_OK) == 0);
}

}  // namespace

const std::vector<AgentSpec>& agent_table() {
  static const std::vector<AgentSpec> table = build_table();
  return table;
}

const AgentSpec* find_agent(std::string_view text) {
  const std::string wanted = velmoran::text::ascii_lower(velmoran::text::trim(text));
  for (const auto& row : agent_table()) {
    if (row.id == wanted) return &row;
    for (auto alias : row.aliases) {
      if (alias == wanted) return &row;
    }
  }
  return nullptr;
}

stdfs::path agent_config_dirs(const AgentLocation& location, const SetupContext& context) {
  if (!location.override_var.empty()) {
    if (auto v = non_empty(context.env, std::string(location.override_var))) return join(*v, location.override_rel);
  }
  if (!location.local_rel.empty() && context.platform == Platform::windows) {
    const auto local = non_empty(context.env, "LOCALAPPDATA");
    return join(local ? stdfs::path(*local) : context.home / "AppData/Local", location.local_rel);
  }
  const auto xdg = [&] {
    auto v = non_empty(context.env, "XDG_CONFIG_HOME");
    return v ? stdfs::path(*v) : context.home / ".config";
  };
  stdfs::path base = context.home;
  if (location.base == LocationBase::config_home) {
    base = xdg();
  } else if (location.base == LocationBase::app_data) {
    if (context.platform == Platform::windows) {
      auto v = non_empty(context.env, "APPDATA");
      base = v ? stdfs::path(*v) : context.home / "AppData/Roaming";
    } else if (context.platform == Platform::macos) {
      base = context.home / "Library/Application Support";
    } else {
      base = xdg();
    }
  }
  return join(base, location.home_rel);
}

stdfs::path resolve_config_path(const AgentSpec& spec, const SetupContext& context) {
  for (const auto& alternative : spec.config_alternatives) {
    auto p = agent_config_dirs(alternative, context);
    std::error_code ec;
    if (stdfs::exists(p, ec)) return p;
  }
  return agent_config_dirs(spec.config, context);
}

std::optional<stdfs::path> find_program_in_path(const SetupContext& context, std::string_view name) {
  static constexpr std::string_view kWindows[] = {".exe", ".cmd", ".bat", ""};
  static constexpr std::string_view kOther[] = {""};
  const auto suffixes = context.platform == Platform::windows ? std::span<const std::string_view>(kWindows)
                                                              : std::span<const std::string_view>(kOther);
  for (const auto& dir : context.path_dirs) {
    for (auto suffix : suffixes) {
      auto candidate = dir / (std::string(name) + std::string(suffix));
      if (is_program(candidate, context.platform)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<ProbeResult> probe_agent_version(const SetupContext& context, const stdfs::path& program) {
  EnvMap env;
  for (const auto& entry : velmoran::proc::current_environment()) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = context.home.string();
  std::string path;
  for (std::size_t i = 0; i < context.path_dirs.size(); ++i) {
    if (i) path += ':';
    path += context.path_dirs[i].string();
  }
  env["PATH"] = path;
  for (const auto& [k, v] : context.env) env[k] = v;
  auto ran = run_with_limit({program.string(), "--version"}, env, std::chrono::seconds(5), /*stdout_only=*/true);
  if (!ran || ran->timed_out) return std::nullopt;
  return ProbeResult{ran->exit_code, std::move(ran->output)};
}

std::optional<std::string> parse_version_output(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = velmoran::text::trim(line);
    std::size_t i = 0;
    while (i < line.size()) {
      // One token: up to white space, ",", "(" or ")".
      std::string token;
      while (i < line.size()) {
        std::size_t at = i;
        const char32_t cp = velmoran::text::next_code_point(line, i);
        const bool cut = cp == U',' || cp == U'(' || cp == U')' || velmoran::text::is_white_space(cp);
        if (cut) break;
        token.append(line.substr(at, i - at));
      }
      std::string_view t = token;
      while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
      const auto dot = t.find('.');
      if (dot != std::string_view::npos && dot > 0 && dot + 1 < t.size() &&
          t[dot + 1] >= '0' && t[dot + 1] <= '9') {
        bool digits = true;
        for (char c : t.substr(0, dot)) digits = digits && c >= '0' && c <= '9';
        if (digits) return std::string(t);
      }
    }
  }
  return std::nullopt;
}

}  // namespace quv::agent_setup
