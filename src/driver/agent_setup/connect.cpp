#include "driver/agent_setup/connect.hpp"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_indent.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/agent_setup/config_edit.hpp"
#include "driver/agent_setup/files.hpp"
#include "driver/agent_setup/ledger.hpp"
#include "driver/agent_setup/register.hpp"
#include "driver/agent_setup/registry.hpp"
#include "driver/agent_setup/runner.hpp"
#include "driver/agent_setup/skill_pack.hpp"

namespace quv::agent_setup {

namespace {

constexpr std::string_view kServer = "quv-driver";

enum class ConnectAgent { claude, codex, cursor, droid };
struct AgentRow {
  ConnectAgent agent;
  std::string_view id, display;
};
constexpr AgentRow kAgents[] = {{ConnectAgent::claude, "claude", "Claude Code"},
                                {ConnectAgent::codex, "codex", "Codex"},
                                {ConnectAgent::cursor, "cursor", "Cursor"},
                                {ConnectAgent::droid, "droid", "Factory Droid"}};

enum class ConnectStatus {
  connected,
  already_connected,
  other_driver,
  replaced,
  would_replace,
  would_connect,
  not_installed,
  failed
};
constexpr std::string_view kStatusNames[] = {"connected",     "already_connected", "other_driver", "replaced",
                                             "would_replace", "would_connect",     "not_installed", "failed"};

struct ConnectOutcome {
  const AgentRow* agent;
  ConnectStatus status;
  std::optional<std::string> detail;
  std::string server = std::string(kServer);
};

struct ConnectEnv {
  stdfs::path home;
  std::vector<stdfs::path> path_dirs;
  stdfs::path claude_dir, codex_home;
  std::vector<stdfs::path> cursor_candidates;
  std::optional<std::string> quv_home;
};

struct Context {
  const ConnectEnv& env;
  std::string command;
  bool dry_run, replace;
  const boost::json::value& catalogue;
};

bool folder(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool path_exists(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<stdfs::path> resolve_agent_command(const std::vector<stdfs::path>& dirs, std::string_view name) {
  SetupContext context;
  context.path_dirs = dirs;
  return find_program_in_path(context, name);
}

struct ExistingRegistration {
  std::string server;
  std::optional<std::string> command;
};

std::optional<ExistingRegistration> registration_in(const boost::json::value& servers,
                                                    std::initializer_list<std::string_view> names) {
  const auto* o = servers.if_object();
  if (!o) return std::nullopt;
  for (auto name : names) {
    const auto* entry = o->if_contains(name);
    if (!entry) continue;
    ExistingRegistration r{std::string(name), std::nullopt};
    if (const auto* e = entry->if_object()) {
      if (const auto* c = e->if_contains("command"); c && c->is_string()) r.command = std::string(c->get_string());
    }
    return r;
  }
  return std::nullopt;
}

std::optional<ExistingRegistration> find_mcp_server_entry(std::string_view text,
                                                          std::initializer_list<std::string_view> names) {
  auto v = velmoran::json::parse_tree(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* servers = v->get_object().if_contains("mcpServers");
  if (!servers) return std::nullopt;
  return registration_in(*servers, names);
}

std::vector<std::string> components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    if (!c.empty() && c != ".") out.push_back(c.string());
  }
  return out;
}

ConnectOutcome classify_registration(const ExistingRegistration& r, const AgentRow* agent, const std::string& driver) {
  if (!r.command) return {agent, ConnectStatus::already_connected, std::nullopt, r.server};
  const stdfs::path theirs(*r.command), ours(driver);
  if (!theirs.is_absolute() || !ours.is_absolute()) return {agent, ConnectStatus::already_connected, std::nullopt, r.server};
  const auto canonical = [](const stdfs::path& p) {
    std::error_code ec;
    auto c = stdfs::canonical(p, ec);
    return ec ? p : c;
  };
  if (components(canonical(theirs)) == components(canonical(ours))) {
    return {agent, ConnectStatus::already_connected, std::nullopt, r.server};
  }
  return {agent, ConnectStatus::other_driver, *r.command, r.server};
}

std::string first_error_line(const Ran& ran) {
  std::string source = velmoran::text::lossy_utf8(ran.error);
  if (velmoran::text::is_blank(source)) source = velmoran::text::lossy_utf8(ran.output);
  std::string_view rest = source;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!velmoran::text::is_blank(line)) return std::string(velmoran::text::trim(line));
  }
  return "it exited with an error";
}

// Waited for to its end, as the library waits for its own runs: killing a
// slow agent program could cut its settings write in half.
velmoran::Result<void> run_agent_cli(const stdfs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run_with_limit(argv, std::nullopt, velmoran::proc::kNoLimit);
  if (!ran) {
    const auto& e = ran.error();
    return velmoran::fail("could not run " + program.string() + ": " + e.innermost());
  }
  if (ran->exit_code == 0) return {};
  return velmoran::fail(first_error_line(*ran));
}

velmoran::Result<std::optional<std::string>> read_optional_file(const stdfs::path& dir, std::string_view name) {
  auto read = velmoran::fs::read_file(dir / std::string(name));
  if (!read) {
    const auto& e = read.error();
    return velmoran::fail("could not read " + std::string(name) + ": " + e.innermost());
  }
  return std::move(*read);
}

velmoran::Result<void> write_beside(const stdfs::path& dir, std::string_view name, std::string_view text) {
  auto written = replace_file_atomically(dir / std::string(name), text);
  if (!written) return velmoran::fail("could not write " + std::string(name) + ": " + written.error().text);
  return {};
}

std::string pretty(const boost::json::value& v) { return velmoran::json::write_indented(v, velmoran::json::KeyOrder::sorted) + "\n"; }

velmoran::Result<boost::json::object> read_object(const std::optional<std::string>& text, std::string_view file,
                                                    std::string_view shape) {
  if (!text || velmoran::text::is_blank(*text)) return boost::json::object{};
  auto v = velmoran::json::parse_tree(velmoran::text::trim(*text));
  if (!v) return velmoran::fail(std::string(file) + " is not valid JSON (" + v.error().full() + "); left unchanged");
  if (!v->is_object()) return velmoran::fail(std::string(file) + std::string(shape));
  return std::move(v->get_object());
}

velmoran::Result<std::optional<std::string>> droid_ratings(const std::optional<std::string>& text,
                                                          const boost::json::value& catalogue) {
  const std::string shape = "settings.json has an unexpected shape; left unchanged";
  auto doc = read_object(text, "settings.json", " has an unexpected shape; left unchanged");
  if (!doc) return std::unexpected(std::move(doc.error()));
  boost::json::object* at = &*doc;
  for (std::string_view key : {"mcpAutonomyOverrides", "quv-driver", "tools"}) {
    if (const auto* existing = at->if_contains(key); existing && !existing->is_object()) return velmoran::fail(shape);
    auto& slot = (*at)[key];
    if (!slot.is_object()) slot = boost::json::object{};
    at = &slot.get_object();
  }
  bool added = false;
  const auto* o = catalogue.if_object();
  const auto* tools = o ? o->if_contains("tools") : nullptr;
  if (tools && tools->is_array()) {
    for (const auto& tool : tools->get_array()) {
      const auto* t = tool.if_object();
      const auto* name = t ? t->if_contains("name") : nullptr;
      if (!name || !name->is_string()) continue;
      const auto* annotations = t->if_contains("annotations");
      const auto* ro = annotations && annotations->is_object() ? annotations->get_object().if_contains("readOnlyHint") : nullptr;
      if (ro && ro->is_bool() && ro->get_bool()) continue;
      if (name->get_string() == "kill_app" || at->contains(name->get_string())) continue;
      (*at)[name->get_string()] = "medium";
      added = true;
    }
  }
  if (!added) return std::optional<std::string>{};
  return std::optional<std::string>(pretty(*doc));
}

// The library's context for a replacement: Claude Code through its program,
// the released flavour's ledger.
SetupContext setup_context(const ConnectEnv& env) {
  SetupContext c;
  c.home = env.home;
  c.app_dirs = {env.home / "Applications"};
  c.path_dirs = env.path_dirs;
  c.env["CLAUDE_CONFIG_DIR"] = env.claude_dir.string();
  c.env["CODEX_HOME"] = env.codex_home.string();
  if (env.quv_home) c.env["QUV_HOME"] = *env.quv_home;
  c.prefer_agent_program = true;
  c.local_flavour = false;
  c.platform = Platform::other;
  c.ledger_path = agent_setup_home(c.home, c.env, false);
  return c;
}

// The library's outcome for this driver's server among those it gave.
velmoran::Result<const SetupOutcome*> pick_driver_write(const std::vector<SetupOutcome>& outcomes) {
  const auto it =
      std::find_if(outcomes.begin(), outcomes.end(), [](const SetupOutcome& o) { return o.name == kServer; });
  if (it == outcomes.end()) return velmoran::fail("nothing was written");
  return &*it;
}

ConnectOutcome maybe_replace(const Context& cx, ConnectOutcome outcome) {
  if (!cx.replace || outcome.agent->agent == ConnectAgent::droid || outcome.status != ConnectStatus::other_driver ||
      outcome.server != kServer) {
    return outcome;
  }
  if (cx.dry_run) {
    outcome.status = ConnectStatus::would_replace;
    return outcome;
  }
  const SetupContext context = setup_context(cx.env);
  const std::string_view id = outcome.agent->agent == ConnectAgent::claude ? "claude-code"
                              : outcome.agent->agent == ConnectAgent::codex ? "codex"
                                                                     : "cursor";
  auto done = connect_agents(context, id, McpServerSpec{std::string(kServer), cx.command, {"mcp"}, {}});
  if (!done) return {outcome.agent, ConnectStatus::failed, done.error().display()};
  auto written = pick_driver_write(*done);
  if (!written) return {outcome.agent, ConnectStatus::failed, written.error().message};
  if ((*written)->status == SetupStatus::failed) return {outcome.agent, ConnectStatus::failed, (*written)->message};
  return {outcome.agent, ConnectStatus::replaced, outcome.detail};
}

ConnectOutcome connect_program_agent(const Context& cx, const AgentRow* agent) {
  const bool claude = agent->agent == ConnectAgent::claude;
  const auto program = resolve_agent_command(cx.env.path_dirs, claude ? "claude" : "codex");
  if (!program) return {agent, ConnectStatus::not_installed};
  std::optional<ExistingRegistration> found;
  if (claude) {
    if (auto text = velmoran::fs::read_file(cx.env.claude_dir / ".claude.json"); text && *text) {
      found = find_mcp_server_entry(**text, {"quv-driver", "quv-computer-use"});
    }
  } else if (auto text = velmoran::fs::read_file(cx.env.codex_home / "config.toml"); text && *text) {
    auto doc = parse_toml_config("config.toml", **text);
    if (!doc) return {agent, ConnectStatus::failed, "config.toml is not valid TOML; left unchanged"};
    if (const auto* servers = doc->if_contains("mcp_servers")) found = registration_in(*servers, {"quv-driver", "quv-computer-use"});
  }
  if (found) return maybe_replace(cx, classify_registration(*found, agent, cx.command));
  if (cx.dry_run) return {agent, ConnectStatus::would_connect};
  const std::vector<std::string> args =
      claude ? std::vector<std::string>{"mcp", "add-json", "--scope", "user", std::string(kServer),
                                        entry_json_text({{"args", boost::json::array{"mcp"}}, {"command", boost::json::string(cx.command)}})}
             : std::vector<std::string>{"mcp", "add", std::string(kServer), "--", cx.command, "mcp"};
  auto ran = run_agent_cli(*program, args);
  if (ran) return {agent, ConnectStatus::connected};
  if (claude && velmoran::text::ascii_lower(ran.error().message).find("already exists") != std::string::npos) {
    return {agent, ConnectStatus::already_connected};
  }
  return {agent, ConnectStatus::failed, ran.error().message};
}

ConnectOutcome connect_cursor(const Context& cx, const AgentRow* agent) {
  const stdfs::path dir = cx.env.home / ".cursor";
  bool installed = folder(dir);
  for (const auto& c : cx.env.cursor_candidates) installed = installed || path_exists(c);
  installed = installed || resolve_agent_command(cx.env.path_dirs, "cursor");
  if (!installed) return {agent, ConnectStatus::not_installed};
  auto text = read_optional_file(dir, "mcp.json");
  if (!text) return {agent, ConnectStatus::failed, text.error().message};
  auto merged = merge_mcp_json(*text, cx.command);
  if (!merged) return {agent, ConnectStatus::failed, merged.error().full()};
  if (!*merged) {
    auto found = find_mcp_server_entry(**text, {"quv-driver"});
    if (!found) return {agent, ConnectStatus::already_connected};
    return maybe_replace(cx, classify_registration(*found, agent, cx.command));
  }
  if (cx.dry_run) return {agent, ConnectStatus::would_connect};
  if (auto w = write_beside(dir, "mcp.json", **merged); !w) return {agent, ConnectStatus::failed, w.error().message};
  return {agent, ConnectStatus::connected};
}

ConnectOutcome connect_droid(const Context& cx, const AgentRow* agent) {
  const stdfs::path dir = cx.env.home / ".factory";
  if (!resolve_agent_command(cx.env.path_dirs, "droid") && !folder(dir)) return {agent, ConnectStatus::not_installed};
  auto mcp = read_optional_file(dir, "mcp.json");
  if (!mcp) return {agent, ConnectStatus::failed, mcp.error().message};
  if (*mcp) {
    if (auto found = find_mcp_server_entry(**mcp, {"quv-driver"})) {
      auto judged = classify_registration(*found, agent, cx.command);
      if (judged.status == ConnectStatus::other_driver) return judged;
    }
  }
  auto merged = merge_mcp_json(*mcp, cx.command);
  if (!merged) return {agent, ConnectStatus::failed, merged.error().full()};
  auto settings = read_optional_file(dir, "settings.json");
  if (!settings) return {agent, ConnectStatus::failed, settings.error().message};
  auto rated = droid_ratings(*settings, cx.catalogue);
  if (!rated) return {agent, ConnectStatus::failed, rated.error().message};
  if (!*merged && !*rated) return {agent, ConnectStatus::already_connected};
  if (cx.dry_run) return {agent, ConnectStatus::would_connect};
  if (*merged) {
    if (auto w = write_beside(dir, "mcp.json", **merged); !w) return {agent, ConnectStatus::failed, w.error().message};
  }
  if (*rated) {
    if (auto w = write_beside(dir, "settings.json", **rated); !w) return {agent, ConnectStatus::failed, w.error().message};
  }
  return {agent, ConnectStatus::connected};
}

// One agent connected as its kind is: through its program, or by merging
// its mcp.json.
ConnectOutcome write_agent_mcp_entry(const Context& cx, const AgentRow* agent) {
  switch (agent->agent) {
    case ConnectAgent::claude:
    case ConnectAgent::codex: return connect_program_agent(cx, agent);
    case ConnectAgent::cursor: return connect_cursor(cx, agent);
    case ConnectAgent::droid: break;
  }
  return connect_droid(cx, agent);
}

bool working(ConnectStatus s) { return static_cast<int>(s) <= static_cast<int>(ConnectStatus::would_connect); }

std::string line_for(const ConnectOutcome& o) {
  const std::string name(o.agent->display);
  const auto detail = [&](std::string_view fallback) { return o.detail.value_or(std::string(fallback)); };
  switch (o.status) {
    case ConnectStatus::connected: return name + ": connected";
    case ConnectStatus::already_connected: return name + ": already connected";
    case ConnectStatus::other_driver:
      if (o.server == kServer && o.agent->agent != ConnectAgent::droid) {
        return name + ": uses another Quv Driver (" + detail("unknown") +
               "); left as is. To use this one, run `quv-driver connect --replace`.";
      }
      return name + ": uses another Quv Driver (" + detail("unknown") + "); left as is. To use this one, remove its `" +
             o.server + "` server and run `quv-driver connect` again.";
    case ConnectStatus::replaced: return name + ": switched to this Quv Driver from " + detail("another one");
    case ConnectStatus::would_replace: return name + ": would switch to this Quv Driver from " + detail("another one");
    case ConnectStatus::would_connect: return name + ": would connect";
    case ConnectStatus::not_installed: return name + ": not installed";
    case ConnectStatus::failed: break;
  }
  return name + ": could not connect (" + detail("unknown error") + ")";
}

}  // namespace

velmoran::Result<std::optional<std::string>> merge_mcp_json(const std::optional<std::string>& text,
                                                             const std::string& driver_command) {
  auto doc = read_object(text, "mcp.json", " is not a JSON object; left unchanged");
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (const auto* existing = doc->if_contains("mcpServers"); existing && !existing->is_object()) {
    return velmoran::fail("mcp.json has an unexpected mcpServers value; left unchanged");
  }
  auto& servers = (*doc)["mcpServers"];
  if (!servers.is_object()) servers = boost::json::object{};
  if (servers.get_object().contains(kServer)) return std::optional<std::string>{};
  servers.get_object()[kServer] =
      boost::json::object{{"args", boost::json::array{"mcp"}}, {"command", driver_command}, {"type", "stdio"}};
  return std::optional<std::string>(pretty(*doc));
}

ConnectRequest parse_connect_words(const std::vector<std::string>& words) {
  ConnectRequest r;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--client" && i + 1 < words.size()) {
      r.clients.push_back(words[++i]);
    } else if (w.starts_with("--client=")) {
      r.clients.push_back(w.substr(9));
    } else if (w == "--dry-run") {
      r.dry_run = true;
    } else if (w == "--replace") {
      r.replace = true;
    } else if (w == "--json") {
      r.json = true;
    }
  }
  return r;
}

CommandText run_connect(const ConnectRequest& request, const EnvMap& process_env, const std::string& program,
                        const std::optional<stdfs::path>& executable, bool local_product) {
  std::vector<const AgentRow*> agents;
  for (const auto& value : request.clients) {
    const AgentRow* row = nullptr;
    if (value == "claude" || value == "claude-code") row = &kAgents[0];
    else if (value == "codex") row = &kAgents[1];
    else if (value == "cursor") row = &kAgents[2];
    else if (value == "droid" || value == "factory") row = &kAgents[3];
    if (!row) {
      return {"",
              "quv-driver connect: unknown agent '" + value +
                  "'. Use claude, codex, cursor or droid, or `quv-driver mcp-config --client " + value +
                  "` for other agents.\n",
              2};
    }
    if (std::find(agents.begin(), agents.end(), row) == agents.end()) agents.push_back(row);
  }
  if (request.clients.empty()) {
    for (const auto& row : kAgents) agents.push_back(&row);
  }
  const auto home = process_env.find("HOME");
  if (home == process_env.end()) return {"", "quv-driver connect: could not find your home folder.\n", 1};
  ConnectEnv env;
  env.home = home->second;
  env.path_dirs = split_search_path(process_env);
  env.claude_dir = non_empty(process_env, "CLAUDE_CONFIG_DIR").value_or(env.home.string());
  env.codex_home = non_empty(process_env, "CODEX_HOME").value_or((env.home / ".codex").string());
  env.cursor_candidates = {"/Applications/Cursor.app", env.home / "Applications/Cursor.app"};
  if (auto local = non_empty(process_env, "LOCALAPPDATA")) env.cursor_candidates.push_back(stdfs::path(*local) / "Programs" / "cursor");
  env.quv_home = non_empty(process_env, "QUV_HOME");

  std::string command = "quv-driver";
  struct stat st {};
  if (!program.empty() && program.front() == '/' && ::stat(program.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    command = program;
  } else if (executable) {
    command = executable->string();
  }
  command = velmoran::text::lossy_utf8(command);
  std::replace(command.begin(), command.end(), '\\', '/');

  const Context cx{env, command, request.dry_run, request.replace, request.catalogue};
  std::vector<ConnectOutcome> outcomes;
  for (const AgentRow* agent : agents) outcomes.push_back(write_agent_mcp_entry(cx, agent));
  std::vector<std::optional<std::string>> skills(outcomes.size());
  if (!request.dry_run) {
    SkillEnv skill_env{process_env, local_product};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const ConnectStatus s = outcomes[i].status;
      if (s == ConnectStatus::connected || s == ConnectStatus::already_connected || s == ConnectStatus::replaced) {
        skills[i] = std::string(skill_result_word(install_client_skills(outcomes[i].agent->id, skill_env)));
      }
    }
  }
  const bool none_found = std::all_of(outcomes.begin(), outcomes.end(), [](const ConnectOutcome& o) {
    return o.status == ConnectStatus::not_installed;
  });
  const bool any_working =
      std::any_of(outcomes.begin(), outcomes.end(), [](const ConnectOutcome& o) { return working(o.status); });
  const bool ok = none_found || any_working;
  CommandText result;
  if (request.json) {
    boost::json::array list;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const ConnectOutcome& o = outcomes[i];
      list.push_back(boost::json::object{
          {"agent", o.agent->id},
          {"detail", o.detail ? boost::json::value(*o.detail) : boost::json::value(nullptr)},
          {"name", o.agent->display},
          {"skill", skills[i] ? boost::json::value(*skills[i]) : boost::json::value(nullptr)},
          {"status", kStatusNames[static_cast<int>(o.status)]}});
    }
    boost::json::object report{{"agents", std::move(list)}, {"dry_run", request.dry_run}, {"ok", ok},
                               {"server_name", kServer}};
    result.out = velmoran::json::serialize(report) + "\n";
  } else {
    for (const auto& o : outcomes) result.out += line_for(o) + "\n";
    if (none_found) {
      result.out += "Quv Driver is installed. When you install Claude Code, Codex, Cursor or Factory Droid, run: quv-driver connect\n";
    }
  }
  result.status = ok ? 0 : 1;
  return result;
}

}  // namespace quv::agent_setup
