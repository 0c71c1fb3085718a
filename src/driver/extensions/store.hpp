#pragma once

// Where the extension store lives, the one extension the driver knows, and
// the constants its checks share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "driver/extensions/formats.hpp"

namespace quv::extensions {

namespace stdfs = std::filesystem;

struct KnownExtension {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  std::string_view capability;
  std::string_view backend;
  std::string_view acceleration;
  std::uint32_t protocol_version;
};
inline constexpr KnownExtension kPerception{
    "quv-perception", "Quv Perception", "Optional signed perception worker and target-specific model bundle.",
    "perception", "icon detection and OCR", "CPU", 1};

// "quv-perception" or its short alias "perception", exactly.
Result<KnownExtension> find_known_extension(std::string_view id);

// The target triple of this build ("x86_64-unknown-linux-gnu").
std::string_view current_target();

// The one publisher whose catalogs are trusted, and the key a store without
// a trust file starts from: settings of the build.
std::string_view trusted_publisher_id();
std::string_view trusted_publisher_name();
PublisherTrust initial_publisher_trust();

// The store's files.
inline constexpr std::string_view kTrustFile = ".publisher-trust.json";
inline constexpr std::string_view kTrustCandidate = ".publisher-trust.new.json";
inline constexpr std::string_view kTrustBackup = ".publisher-trust.backup.json";
inline constexpr std::string_view kLedgerFile = ".publisher-catalogs.json";
inline constexpr std::string_view kLedgerCandidate = ".publisher-catalogs.new.json";
inline constexpr std::string_view kLedgerBackup = ".publisher-catalogs.backup.json";
inline constexpr std::string_view kLocksFolder = ".locks";
inline constexpr std::string_view kStagingFolder = ".staging";
inline constexpr std::string_view kVersionsFolder = "versions";
inline constexpr std::string_view kActivePointer = "active.json";
inline constexpr std::string_view kActiveCandidate = "active.new.json";
inline constexpr std::string_view kActiveBackup = "active.backup.json";
inline constexpr std::string_view kManifestFile = "extension.json";
inline constexpr std::string_view kInstallRecordFile = ".install.json";

inline constexpr std::size_t kInMemoryLimit = 1u << 20;

// QUV_DRIVER_RS_HOME/extensions when that is set and not empty, else
// $HOME/.quv-driver/extensions (".quv-driver-local" for the local build).
// An unset, empty or relative HOME is refused: the store would land
// somewhere under the working folder. Read afresh each call; nothing made.
Result<stdfs::path> extensions_root();

// "<prefix>-<pid>-<n>", n counting up from 0 within this process, shared
// by every name made here.
std::string process_scoped_name(std::string_view prefix);
// "<id>-<pid>-<n>".
std::string staging_name();

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);
// 64 characters, each 0-9 or a-f.
bool is_canonical_sha256(std::string_view text);

// A version as a folder name: canonical semantic versioning.
bool is_version_folder_name(std::string_view version);

// A one-line summary of what decides the active perception runtime: each
// store object's kind, size and times, "|"-joined; "unresolved-root:..."
// when there is no root.
std::string store_fingerprint(const std::optional<stdfs::path>& root_override = std::nullopt);

}  // namespace quv::extensions
