#include "service/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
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
Result<void> download(const Updater& updater, const std::string& url, fs::AtomicFile& file,
                      const DownloadProgress& progress) {
  std::string chunk;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;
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
                             received += piece.size();
                             if (progress) progress(received, length);
                             return chunk.size() >= 64 * 1024 ? flush() : Result<void>();
                           },
                           .on_head = [&](const http::Fetched& head) {
                             for (const auto& [name, value] : head.headers) {
                               std::uint64_t n = 0;
                               auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                               if (text::ascii_lower(name) == "content-length" && ec == std::errc() &&
                                   end == value.data() + value.size()) {
                                 length = n;
                               }
                             }
                           }};
  auto answer = get(url, std::move(limits), updater.agent);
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
  log::info(kTarget, "updating", {{"version", (*release)->version}});
  auto installer = fetch_installer(updater, **release, keys, kReleaseTarget);
  if (!installer) return std::unexpected(std::move(installer.error()));
  return start_detached(installer_command(*installer, static_cast<int>(::getpid())));
}

}  // namespace

Result<std::filesystem::path> fetch_installer(const Updater& updater, const Release& release,
                                              std::span<const std::string> keys, std::string_view target,
                                              const DownloadProgress& progress) {
  const auto& version = release.version;
  auto installer = installer_path(updater, release);
  if (!installer) return std::unexpected(std::move(installer.error()));

  const auto signature_url = release.url + ".minisig";
  auto signature = get(signature_url, {.limit = std::chrono::seconds(60), .max_body = kSignatureLimit}, updater.agent);
  Result<void> reached = signature ? succeeded(*signature) : std::unexpected(signature.error());
  if (!reached) return std::unexpected(std::move(reached.error()).context("GET " + signature_url));

  auto verify = [&](const std::filesystem::path& file) {
    return verify_installer(file, signature->body, version, target, keys);
  };
  std::error_code ec;
  if (!std::filesystem::exists(*installer, ec) || !verify(*installer)) {
    log::info(kTarget, "downloading update", {{"version", version}});
    // Nothing unchecked takes the installer's name: the download stays a
    // temporary of its own until its signature holds, and goes on failure.
    auto file = fs::AtomicFile::create(*installer, {0755, 0700});
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto fetched = download(updater, release.url, *file, progress); !fetched) return std::unexpected(fetched.error());
    if (auto checked = verify(file->temporary()); !checked) return std::unexpected(checked.error());
    if (auto placed = file->commit(); !placed) return std::unexpected(placed.error());
  }
  if (::chmod(installer->c_str(), 0755) != 0) return std::unexpected(system_error("chmod " + installer->string(), errno));
  clean_updates(updater.folder, *installer);
  return installer;
}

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
