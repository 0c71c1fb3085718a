/*
 * Finds the extension store's root from the environment, supplies the build's publisher settings,
 * and condenses the files that decide the active runtime into one comparable line. The fingerprint
 * walks from the root to the active pointer and then to the version folder it names, stopping
 * early where a step gives nothing usable. Nothing here writes to the store. The only changing
 * state is the counter behind process-scoped names.
 */
#include "driver/extensions/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/platform.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"

#ifndef QUV_EXTENSION_PUBLISHER_ID
#error "the build sets the trusted extension publisher (QUV_EXTENSION_PUBLISHER_* in src/CMakeLists.txt)"
#endif

namespace quv::extensions {
namespace {


// Uses lstat, so a link is described as itself, not as its target. Nanoseconds are not
// zero-padded: 10 s and 5 ns prints as "10.5", which is fit for comparing but not for reading as a
// decimal.
std::string describe_store_path(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved first, because building the strings may change errno.
    const int err = errno;
    return "absent:" + std::string(err == ENOENT ? "not-found" : std::generic_category().message(err));
  }
  const char* kind = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "symlink" : "other";
  const auto ns = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return std::string(kind) + ":" + std::to_string(st.st_size) + ":" + ns(st.st_mtim) + ":" + ns(st.st_ctim);
}

}  // namespace

Result<KnownExtension> find_known_extension(std::string_view id) {
  if (id == kPerception.id || id == kPerception.capability) return kPerception;
  return velmoran::fail("unknown extension " + std::string(id) + "; run `quv-driver extension list`");
}

std::string_view current_target() {
  // Static, so the returned view stays valid for the rest of the program.
  static const std::string target = std::string(velmoran::platform::kBuildArchitecture) + "-unknown-linux-gnu";
  return target;
}

std::string_view trusted_publisher_id() { return QUV_EXTENSION_PUBLISHER_ID; }
std::string_view trusted_publisher_name() { return QUV_EXTENSION_PUBLISHER_NAME; }

PublisherTrust initial_publisher_trust() {
  return PublisherTrust{
      .schema_version = 1,
      .publisher_id = std::string(trusted_publisher_id()),
      .generation = 1,
      .highest_catalog_version = 0,
      .current_key = {QUV_EXTENSION_KEY_ID, QUV_EXTENSION_PUBLIC_KEY, QUV_EXTENSION_KEY_VALID_FROM,
                      QUV_EXTENSION_KEY_VALID_UNTIL},
      .pending_key = std::nullopt};
}

Result<stdfs::path> extensions_root() {
  if (const char* home = std::getenv("QUV_DRIVER_RS_HOME"); home && *home) {
    return stdfs::path(home) / "extensions";
  }
  const char* home = std::getenv("HOME");
  if (!home) return velmoran::fail("HOME not set");
  const stdfs::path path(home);
  // An empty HOME ends here too, since an empty path is not absolute.
  if (!path.is_absolute()) return velmoran::fail("HOME must be an absolute path; set HOME or QUV_DRIVER_RS_HOME");
  return path / (velmoran::platform::is_local_driver() ? ".quv-driver-local" : ".quv-driver") / "extensions";
}

std::string process_scoped_name(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string staging_name() { return process_scoped_name(kPerception.id); }

std::string sha256_hex(std::string_view bytes) { return velmoran::digest::sha256_hex(bytes); }

bool is_canonical_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper case is refused, so equal digests are also equal as text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_version_folder_name(std::string_view version) {
  auto parsed = velmoran::semver::parse_version(version);
  // The parsed version must print back to the same text, so two spellings of one version cannot
  // name two folders.
  return parsed && velmoran::semver::to_string(*parsed) == version;
}

// Gives six parts for a store with no readable pointer, seven once the pointer is digested, and
// ten when it names a valid version.
std::string store_fingerprint(const std::optional<stdfs::path>& root_override) {
  stdfs::path root;
  if (root_override) {
    root = *root_override;
  } else {
    auto resolved = extensions_root();
    if (!resolved) return "unresolved-root:" + resolved.error().full();
    root = *resolved;
  }
  const stdfs::path folder = root / kPerception.id;
  std::string out = describe_store_path(root);
  for (const auto& path : {root / kTrustFile, folder, folder / kActivePointer, folder / kActiveBackup,
                           folder / kActiveCandidate}) {
    out += "|" + describe_store_path(path);
  }
  struct stat st {};
  // Only a regular file within the limit is read; a link or a folder stays described by its lstat
  // line alone.
  if (::lstat((folder / kActivePointer).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kInMemoryLimit) {
    return out;
  }
  auto bytes = velmoran::fs::read_file(folder / kActivePointer);
  // The size is checked again because the file may have grown since the lstat.
  if (!bytes || !*bytes || (*bytes)->size() > kInMemoryLimit) return out;
  // The digest tells apart two pointers whose size and times are equal.
  out += "|" + sha256_hex(**bytes);
  auto pointer = read_record<ActivePointer>(**bytes);
  // The version is text from a file, so it must pass the folder-name check before it becomes part
  // of a path.
  if (!pointer || !is_version_folder_name(pointer->version)) return out;
  const stdfs::path version = folder / kVersionsFolder / pointer->version;
  for (const auto& path : {version, version / kManifestFile, version / kInstallRecordFile}) {
    out += "|" + describe_store_path(path);
  }
  return out;
}

}  // namespace quv::extensions
