#include "service/update/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "service/update/fetch.hpp"
#include "service/update/minisign.hpp"

extern char** environ;

namespace velmoran::service::update {
namespace {

constexpr std::string_view kTarget = "velmoran_service::update";
constexpr std::size_t kSignatureLimit = 10u << 20;
// Far above any installer, so a feed gone wrong cannot fill the disk.
constexpr std::uint64_t kInstallerLimit = 1ull << 30;

std::atomic<bool> installing{false};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error("write", errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Streams the installer into `part`, replacing what was there.
Result<void> download(const std::string& url, const std::filesystem::path& part) {
  auto answer = Fetch::get(url);
  Result<void> reached = answer ? answer->succeeded() : std::unexpected(answer.error());
  if (!reached) return std::unexpected(std::move(reached.error()).context("GET " + url));
  proc::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(system_error("create " + part.string(), errno));
  // The body comes in pieces of up to 16 KiB; they go to disk 64 KiB at a time.
  std::string chunk;
  std::uint64_t total = 0;
  for (;;) {
    auto piece = answer->next_piece();
    if (!piece) return std::unexpected(std::move(piece.error()).context("GET " + url));
    if (*piece) {
      total += (*piece)->size();
      if (total > kInstallerLimit) return fail("the installer at " + url + " is larger than 1 GiB");
      chunk += **piece;
    }
    if (chunk.size() >= 64 * 1024 || (!*piece && !chunk.empty())) {
      if (auto written = write_all(fd.get(), chunk); !written) {
        return std::unexpected(std::move(written.error()).context(part.string()));
      }
      chunk.clear();
    }
    if (!*piece) break;
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(system_error("write " + part.string(), errno));
  return {};
}

// Starts the installer in a session of its own, not as a child this process
// keeps: it must outlive the service it replaces.
Result<void> start_detached(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) return std::unexpected(system_error("start " + command.front(), err));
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
  auto answer = Fetch::get(signature_url);
  Result<void> reached = answer ? answer->succeeded() : std::unexpected(answer.error());
  if (!reached) return std::unexpected(std::move(reached.error()).context("GET " + signature_url));
  auto signature = answer->read_body(kSignatureLimit);
  if (!signature) return std::unexpected(std::move(signature.error()));

  auto verify = [&](const std::filesystem::path& file) {
    return verify_installer(file, *signature, version, kReleaseTarget, keys);
  };
  std::error_code ec;
  if (!std::filesystem::exists(*installer, ec) || !verify(*installer)) {
    log::info(kTarget, "downloading update", {{"version", version}});
    if (auto made = fs::create_directories(updater.folder, 0700); !made) return std::unexpected(made.error());
    auto part = *installer;
    part.replace_extension("part");
    // Nothing unchecked is left behind to be taken for an installer.
    auto checked = download((*release)->url, part);
    if (checked) checked = verify(part);
    if (!checked) {
      std::filesystem::remove(part, ec);
      return checked;
    }
    if (::rename(part.c_str(), installer->c_str()) != 0) {
      return std::unexpected(system_error("rename " + part.string(), errno));
    }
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
  auto installed = install(updater, keys);
  if (!installed) installing = false;
  return installed;
}

}  // namespace velmoran::service::update
