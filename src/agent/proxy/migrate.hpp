#pragma once

// Start-up moves of the proxy settings: from the user's default folders when
// the service runs with other ones, and out of an older agent.toml.

#include <filesystem>
#include <optional>

#include "agent/proxy/settings.hpp"
#include "base/result.hpp"

namespace velmoran::agent::proxy {

// Moves an older `proxy` table of agent.toml into proxy.json (whose api_key,
// when set, wins) and rewrites agent.toml without it. True when a table was
// there. The caller holds the settings lock.
Result<bool> move_proxy_out_of_agent_toml(const Directories& dirs);
// The same under the settings lock; never call it while holding the lock.
Result<bool> move_proxy_out_of_agent_toml_locked(const Directories& dirs);

// Copies a file, or a directory and all below it; links are followed. An
// existing destination is never replaced: that is an error.
Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Run once at start-up, before the database opens. `defaults` are the user's
// default folders (none when they are unknown). While the configuration
// folder in use lacks agent.toml and the default one has it, copies the
// proxy settings and the agent's files (AGENTS.md, skills, agent.toml) that
// are missing; then moves the proxy out of agent.toml. Never fails: every
// problem is logged and left for the next start.
void migrate_proxy_settings(const Directories& dirs, const std::optional<Directories>& defaults);

}  // namespace velmoran::agent::proxy
