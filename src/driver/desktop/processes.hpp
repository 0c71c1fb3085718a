#pragma once

// The running processes, as the window tools name an app: the file name of
// each process's executable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quv::desktop {

struct ProcessEntry {
  std::string name;  // the executable's file name ("python3.11"); the command name when it cannot be read
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
};

// Every process of the system, by ascending pid; empty when none can be read.
std::vector<ProcessEntry> list_processes();

// The executable's file name of one process; empty when it cannot be read.
std::string process_name(std::uint32_t pid);

// The Chromium-family browsers, by the executable's file name: lower-cased
// and without ".exe".
bool is_chromium_family_executable(std::string_view name);

}  // namespace quv::desktop
