#include "driver/desktop/processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace quv::desktop {

namespace {

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = number(entry.path().filename().native());
    if (!pid) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid …": comm may hold blanks and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessEntry p{*pid, 0, line.substr(open + 1, close - open - 1)};
    std::string_view rest = std::string_view(line).substr(close + 1);
    // " S 1234 …"
    const auto first = rest.find_first_not_of(' ', rest.find_first_not_of(' ') + 1);
    if (first != std::string_view::npos) {
      const auto end = rest.find(' ', first);
      p.parent_pid = number(rest.substr(first, end - first)).value_or(0);
    }
    std::string image(4096, '\0');
    const auto n = ::readlink((entry.path() / "exe").c_str(), image.data(), image.size());
    if (n > 0) {
      image.resize(static_cast<std::size_t>(n));
      if (image.ends_with(" (deleted)")) image.resize(image.size() - 10);
      p.name = std::filesystem::path(image).filename().string();
    }
    out.push_back(std::move(p));
  }
  std::ranges::sort(out, {}, &ProcessEntry::pid);
  return out;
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

}  // namespace quv::desktop
