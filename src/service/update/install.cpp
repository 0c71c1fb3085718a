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

// Streams the installer into `part`, replacing what was there (held 64 KiB
// at a time), under the updater's limits on time and rate.
Result<void> download(const Updater& updater, const std::string& url, const std::filesystem::path& part,
                      const DownloadProgress& progress) {
  proc::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(system_error("create " + part.string(), errno));
  std::string chunk;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;
  const auto flush = [&]() -> Result<void> {
    auto written = fs::write_all(fd.get(), chunk);
    chunk.clear();
    if (!written) return std::unexpected(std::move(written.error()).context("write " + part.string()));
    return {};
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
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fsync(fd.get()) != 0) return std::unexpected(system_error("write " + part.string(), errno));
  return {};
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
  auto installer = fetch_installer(updater, **release, keys, release_arch());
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
  auto signature = get(signature_url, {.limit = kAnswerTime, .max_body = kSignatureLimit}, updater.agent);
  Result<void> reached = signature ? succeeded(*signature) : std::unexpected(signature.error());
  if (!reached) return std::unexpected(std::move(reached.error()).context("GET " + signature_url));

  auto verify = [&](const std::filesystem::path& file) {
    return verify_installer(file, signature->body, version, target, keys);
  };
  std::error_code ec;
  if (!std::filesystem::exists(*installer, ec) || !verify(*installer)) {
    log::info(kTarget, "downloading update", {{"version", version}});
    // Nothing unchecked takes the installer's name: the download is the
    // partial file until its signature holds. A failed one stays there
    // until the next download replaces it or a finished install clears the
    // folder.
    auto part = *installer;
    part.replace_extension("part");
    if (auto made = fs::create_directories(updater.folder, 0700); !made) return std::unexpected(std::move(made.error()));
    if (auto fetched = download(updater, release.url, part, progress); !fetched) return std::unexpected(std::move(fetched.error()));
    if (auto checked = verify(part); !checked) return std::unexpected(std::move(checked.error()));
    std::filesystem::rename(part, *installer, ec);
    if (ec) return std::unexpected(system_error("rename " + part.string(), ec.value()));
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
