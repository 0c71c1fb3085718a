#pragma once

// agent-setup.json: what the library wrote into which agent's file, what
// stood there before, the one backup of each file, and the agents connected
// to the product's own server.

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/agent_setup/context.hpp"
#include "driver/agent_setup/registry.hpp"
#include "driver/agent_setup/setup_error.hpp"

namespace quv::agent_setup {

// Keys that are paths, matched and ordered by their components (so "/a/b"
// comes before "/a-b"); the first form seen is kept.
template <class T>
class PathMap {
 public:
  T* find(const stdfs::path& p) {
    auto it = map_.find(key(p));
    return it == map_.end() ? nullptr : &it->second.second;
  }
  const T* find(const stdfs::path& p) const {
    auto it = map_.find(key(p));
    return it == map_.end() ? nullptr : &it->second.second;
  }
  void put(const std::string& p, T value) {
    auto [it, fresh] = map_.try_emplace(key(p), p, T{});
    it->second.second = std::move(value);
  }
  [[nodiscard]] bool empty() const { return map_.empty(); }
  [[nodiscard]] auto begin() const { return map_.begin(); }
  [[nodiscard]] auto end() const { return map_.end(); }

 private:
  // Redundant separators and "." are no part of the key; ".." is, since a
  // link may stand before it.
  static stdfs::path key(const stdfs::path& p) {
    stdfs::path k;
    bool first = true;
    for (const auto& part : p) {
      if (!part.empty() && (first || part != ".")) k /= part;
      first = false;
    }
    return k;
  }
  std::map<stdfs::path, std::pair<std::string, T>> map_;
};

struct McpRecord {
  std::vector<std::string> agents;
  ConfigFormat format = ConfigFormat::json;
  std::vector<std::string> key_path;
  std::string name;
  boost::json::value value;
  std::optional<boost::json::value> previous;
  std::string written_at;
};
struct SkillRecord {
  std::string skill, version, hash;
  std::vector<std::string> agents;
  std::string installed_at;
};
struct SignInRecord {
  std::string env, label, copied_at;
};
struct ConnectionRecord {
  std::optional<std::string> version;
  std::string connected_at;
  std::optional<SignInRecord> sign_in;
};

struct State {
  std::uint32_t version = 0;
  PathMap<McpRecord> mcp;
  std::map<std::string, PathMap<McpRecord>> servers;
  PathMap<SkillRecord> skills;
  PathMap<std::string> backups;
  std::map<std::string, ConnectionRecord> connections;
};

stdfs::path agent_setup_home(const stdfs::path& home, const EnvMap& env, bool local_flavour);

SetupResult<State> load_state(const stdfs::path& ledger);
SetupResult<void> save_state(State& state, const stdfs::path& ledger);
std::string state_text(const State& state);

// The records of one server name: `mcp` for "quv", else its member of
// `servers`; none while that member does not exist, which the form that
// records makes empty.
const PathMap<McpRecord>* server_records(const State& state, const std::string& server);
PathMap<McpRecord>& server_records(State& state, const std::string& server);
const McpRecord* find_mcp_record(const State& state, const std::string& server, const stdfs::path& config);
void record_mcp_entry(State& state, const std::string& agent, const std::string& server, const stdfs::path& config,
                      ConfigFormat format, const std::vector<std::string>& key_path, boost::json::value value,
                      std::optional<boost::json::value> previous);
bool has_backup(const State& state, const stdfs::path& config);
void record_backup(State& state, const stdfs::path& config, const stdfs::path& backup);
void record_connection(State& state, const std::string& agent, std::optional<std::string> version);

}  // namespace quv::agent_setup
