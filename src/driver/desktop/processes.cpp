#include "driver/desktop/processes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/text.hpp"

namespace quv::desktop {

namespace {

namespace stdfs = std::filesystem;

std::optional<std::uint32_t> pid_of(std::string_view name) {
  std::uint32_t pid = 0;
  const auto* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, pid);
  if (ec != std::errc() || ptr != end || name.empty()) return std::nullopt;
  return pid;
}

std::string first_line(const stdfs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The parent pid from /proc/<pid>/stat: the fourth field, after the command
// name in parentheses (which may itself hold spaces and parentheses).
std::uint32_t parent_of(const stdfs::path& folder) {
  const std::string stat = first_line(folder / "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  std::string_view rest(stat);
  rest.remove_prefix(close + 4);  // ") S "
  const std::size_t space = rest.find(' ');
  return pid_of(rest.substr(0, space)).value_or(0);
}

std::string name_in(const stdfs::path& folder) {
  std::error_code ec;
  const stdfs::path exe = stdfs::read_symlink(folder / "exe", ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // The kernel marks an executable replaced on disk.
    if (constexpr std::string_view kDeleted = " (deleted)"; name.ends_with(kDeleted)) {
      name.resize(name.size() - kDeleted.size());
    }
    if (!name.empty()) return name;
  }
  return first_line(folder / "comm");
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = pid_of(it->path().filename().string());
    if (!pid) continue;
    std::string name = name_in(it->path());
    if (name.empty()) continue;  // gone meanwhile
    out.push_back({std::move(name), *pid, parent_of(it->path())});
  }
  std::ranges::sort(out, {}, &ProcessEntry::pid);
  return out;
}

std::string process_name(std::uint32_t pid) {
  if (pid == 0) return {};
  return name_in(stdfs::path("/proc") / std::to_string(pid));
}

bool is_chromium_family_executable(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames{
      "chromium", "chrome",  "google-chrome", "google-chrome-stable", "msedge", "microsoft-edge", "brave",
      "brave-browser", "vivaldi", "vivaldi-bin", "opera", "arc", "thorium", "iridium"};
  std::string lower = velmoran::text::ascii_lower(name);
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return std::ranges::find(kNames, lower) != kNames.end();
}

}  // namespace quv::desktop
