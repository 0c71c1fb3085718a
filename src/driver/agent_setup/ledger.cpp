#include "driver/agent_setup/ledger.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <functional>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_indent.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/agent_setup/files.hpp"

namespace quv::agent_setup {

namespace {

using velmoran::json::Type;
using velmoran::json::View;

struct Fault {
  std::string text;
  View at;
};
template <class T>
using Read = std::expected<T, Fault>;

std::unexpected<Fault> wrong(View v, std::string_view expected) {
  return std::unexpected(Fault{velmoran::json::invalid_type(velmoran::json::describe(v), expected), v});
}

Read<std::string> text(View v) {
  if (!v.is_string()) return wrong(v, "a string");
  return std::string(v.text());
}

Read<std::vector<std::string>> texts(View v) {
  if (!v.is_array()) return wrong(v, "a sequence");
  std::vector<std::string> out;
  for (View e : v) {
    auto t = text(e);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// The members of a record object by name; unknown ones skipped, a repeat refused.
Read<std::map<std::string_view, View>> fields(View v, std::string_view record) {
  if (!v.is_object()) return wrong(v, record);
  std::map<std::string_view, View> out;
  for (View m : v) {
    if (!out.emplace(m.key(), m).second) return std::unexpected(Fault{velmoran::json::duplicate_field(m.key()), m});
  }
  return out;
}

Read<View> required(const std::map<std::string_view, View>& f, std::string_view name, View record) {
  auto it = f.find(name);
  if (it == f.end()) return std::unexpected(Fault{velmoran::json::missing_field(name), record});
  return it->second;
}

std::optional<View> optional_field(const std::map<std::string_view, View>& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end() || it->second.is_null()) return std::nullopt;
  return it->second;
}

#define TAKE(var, expr)                                    \
  auto var##_read = (expr);                                \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)

Read<McpRecord> mcp_record(View v) {
  TAKE(f, fields(v, "struct McpRecord"));
  McpRecord r;
  TAKE(agents, required(f, "agents", v));
  TAKE(agent_list, texts(agents));
  r.agents = std::move(agent_list);
  TAKE(format, required(f, "format", v));
  TAKE(format_text, text(format));
  if (format_text == "json") {
    r.format = ConfigFormat::json;
  } else if (format_text == "toml") {
    r.format = ConfigFormat::toml;
  } else if (format_text == "yaml") {
    r.format = ConfigFormat::yaml;
  } else {
    return std::unexpected(Fault{velmoran::json::unknown_variant(format_text, "one of `json`, `toml`, `yaml`"), format});
  }
  TAKE(key_path, required(f, "key_path", v));
  TAKE(keys, texts(key_path));
  r.key_path = std::move(keys);
  TAKE(name, required(f, "name", v));
  TAKE(name_text, text(name));
  r.name = std::move(name_text);
  TAKE(value, required(f, "value", v));
  r.value = velmoran::json::to_value(value);
  if (auto p = optional_field(f, "previous")) r.previous = velmoran::json::to_value(*p);
  TAKE(written, required(f, "written_at", v));
  TAKE(written_text, text(written));
  r.written_at = std::move(written_text);
  return r;
}

Read<SkillRecord> skill_record(View v) {
  TAKE(f, fields(v, "struct SkillRecord"));
  SkillRecord r;
  for (auto [name, slot] : {std::pair<std::string_view, std::string*>{"skill", &r.skill},
                            {"version", &r.version}, {"hash", &r.hash}}) {
    TAKE(field, required(f, name, v));
    TAKE(t, text(field));
    *slot = std::move(t);
  }
  TAKE(agents, required(f, "agents", v));
  TAKE(list, texts(agents));
  r.agents = std::move(list);
  TAKE(installed, required(f, "installed_at", v));
  TAKE(installed_text, text(installed));
  r.installed_at = std::move(installed_text);
  return r;
}

Read<ConnectionRecord> connection_record(View v) {
  TAKE(f, fields(v, "struct ConnectionRecord"));
  ConnectionRecord r;
  if (auto version = optional_field(f, "version")) {
    TAKE(t, text(*version));
    r.version = std::move(t);
  }
  if (auto at = f.find("connected_at"); at != f.end()) {
    TAKE(t, text(at->second));
    r.connected_at = std::move(t);
  }
  if (auto s = optional_field(f, "sign_in")) {
    TAKE(sf, fields(*s, "struct SignInRecord"));
    SignInRecord sign_in;
    for (auto [name, slot] : {std::pair<std::string_view, std::string*>{"env", &sign_in.env},
                              {"label", &sign_in.label}, {"copied_at", &sign_in.copied_at}}) {
      TAKE(field, required(sf, name, *s));
      TAKE(t, text(field));
      *slot = std::move(t);
    }
    r.sign_in = std::move(sign_in);
  }
  return r;
}

template <class T, class F>
Read<PathMap<T>> path_map(View v, F read) {
  if (!v.is_object()) return wrong(v, "a map");
  PathMap<T> out;
  for (View m : v) {
    auto r = read(m);
    if (!r) return std::unexpected(r.error());
    out.put(std::string(m.key()), std::move(*r));
  }
  return out;
}

Read<State> state_of(View root) {
  TAKE(f, fields(root, "struct State"));
  State s;
  if (auto it = f.find("version"); it != f.end()) {
    const View v = it->second;
    if (v.type() != Type::u64 || v.as_u64() > 0xFFFFFFFFull) return wrong(v, "u32");
    s.version = static_cast<std::uint32_t>(v.as_u64());
  }
  if (auto it = f.find("mcp"); it != f.end()) {
    TAKE(m, path_map<McpRecord>(it->second, mcp_record));
    s.mcp = std::move(m);
  }
  if (auto it = f.find("servers"); it != f.end()) {
    if (!it->second.is_object()) return wrong(it->second, "a map");
    for (View server : it->second) {
      TAKE(m, path_map<McpRecord>(server, mcp_record));
      s.servers[std::string(server.key())] = std::move(m);
    }
  }
  if (auto it = f.find("skills"); it != f.end()) {
    TAKE(m, path_map<SkillRecord>(it->second, skill_record));
    s.skills = std::move(m);
  }
  if (auto it = f.find("backups"); it != f.end()) {
    TAKE(m, path_map<std::string>(it->second, text));
    s.backups = std::move(m);
  }
  if (auto it = f.find("connections"); it != f.end()) {
    if (!it->second.is_object()) return wrong(it->second, "a map");
    for (View c : it->second) {
      TAKE(r, connection_record(c));
      s.connections[std::string(c.key())] = std::move(r);
    }
  }
  return s;
}

#undef TAKE

boost::json::array json_texts(const std::vector<std::string>& list) {
  boost::json::array a;
  for (const auto& t : list) a.emplace_back(t);
  return a;
}

std::string_view format_name(ConfigFormat f) {
  return f == ConfigFormat::json ? "json" : f == ConfigFormat::toml ? "toml" : "yaml";
}

boost::json::value sorted_copy(boost::json::value v) {
  velmoran::json::sort_keys(v);
  return v;
}

boost::json::object records_json(const PathMap<McpRecord>& map) {
  boost::json::object o;
  for (const auto& [key, entry] : map) {
    const McpRecord& r = entry.second;
    boost::json::object rec;
    rec["agents"] = json_texts(r.agents);
    rec["format"] = format_name(r.format);
    rec["key_path"] = json_texts(r.key_path);
    rec["name"] = r.name;
    rec["value"] = sorted_copy(r.value);
    rec["previous"] = r.previous ? sorted_copy(*r.previous) : boost::json::value(nullptr);
    rec["written_at"] = r.written_at;
    o[entry.first] = std::move(rec);
  }
  return o;
}

std::string now() { return rfc3339_now(); }

}  // namespace

stdfs::path agent_setup_home(const stdfs::path& home, const EnvMap& env, bool local_flavour) {
  if (auto q = non_empty(env, "QUV_HOME")) return stdfs::path(*q) / "agent-setup.json";
  return home / (local_flavour ? ".quv-local" : ".quv") / "agent-setup.json";
}

SetupResult<State> load_state(const stdfs::path& ledger) {
  auto bytes = velmoran::fs::read_file(ledger);
  if (!bytes) {
    const auto& e = bytes.error();
    return refuse(SetupError::io(ledger, e.innermost()));
  }
  if (!*bytes) return State{};
  auto doc = velmoran::json::Document::parse(std::move(**bytes));
  if (!doc) return refuse(SetupError::unchanged(ledger, "invalid state file: " + doc.error().message()));
  auto state = state_of(doc->root());
  if (!state) {
    const View at = state.error().at;
    return refuse(SetupError::unchanged(ledger, "invalid state file: " + state.error().text + " at line " +
                                                    std::to_string(at.line()) + " column " +
                                                    std::to_string(at.column() + 1)));
  }
  return std::move(*state);
}

std::string state_text(const State& state) {
  boost::json::object o;
  o["version"] = state.version;
  o["mcp"] = records_json(state.mcp);
  if (!state.servers.empty()) {
    boost::json::object servers;
    for (const auto& [name, map] : state.servers) servers[name] = records_json(map);
    o["servers"] = std::move(servers);
  }
  boost::json::object skills;
  for (const auto& [key, entry] : state.skills) {
    const SkillRecord& r = entry.second;
    skills[entry.first] = boost::json::object{{"skill", r.skill}, {"version", r.version}, {"hash", r.hash},
                                              {"agents", json_texts(r.agents)}, {"installed_at", r.installed_at}};
  }
  o["skills"] = std::move(skills);
  boost::json::object backups;
  for (const auto& [key, entry] : state.backups) backups[entry.first] = entry.second;
  o["backups"] = std::move(backups);
  if (!state.connections.empty()) {
    boost::json::object connections;
    for (const auto& [agent, r] : state.connections) {
      boost::json::object c;
      c["version"] = r.version ? boost::json::value(*r.version) : boost::json::value(nullptr);
      c["connected_at"] = r.connected_at;
      if (r.sign_in) {
        c["sign_in"] = boost::json::object{
            {"env", r.sign_in->env}, {"label", r.sign_in->label}, {"copied_at", r.sign_in->copied_at}};
      }
      connections[agent] = std::move(c);
    }
    o["connections"] = std::move(connections);
  }
  return velmoran::json::write_indented(o) + "\n";
}

SetupResult<void> save_state(State& state, const stdfs::path& ledger) {
  state.version = 1;
  const auto valid = [](const std::string& p) { return velmoran::text::is_valid_utf8(p); };
  bool ok = true;
  for (const auto& [k, e] : state.mcp) ok = ok && valid(e.first);
  for (const auto& [n, m] : state.servers) {
    for (const auto& [k, e] : m) ok = ok && valid(e.first);
  }
  for (const auto& [k, e] : state.skills) ok = ok && valid(e.first);
  for (const auto& [k, e] : state.backups) ok = ok && valid(e.first) && valid(e.second);
  if (!ok) return refuse(SetupError::internal("path contains invalid UTF-8 characters"));
  return replace_file_atomically(ledger, state_text(state));
}

const PathMap<McpRecord>* server_records(const State& state, const std::string& server) {
  if (server == "quv") return &state.mcp;
  auto it = state.servers.find(server);
  return it == state.servers.end() ? nullptr : &it->second;
}

PathMap<McpRecord>& server_records(State& state, const std::string& server) {
  return server == "quv" ? state.mcp : state.servers[server];
}

const McpRecord* find_mcp_record(const State& state, const std::string& server, const stdfs::path& config) {
  const PathMap<McpRecord>* records = server_records(state, server);
  return records ? records->find(config) : nullptr;
}

void record_mcp_entry(State& state, const std::string& agent, const std::string& server, const stdfs::path& config,
                      ConfigFormat format, const std::vector<std::string>& key_path, boost::json::value value,
                      std::optional<boost::json::value> previous) {
  PathMap<McpRecord>& map = server_records(state, server);
  McpRecord r;
  if (const McpRecord* old = map.find(config)) r.agents = old->agents;
  if (std::find(r.agents.begin(), r.agents.end(), agent) == r.agents.end()) r.agents.push_back(agent);
  std::sort(r.agents.begin(), r.agents.end());
  r.format = format;
  r.key_path = key_path;
  r.name = server;
  r.value = std::move(value);
  r.previous = std::move(previous);
  r.written_at = now();
  map.put(config.string(), std::move(r));
}

bool has_backup(const State& state, const stdfs::path& config) { return state.backups.find(config) != nullptr; }

void record_backup(State& state, const stdfs::path& config, const stdfs::path& backup) {
  if (!has_backup(state, config)) state.backups.put(config.string(), backup.string());
}

void record_connection(State& state, const std::string& agent, std::optional<std::string> version) {
  ConnectionRecord& r = state.connections[agent];
  r.version = std::move(version);
  r.connected_at = now();
}

}  // namespace quv::agent_setup
