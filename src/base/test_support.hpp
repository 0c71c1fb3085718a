#pragma once

// Test support shared by the test binaries: a temporary folder and the live
// members of a process group, read from /proc.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmoran::test_support {

// A fresh folder under the temporary directory, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& name = "velmoran-test-XXXXXX") {
    std::string templ = (std::filesystem::temp_directory_path() / name).string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Live processes whose process group is `group`.
inline std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks, so start after ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z') out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// The members still live after a bounded wait for killed ones to finish.
inline std::vector<pid_t> members_after_kill(pid_t group) {
  for (int i = 0; i < 2000; ++i) {
    auto left = live_group_members(group);
    if (left.empty()) return left;
    ::usleep(1000);
  }
  return live_group_members(group);
}

}  // namespace velmoran::test_support
