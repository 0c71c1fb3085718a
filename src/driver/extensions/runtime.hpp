#pragma once

// The active perception version turned into a verified worker launch: the
// lease, recovery, the pointer, the version against its ownership record
// and trust, the runtime contract, and every file the worker starts with
// resolved inside the version folder. The provider hands the perception
// client a runtime, or one without a worker when nothing usable is there.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "driver/extensions/formats.hpp"
#include "driver/perception/client.hpp"
#include "driver/perception/config.hpp"

namespace quv::extensions {

// None when no store or nothing active.
Result<std::optional<perception::PerceptionWorkerLaunch>> load_active_perception(const std::filesystem::path& root);

perception::PerceptionWorkerLaunch new_installed_worker_launch(std::filesystem::path program, std::string id,
                                                               std::string version);
perception::ParseResult<perception::PerceptionClient> new_perception_runtime(const perception::PerceptionWorkerLaunch& launch);

// Never fails: busy gives none (ask again later), anything else unusable a
// client without a worker, each logged.
std::optional<perception::PerceptionClient> installed_perception_runtime(
    const std::optional<std::filesystem::path>& root = std::nullopt);

// The resolver the driver installs at start: the store's fingerprint as its
// key, the installed runtime as its client.
std::shared_ptr<perception::PerceptionClientResolver> installed_perception_provider(
    std::optional<std::filesystem::path> root = std::nullopt);

// The contract's bindings against the manifest.
Result<void> check_perception_runtime_contract(const ExtensionManifest& manifest, const PerceptionRuntimeContract& contract);

}  // namespace quv::extensions
