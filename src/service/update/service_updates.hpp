#pragma once

// Self-update of the service program: only a service that runs as its own
// program with its default folders updates itself, by the release key
// built into it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/update/release.hpp"

namespace velmoran::service::update {

struct ServiceSetup {
  std::filesystem::path data_dir;
  // Started with --data-dir or --config-dir: such a service is not the
  // installed one and doesn't update itself.
  bool dirs_given = false;
  // Shuts the agent engine down before the process ends; blocking.
  std::function<void()> stop_engine;
};

// Records, once per process, this program's path and how it stops; without
// a path it logs why and updates stay off.
void prepare_updates(ServiceSetup setup);

// The updater of this service, or none when it doesn't update itself.
std::optional<Updater> service_updater();

// The minisign public keys installers must be signed with; empty in a
// build made without one.
std::vector<std::string> release_keys();

// install_update on the service's own updater and keys. Blocking.
Result<void> install_service_update();

// Stops the engine and every ssh tunnel, then ends the process with status 0.
[[noreturn]] void restart_for_update();

}  // namespace velmoran::service::update
