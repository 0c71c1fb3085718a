#pragma once

// Bringing the service to the newest release: the installer downloaded
// beside its final name, checked against its signature by the release key,
// then started on its own to replace this program once it has ended.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/update/release.hpp"

namespace velmoran::service::update {

// The folder joined with the release url's last part.
Result<std::filesystem::path> installer_path(const Updater& updater, const Release& release);

// How far an installer's download has come: called as its pieces arrive,
// with the length the server announced, if any.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> length)>;

// The release's installer in the updates folder, signed by one of `keys`
// for this version and `target`: a verified copy kept there, else the
// download into "<name>.part", which takes the installer's name only once
// its signature holds (a failed one stays until the next download replaces
// it). After a success the folder holds nothing else.
// Blocking.
Result<std::filesystem::path> fetch_installer(const Updater& updater, const Release& release,
                                              std::span<const std::string> keys, std::string_view target,
                                              const DownloadProgress& progress = {});

// The installer's command line for a service whose pid is `pid`.
std::vector<std::string> installer_command(const std::filesystem::path& installer, int pid);

// Checks for a release, fetches its signature and its installer (unless a
// verified copy is kept), verifies it with `keys` and starts it. Only one
// runs at a time in the process; after a successful start no other does.
// Blocking.
Result<void> install_update(const Updater& updater, std::span<const std::string> keys);

}  // namespace velmoran::service::update
