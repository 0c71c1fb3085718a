#include "driver/agent_setup/register.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "driver/agent_setup/files.hpp"
#include "driver/agent_setup/ledger.hpp"
#include "driver/agent_setup/runner.hpp"

namespace quv::agent_setup {

namespace {

boost::json::array strings_to_json_array(const std::vector<std::string>& list) {
  boost::json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

boost::json::object env_to_json_object(const std::map<std::string, std::string>& env) {
  boost::json::object o;
  for (const auto& [k, v] : env) o[k] = v;
  return o;
}

std::string own_server_name(bool local) { return local ? "quv-local" : "quv"; }

}  // namespace

Entry build_server_entry(const AgentSpec& spec, const McpServerSpec& server) {
  Entry e;
  const auto plain = [&] {
    e.emplace_back("command", boost::json::string(server.command));
    e.emplace_back("args", strings_to_json_array(server.args));
    if (!server.env.empty()) e.emplace_back("env", env_to_json_object(server.env));
  };
  switch (spec.dialect) {
    case EntryDialect::plain: plain(); break;
    case EntryDialect::typed:
      e.emplace_back("type", "stdio");
      plain();
      break;
    case EntryDialect::disabled_flag:
      plain();
      e.emplace_back("disabled", false);
      break;
    case EntryDialect::local_tools:
      e.emplace_back("type", "local");
      plain();
      e.emplace_back("tools", boost::json::array{"*"});
      break;
    case EntryDialect::command_array: {
      std::vector<std::string> all{server.command};
      all.insert(all.end(), server.args.begin(), server.args.end());
      e.emplace_back("type", "local");
      e.emplace_back("command", strings_to_json_array(all));
      if (!server.env.empty()) e.emplace_back("environment", env_to_json_object(server.env));
      e.emplace_back("enabled", true);
      break;
    }
    case EntryDialect::extension:
      e.emplace_back("type", "stdio");
      e.emplace_back("name", boost::json::string(server.name));
      e.emplace_back("cmd", boost::json::string(server.command));
      e.emplace_back("args", strings_to_json_array(server.args));
      e.emplace_back("enabled", true);
      e.emplace_back("envs", env_to_json_object(server.env));
      e.emplace_back("timeout", 300);
      break;
    case EntryDialect::none: break;
  }
  return e;
}

std::string entry_json_text(const Entry& entry) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : entry) {
    if (!first) out += ',';
    first = false;
    velmoran::json::append_string(out, k);
    out += ':';
    out += velmoran::json::serialize(v);
  }
  return out + "}";
}

std::optional<CommandAndArgs> entry_command_and_args(EntryDialect dialect, const boost::json::value& value) {
  const auto* o = value.if_object();
  if (!o) return std::nullopt;
  const auto strings = [](const boost::json::value* v, std::size_t skip) {
    std::vector<std::string> out;
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->get_array()) {
      if (!e.is_string()) continue;
      if (skip) {
        --skip;
        continue;
      }
      out.emplace_back(e.get_string());
    }
    return out;
  };
  if (dialect == EntryDialect::command_array) {
    auto all = strings(o->if_contains("command"), 0);
    if (all.empty()) return std::nullopt;
    return CommandAndArgs{all.front(), std::vector<std::string>(all.begin() + 1, all.end())};
  }
  const auto* command = o->if_contains(dialect == EntryDialect::extension ? "cmd" : "command");
  if (!command || !command->is_string()) return std::nullopt;
  return CommandAndArgs{std::string(command->get_string()), strings(o->if_contains("args"), 0)};
}

bool is_own_server_command(std::string_view command, bool local_flavour) {
  const auto cut = command.find_last_of("/\\");
  const std::string_view file = cut == std::string_view::npos ? command : command.substr(cut + 1);
  if (!local_flavour) return file == "quv" || file == "quv.exe";
  if (file == "quv-local" || file == "quv-local.exe") return true;
  const std::string lower = velmoran::text::ascii_lower(command);
  if (lower == "quv-local" || lower == "quv-local.exe") return true;
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto sep = rest.find_first_of("/\\");
    if (rest.substr(0, sep) == "quv harbor local.app") return true;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return false;
}

SetupResult<std::vector<SetupOutcome>> connect_agents(const SetupContext& context, std::string_view agent,
                                                      const McpServerSpec& server) {
  if (velmoran::text::is_blank(server.name) || velmoran::text::is_blank(server.command)) {
    return refuse(SetupError::invalid_argument("the MCP server needs a name and a command"));
  }
  const AgentSpec* row = find_agent(agent);
  if (!row) return refuse(SetupError::invalid_argument("unknown agent " + std::string(agent)));
  auto loaded = load_state(context.ledger_path);
  if (!loaded) return std::unexpected(loaded.error());
  State state = std::move(*loaded);

  SetupOutcome outcome;
  outcome.agents = {std::string(row->id)};
  outcome.name = server.name;
  const auto finish = [&]() -> SetupResult<std::vector<SetupOutcome>> {
    if (auto saved = save_state(state, context.ledger_path); !saved) return std::unexpected(saved.error());
    return std::vector<SetupOutcome>{outcome};
  };
  if (row->dialect == EntryDialect::none) {
    outcome.message = std::string(row->display_name) + " does not support MCP servers";
    outcome.status = SetupStatus::unsupported;
    return finish();
  }
  const stdfs::path path = resolve_config_path(*row, context);
  outcome.path = path;
  const KeyPath key_path(row->key_path.begin(), row->key_path.end());

  auto work = [&]() -> SetupResult<bool> {  // true: record the connection
    auto text = read_config_text(path);
    if (!text) return std::unexpected(text.error());
    switch (row->format) {
      case ConfigFormat::json: {
        auto v = parse_jsonc_config(path, *text);
        if (!v) return std::unexpected(v.error());
        if (*v && !(*v)->is_object()) return refuse(SetupError::unchanged(path, "the top level is not a JSON object"));
        break;
      }
      case ConfigFormat::toml:
        if (auto v = parse_toml_config(path, *text); !v) return std::unexpected(v.error());
        break;
      case ConfigFormat::yaml:
        if (auto v = parse_yaml_config(path, *text); !v) return std::unexpected(v.error());
        break;
    }
    const Entry pairs = build_server_entry(*row, server);
    const boost::json::value wanted = entry_object(pairs);
    auto current = read_config_value(row->format, path, *text, key_path, server.name);
    if (!current) return std::unexpected(current.error());
    std::optional<boost::json::value> previous;
    if (const McpRecord* record = find_mcp_record(state, server.name, path)) {
      previous = record->previous;
    } else if (*current) {
      auto own = entry_command_and_args(row->dialect, **current);
      if (!(own && is_own_server_command(own->command, context.local_flavour))) previous = **current;
    }
    if (*current && **current == wanted) {
      outcome.message = "already configured";
      outcome.status = SetupStatus::confirmed;
      record_mcp_entry(state, std::string(row->id), server.name, path, row->format, key_path, wanted, previous);
      return true;
    }
    std::optional<stdfs::path> program;
    if (row->prefer_program && context.prefer_agent_program) program = find_program_in_path(context, "claude");
    std::optional<std::string> new_text;
    if (!program) {
      auto edited = set_config_entry(row->format, path, *text, key_path, server.name, pairs);
      if (!edited) return std::unexpected(edited.error());
      new_text = std::move(*edited);
    }
    if (!has_backup(state, path)) {
      auto backup = backup_config_file(path);
      if (!backup) return std::unexpected(backup.error());
      if (*backup) {
        record_backup(state, path, **backup);
        outcome.backup = *backup;
      }
    }
    if (new_text) {
      if (auto written = replace_file_atomically(path, *new_text); !written) return std::unexpected(written.error());
    } else {
      if (*current) {
        if (auto removed = run_agent_program(*program, {"mcp", "remove", "--scope", "user", server.name}); !removed) {
          return std::unexpected(removed.error());
        }
      }
      auto added = run_agent_program(*program, {"mcp", "add-json", "--scope", "user", server.name, entry_json_text(pairs)});
      if (!added) {
        // The removal went through: put the old entry back, so the user is never left with none.
        if (*current) {
          boost::json::object old = (*current)->is_object() ? (*current)->get_object() : boost::json::object{};
          Entry restore;
          for (const auto& m : old) restore.emplace_back(std::string(m.key()), m.value());
          (void)run_agent_program(*program, {"mcp", "add-json", "--scope", "user", server.name, entry_json_text(restore)});
        }
        return std::unexpected(added.error());
      }
      auto again = read_config_text(path);
      if (!again) return std::unexpected(again.error());
      auto back = read_config_value(row->format, path, *again, key_path, server.name);
      if (!back) return std::unexpected(back.error());
      if (!*back || **back != wanted) {
        return refuse(SetupError::internal("`claude mcp add-json` succeeded but " + path.string() +
                                           " does not hold the expected entry"));
      }
      outcome.message = "via `claude mcp add-json`";
    }
    outcome.status = *current ? SetupStatus::replaced : SetupStatus::added;
    if (outcome.message.empty()) {
      outcome.message = server.command + " ";
      for (std::size_t i = 0; i < server.args.size(); ++i) outcome.message += (i ? " " : "") + server.args[i];
    }
    record_mcp_entry(state, std::string(row->id), server.name, path, row->format, key_path, wanted, previous);
    return true;
  };
  auto done = work();
  if (!done) {
    outcome.status = SetupStatus::failed;
    outcome.message = done.error().display();
    return finish();
  }
  if (server.name == own_server_name(context.local_flavour)) {
    std::optional<std::string> version;
    for (auto program : row->programs) {
      if (auto found = find_program_in_path(context, program)) {
        if (auto probed = probe_agent_version(context, *found); probed && probed->exit_code == 0) {
          version = parse_version_output(probed->output);
        }
        break;
      }
    }
    record_connection(state, std::string(row->id), std::move(version));
  }
  return finish();
}

}  // namespace quv::agent_setup
