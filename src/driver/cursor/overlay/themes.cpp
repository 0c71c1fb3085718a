/*
 * Turns a theme id into a shared, immutable theme. The built-in id is answered from a static
 * decoded once; other ids go to a map behind a mutex, and on a miss through id validation, folder
 * lookup, a guarded file read and decoding. Only a theme whose own id equals the requested one
 * enters the map. Failures are returned and not kept, so the next call tries again.
 */
#include "driver/cursor/overlay/themes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "base/proc.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/cursor/overlay/commands.hpp"

namespace quv::cursor::overlay {

// Written by the build: default_theme.py packed by quv-theme-encode.
extern const unsigned char kDefaultThemeArtifact[];
extern const std::size_t kDefaultThemeArtifactSize;

namespace {

using velmoran::Error;
using velmoran::fail;
using velmoran::Result;

struct InstalledThemes {
  // Guards every use of themes; the file is read and decoded with it released.
  std::mutex lock;
  // std::less<> lets find take the caller's string_view without building a string.
  std::map<std::string, ThemeRef, std::less<>> themes;
};
InstalledThemes& installed() {
  static InstalledThemes cache;
  return cache;
}

Result<std::filesystem::path> theme_folder() {
  if (const char* dir = std::getenv("QUV_DRIVER_CURSOR_THEME_DIR")) {
    const std::filesystem::path path(dir);
    if (!path.is_absolute()) return fail("QUV_DRIVER_CURSOR_THEME_DIR must be absolute");
    return path;
  }
  auto data = velmoran::platform::data_home();
  if (!data || !data->is_absolute()) return fail("XDG_DATA_HOME and HOME are unavailable");
  return *data / "Quv Driver" / "cursor-themes";
}

// The file at that name itself (never through a link), opened without
// blocking so a FIFO named like a theme cannot hold the overlay.
Result<std::vector<std::uint8_t>> read_theme_file(const std::filesystem::path& path) {
  velmoran::proc::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail("installed cursor theme is not a regular file");
    return std::unexpected(velmoran::system_error("locate installed cursor theme", errno));
  }
  // Asked of the open descriptor, so the answer concerns the very file read below even if the name
  // is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(velmoran::system_error("locate installed cursor theme", errno));
  if (!S_ISREG(st.st_mode)) return fail("installed cursor theme is not a regular file");
  // Refused before the buffer is allocated, since the size comes from the file.
  if (static_cast<std::uint64_t>(st.st_size) > theme::kMaxArtifactBytes) {
    return fail("installed cursor theme exceeds the size limit");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // read may return fewer bytes than asked. If the file shrank after fstat, the loop ends at n ==
  // 0 and the resize drops the zero-filled tail.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(velmoran::system_error("read installed cursor theme", errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

const ThemeRef& default_cursor_theme() {
  static const ThemeRef theme = [] {
    auto read = theme::read_theme_artifact(
        {kDefaultThemeArtifact, kDefaultThemeArtifactSize});
    if (!read) contract::contract_stop("embedded quv.default theme must be valid: " + read.error().full());
    if ((*read)->id != kBuiltinTheme) contract::contract_stop("embedded default theme id must remain stable");
    return *read;
  }();
  return theme;
}

Result<ThemeRef> load_installed_cursor_theme(std::string_view id) {
  if (id == kBuiltinTheme) return default_cursor_theme();
  auto& cache = installed();
  {
    std::lock_guard hold(cache.lock);
    if (auto it = cache.themes.find(id); it != cache.themes.end()) return it->second;
  }
  // The id becomes a file name below, so it is validated before the path is built; "../x" stops
  // here.
  if (!theme::is_valid_theme_id(id)) return fail("invalid cursor theme id");
  auto folder = theme_folder();
  if (!folder) return std::unexpected(folder.error());
  auto bytes = read_theme_file(*folder / (std::string(id) + ".quv-theme"));
  if (!bytes) return std::unexpected(bytes.error());
  auto read = theme::read_theme_artifact(*bytes);
  if (!read) return std::unexpected(read.error());
  if ((*read)->id != id) return fail("installed cursor theme id does not match its filename");
  // Two threads that both missed may each load the file; the later insert replaces the map's
  // entry, and references already handed out keep their theme alive.
  std::lock_guard hold(cache.lock);
  cache.themes.insert_or_assign(std::string(id), *read);
  return *read;
}

}  // namespace quv::cursor::overlay
