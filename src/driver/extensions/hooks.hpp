#pragma once

// An installed version's health and self-test hooks: its own entrypoint run
// with the manifest's arguments, only inside the perception worker's
// containment, then the version's modes restored and its record read back.

#include <filesystem>
#include <memory>

#include "driver/extensions/formats.hpp"
#include "driver/extensions/store.hpp"
#include "driver/perception/containment.hpp"

namespace quv::extensions {

enum class HookKind { self_test, health };

// The containment hooks run in: bubblewrap, unless a test set another.
std::shared_ptr<perception::Containment> hook_containment();
void set_hook_containment(std::shared_ptr<perception::Containment> containment);

// Runs the declared hook (an undeclared one is skipped), then converges
// the version's modes and verifies it whatever the hook did; the version's
// install record on success.
Result<InstallRecord> run_extension_hook(const std::filesystem::path& version_path, int version_dir,
                                         const ExtensionManifest& manifest, const KnownExtension& extension,
                                         const std::filesystem::path& journal, HookKind kind);

}  // namespace quv::extensions
