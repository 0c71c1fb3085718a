#include "driver/agent_setup/mcp_config.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "base/json.hpp"
#include "base/json_indent.hpp"
#include "base/text.hpp"

namespace quv::agent_setup {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Inside a JSON (or YAML double-quoted) string: the text without its quotes.
std::string json_inner(std::string_view s) {
  std::string out;
  velmoran::json::append_string(out, s);
  return out.substr(1, out.size() - 2);
}

std::string joined(const std::vector<std::string>& names, std::string_view by) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? std::string(by) : "") + names[i];
  return out;
}

}  // namespace

std::optional<std::string> mcp_config_snippet(const std::optional<std::string>& client, const std::string& command,
                                              bool windows_shell) {
  std::string fwd = command;
  std::replace(fwd.begin(), fwd.end(), '\\', '/');
  const std::string fwd_json = json_inner(fwd);
  // A word the shell hands over unchanged.
  const std::string word = windows_shell ? command : velmoran::text::shell_quote(command);
  const std::string id = client.value_or("");
  const auto block = [](std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  if (id.empty()) {
    return block({"{", "  \"mcpServers\": {", "    \"quv-driver\": {", "      \"command\": \"" + fwd_json + "\",",
                  "      \"args\": [\"mcp\"]", "    }", "  }", "}"});
  }
  if (id == "cursor") {
    return block({"{", "  \"mcpServers\": {", "    \"quv-driver\": {", "      \"command\": \"" + fwd_json + "\",",
                  "      \"args\": [\"mcp\"],", "      \"type\": \"stdio\"", "    }", "  }", "}"});
  }
  if (id == "claude" || id == "claude-code") {
    std::string entry = velmoran::json::serialize(boost::json::object{{"args", boost::json::array{"mcp"}}, {"command", fwd}});
    if (windows_shell) return block({"claude mcp add-json --scope user quv-driver '" + replace_all(entry, "\"", "\\\"") + "'"});
    return block({"claude mcp add-json --scope user quv-driver " + velmoran::text::shell_quote(entry)});
  }
  if (id == "codex") return block({"codex mcp add quv-driver -- " + word + " mcp"});
  if (id == "qwen" || id == "qwen-code") return block({"qwen mcp add quv-driver " + word + " mcp"});
  if (id == "droid" || id == "factory") {
    // Double quotes keep a plain word as typed; a word that needs quoting of
    // its own goes in single quotes, where no shell expands anything.
    const bool as_typed = windows_shell || word == command;
    return block({"droid mcp add quv-driver " +
                  (as_typed ? "\"" + command + " mcp\"" : velmoran::text::shell_quote(word + " mcp"))});
  }
  if (id == "openclaw") {
    const std::string json = "{\"command\":\"" + fwd_json + "\",\"args\":[\"mcp\"]}";
    return block({"openclaw mcp set quv-driver " + (windows_shell ? "'" + json + "'" : velmoran::text::shell_quote(json))});
  }
  if (id == "opencode") {
    return block({"// paste under \"mcp\" in opencode.json:", "{", "  \"$schema\": \"https://opencode.ai/config.json\",",
                  "  \"mcp\": {", "    \"quv-driver\": {", "      \"type\": \"local\",",
                  "      \"command\": [\"" + fwd_json + "\", \"mcp\"],", "      \"enabled\": true", "    }", "  }", "}"});
  }
  if (id == "hermes") {
    return block({"# paste under mcp_servers in ~/.hermes/config.yaml,", "# then run /reload-mcp inside Hermes:",
                  "mcp_servers:", "  quv-driver:", "    command: \"" + fwd_json + "\"", "    args: [\"mcp\"]"});
  }
  if (id == "antigravity" || id == "gemini") {
    const boost::json::value entry = boost::json::object{
        {"mcpServers", boost::json::object{{"quv-driver", boost::json::object{{"args", boost::json::array{"mcp"}}, {"command", fwd}}}}}};
    return block({"# Antigravity CLI (the `agy` binary) reads MCP server configs from:",
                  "#   ~/.gemini/config/mcp_config.json   (Unix)",
                  "#   %USERPROFILE%\\.gemini\\config\\mcp_config.json   (Windows)", "#",
                  "# No `agy` subcommand for this \u2014 drop the JSON below into that file (or",
                  "# merge under the existing top-level \"mcpServers\" object if it already",
                  "# exists), then restart `agy` to pick up the change.", "#",
                  "# The same file is shared with the Antigravity IDE.",
                  velmoran::json::write_indented(entry, velmoran::json::KeyOrder::sorted)});
  }
  if (id == "zcode") {
    const boost::json::value entry = boost::json::object{
        {"mcpServers", boost::json::object{{"quv-driver", boost::json::object{{"args", boost::json::array{"mcp"}},
                                                                               {"command", fwd},
                                                                               {"type", "stdio"}}}}}};
    return block({"# ZCode is a GUI app \u2014 add via Settings -> MCP Servers ->",
                  "# New MCP Server (type: stdio), or paste this under \"Full",
                  "# configuration\". If you use its maker's `zai` CLI instead, run:",
                  "#   zai mcp add quv-driver --transport stdio --command \"" + command + "\" --args mcp",
                  velmoran::json::write_indented(entry, velmoran::json::KeyOrder::sorted)});
  }
  if (id == "deepseek-harness") {
    return block({"# DeepSeek Harness: append this entry to $DSH_HOME/cordis.patch.yml (every",
                  "# profile) or $DSH_HOME/profiles/<profile>/cordis.patch.yml. DSH_HOME",
                  "# defaults to ~/.dsh. The file is a YAML list of patches: keep the entries",
                  "# already there, or replace a lone [] with this one.", "- insert:", "    - id: quv-driver",
                  "      name: '@deepseek-ai/dsh-mcp-client'", "      config:", "        serverName: quv-driver",
                  "        transport: stdio", "        command: '" + replace_all(command, "'", "''") + "'",
                  "        args: [mcp]"});
  }
  if (id == "pi") {
    return block({"Pi does not support MCP natively \u2014 the author",
                  "has stated MCP support will not be added for context-budget reasons.", "",
                  "Use quv-driver as a plain CLI from inside Pi instead:", "", word + " list_apps",
                  word + " click  '{\"pid\": 1234, \"x\": 100, \"y\": 200}'", word + " --help        # full tool catalog",
                  "", "Each call is one-shot and returns JSON / text on stdout, which is",
                  "exactly the shape Pi is designed around."});
  }
  if (id == "prime-agent") {
    return block({"Prime Agent loads Agent Skills and can call quv-driver directly from its",
                  "persistent IPython control environment. No MCP registration is required.", "",
                  "Install and verify the Quv Driver skill pack:", "", word + " skills install", word + " skills status", "",
                  "Then run /reload in Prime Agent (or start a new session) and ask it to",
                  "use the Quv Driver skill. Use /skill:quv-driver to invoke it explicitly.",
                  "The skill calls the quv-driver CLI with a snapshot/action/verify workflow."});
  }
  return std::nullopt;
}

CommandText print_mcp_config(const std::optional<std::string>& client, bool no_skills,
                             const std::optional<stdfs::path>& executable, const SkillEnv& env) {
  std::string command = "quv-driver";
  if (executable && velmoran::text::is_valid_utf8(executable->string())) command = executable->string();
  auto snippet = mcp_config_snippet(client, command);
  if (!snippet) {
    return {"",
            "Unknown client '" + *client +
                "'. Valid: claude, codex, cursor, antigravity, openclaw, opencode, hermes, pi, prime-agent, qwen, droid, "
                "zcode, deepseek-harness.\n",
            2};
  }
  CommandText result{*snippet, "", 0};
  if (!client || client->empty() || no_skills) return result;
  const auto outcome = install_client_skills(*client, env);
  if (const auto* e = std::get_if<velmoran::Error>(&outcome)) {
    result.err = "quv-driver: could not install the skill pack for " + *client + ": " + e->full() +
                 ". Run `quv-driver skills install` to retry.\n";
  } else if (const auto* none = std::get_if<SkillsFolderNotFound>(&outcome)) {
    result.err = "quv-driver: no " + joined(none->agents, " or ") +
                 " folder found yet, so the skill pack was not installed. Run `quv-driver skills install` once the "
                 "agent has started.\n";
  } else if (const auto* done = std::get_if<SkillsInstalled>(&outcome)) {
    std::vector<std::string> names, paths;
    bool fresh = false;
    for (const auto& l : done->links) {
      names.push_back(l.agent);
      paths.push_back(l.link.string());
      fresh = fresh || l.newly_linked;
    }
    result.err = fresh ? "quv-driver: installed the skill pack for " + joined(names, ", ") + " at " + joined(paths, ", ") +
                             " (skip with --no-skills, remove with `quv-driver skills uninstall`).\n"
                       : "quv-driver: the skill pack for " + joined(names, ", ") + " is already installed at " +
                             joined(paths, ", ") + ".\n";
  }
  return result;
}

}  // namespace quv::agent_setup
