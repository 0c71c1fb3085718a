#pragma once

// The processes of the machine as /proc lists them: ids, parents and
// executable names (as the window and app tools name an app), and the tree
// of processes under one of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quv::desktop {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // The executable's file name (the kernel's short command name when the
  // image cannot be read).
  std::string name;
};

// Every process, in ascending pid order.
std::vector<ProcessEntry> list_processes();
// One process's executable file name (the short command name when the
// image cannot be read); none when there is no such process.
std::optional<std::string> process_name(std::uint32_t pid);
// The login session the process belongs to; none when it belongs to none
// or the kernel does not say.
std::optional<std::uint32_t> process_login_session(std::uint32_t pid);

// `root` and every process below it in the snapshot, in the order they are
// found (children of the most recently found first).
std::vector<std::uint32_t> collect_descendants(const std::vector<ProcessEntry>& snapshot, std::uint32_t root);

// The Chromium-family browsers, by the executable's file name: lower-cased
// and without ".exe".
bool is_chromium_family_executable(std::string_view name);

}  // namespace quv::desktop
