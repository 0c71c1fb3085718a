#include "driver/desktop/processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/text.hpp"

namespace quv::desktop {

namespace {

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The executable's file name, else the command name /proc/<pid>/stat gave.
std::string image_name(const std::filesystem::path& folder, std::string comm) {
  std::string image(4096, '\0');
  const auto n = ::readlink((folder / "exe").c_str(), image.data(), image.size());
  if (n <= 0) return comm;
  image.resize(static_cast<std::size_t>(n));
  if (image.ends_with(" (deleted)")) image.resize(image.size() - 10);
  return std::filesystem::path(image).filename().string();
}

// "pid (comm) state ppid …": comm may hold blanks and parentheses.
std::optional<ProcessEntry> read_stat(const std::filesystem::path& folder, std::uint32_t pid) {
  std::ifstream stat(folder / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry p{pid, 0, line.substr(open + 1, close - open - 1)};
  const std::string_view rest = std::string_view(line).substr(close + 1);
  // " S 1234 …"
  const auto first = rest.find_first_not_of(' ', rest.find_first_not_of(' ') + 1);
  if (first != std::string_view::npos) {
    const auto end = rest.find(' ', first);
    p.parent_pid = number(rest.substr(first, end - first)).value_or(0);
  }
  return p;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = number(entry.path().filename().native());
    if (!pid) continue;
    auto p = read_stat(entry.path(), *pid);
    if (!p) continue;
    p->name = image_name(entry.path(), std::move(p->name));
    out.push_back(std::move(*p));
  }
  std::ranges::sort(out, {}, &ProcessEntry::pid);
  return out;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  auto p = read_stat(folder, pid);
  if (!p) return std::nullopt;
  return image_name(folder, std::move(p->name));
}

std::optional<std::uint32_t> process_login_session(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  std::uint64_t id = 0;
  // 4294967295: the process belongs to no login session.
  if (!(in >> id) || id >= 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

std::vector<std::uint32_t> collect_descendants(const std::vector<ProcessEntry>& snapshot, std::uint32_t root) {
  std::vector<std::uint32_t> collected{root};
  std::unordered_set<std::uint32_t> seen{root};
  std::vector<std::uint32_t> work{root};
  while (!work.empty()) {
    const auto parent = work.back();
    work.pop_back();
    for (const auto& p : snapshot) {
      if (p.parent_pid != parent || !seen.insert(p.pid).second) continue;
      collected.push_back(p.pid);
      work.push_back(p.pid);
    }
  }
  return collected;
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
