#include "service/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "service/update/fetch.hpp"
#include "service/update/minisign.hpp"

namespace velmoran::service::update {
namespace {

constexpr std::string_view kTarget = "velmoran_service::update";
constexpr std::size_t kSignatureLimit = 10u << 20;
// Far above any installer, so a feed gone wrong cannot fill the disk.
constexpr std::uint64_t kInstallerLimit = 1ull << 30;

std::atomic<bool> installing{false};

// Streams the installer into `file` (held 64 KiB at a time), under the
// updater's limits on time and rate.
Result<void> download(const Updater& updater, const std::string& url, fs::AtomicFile& file) {
  std::string chunk;
  const auto flush = [&]() -> Result<void> {
    auto written = file.write(chunk);
    chunk.clear();
    return written;
  };
  http::FetchLimits limits{.limit = updater.download.whole,
                           .max_body = kInstallerLimit,
                           .lowest_bytes = updater.download.lowest_bytes,
                           .window = updater.download.window,
                           .sink = [&](std::string_view piece) -> Result<void> {
                             chunk += piece;
                             return chunk.size() >= 64 * 1024 ? flush() : Result<void>();
                           }};
  auto answer = get(url, std::move(limits));
  Result<void> reached = answer ? succeeded(*answer) : std::unexpected(answer.error());
  if (!reached) return std::unexpected(std::move(reached.error()).context("GET " + url));
  return flush();
}

// Starts the installer in a session of its own, not as a child this process
// keeps: it must outlive the service it replaces, and hold none of its
// sockets, or clients would never see the service go and its successor
// could not bind the port. It keeps the service's standard streams.
Result<void> start_detached(const std::vector<std::string>& command) {
  auto started = proc::spawn_detached(command, {.keep_standard_streams = true});
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

Result<void> install(const Updater& updater, std::span<const std::string> keys) {
  auto release = check_release(updater);
  if (!release) return std::unexpected(std::move(release.error()));
  if (!*release) return fail("there is no newer release");
  const auto& version = (*release)->version;
  log::info(kTarget, "updating", {{"version", version}});
  auto installer = installer_path(updater, **release);
  if (!installer) return std::unexpected(std::move(installer.error()));

  const auto signature_url = (*release)->url + ".minisig";
  auto signature = get(signature_url, {.limit = std::chrono::seconds(60), .max_body = kSignatureLimit});
  Result<void> reached = signature ? succeeded(*signature) : std::unexpected(signature.error());
  if (!reached) return std::unexpected(std::move(reached.error()).context("GET " + signature_url));

  auto verify = [&](const std::filesystem::path& file) {
    return verify_installer(file, signature->body, version, kReleaseTarget, keys);
  };
  std::error_code ec;
  if (!std::filesystem::exists(*installer, ec) || !verify(*installer)) {
    log::info(kTarget, "downloading update", {{"version", version}});
    // Nothing unchecked takes the installer's name: the download stays a
    // temporary of its own until its signature holds, and goes on failure.
    auto file = fs::AtomicFile::create(*installer, {0755, 0700});
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto fetched = download(updater, (*release)->url, *file); !fetched) return fetched;
    if (auto checked = verify(file->temporary()); !checked) return checked;
    if (auto placed = file->commit(); !placed) return placed;
  }
  if (::chmod(installer->c_str(), 0755) != 0) return std::unexpected(system_error("chmod " + installer->string(), errno));
  clean_updates(updater.folder, *installer);
  return start_detached(installer_command(*installer, static_cast<int>(::getpid())));
}

}  // namespace

Result<std::filesystem::path> installer_path(const Updater& updater, const Release& release) {
  auto slash = release.url.rfind('/');
  auto name = slash == std::string::npos ? release.url : release.url.substr(slash + 1);
  if (name.empty() || name == ".." || name.find_first_of(":\\") != std::string::npos) {
    return fail("the release url has no file name");
  }
  return updater.folder / name;
}

std::vector<std::string> installer_command(const std::filesystem::path& installer, int pid) {
  return {installer.string(), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SERVICE",
          "/WAITPID=" + std::to_string(pid)};
}

Result<void> install_update(const Updater& updater, std::span<const std::string> keys) {
  if (installing.exchange(true)) return fail("an update is being installed already");
  // Only a started installer keeps the flag: any other end clears it, or
  // no install could run again until the service restarts.
  Result<void> installed = fail("the install failed");
  try {
    installed = install(updater, keys);
  } catch (const std::exception& e) {
    installed = fail(std::string("the install failed: ") + e.what());
  }
  if (!installed) installing = false;
  return installed;
}

}  // namespace velmoran::service::update
