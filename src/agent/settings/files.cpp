/*
 * Names the two settings files, hands out the mutex guarding their edits, and turns a stat result
 * into a stamp that readers compare to detect a change.
 */
#include "agent/settings/files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace velmoran::agent::settings {

std::filesystem::path proxy_file_path(const Directories& dirs) { return dirs.data / "proxy.json"; }
std::filesystem::path agent_file_path(const Directories& dirs) { return dirs.config / "agent.toml"; }

std::unique_lock<std::mutex> config_write_lock() {
  // A std::mutex is not poisoned by a holder that failed: it is taken as usual.
  static std::mutex lock;
  return std::unique_lock<std::mutex>(lock);
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  // Only ENOENT counts as absent and gives a stamp with present false; another failure, such as
  // EACCES, gives no stamp.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::optional(FileStamp{}) : std::nullopt;
  // One integer compares both parts at once: 2 s and 5 ns become 2000000005.
  auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim), true};
}

}  // namespace velmoran::agent::settings
