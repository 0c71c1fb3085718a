#pragma once

// Whether an extension's manifest may be used by this driver and describes
// exactly the files that came with it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "driver/extensions/formats.hpp"
#include "driver/extensions/store.hpp"

namespace quv::extensions {

// One regular file found in an archive or an installed version.
struct FoundFile {
  std::string path;  // canonical
  std::string sha256;
  std::uint64_t size = 0;
};

inline constexpr std::uint64_t kLargestFile = 4ull << 30;

Result<void> check_canonical_sha256(std::string_view label, std::string_view text);
// The first check that fails, in a fixed order: schema, identity, versions,
// protocol and target, statements, files, models, components, bindings,
// entrypoint, and last that the declared and found files are one set.
Result<void> verify_manifest(const ExtensionManifest& manifest, const KnownExtension& expected,
                             const std::vector<FoundFile>& found,
                             std::string_view running_version = velmoran::kDriverVersion);

}  // namespace quv::extensions
