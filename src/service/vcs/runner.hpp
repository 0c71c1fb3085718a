#pragma once

// The one way the service runs git and jj: an argument vector in a folder,
// never a shell line, with standard input closed and both outputs captured.
// Every call blocks; callers run it on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmoran::service::vcs {

// The program's standard output (invalid UTF-8 replaced), untrimmed. A
// program that cannot start fails with "run <program>" and the system's
// reason; a non-zero exit with the command line and its trimmed standard
// error.
Result<std::string> run_vcs(std::string_view program, const std::filesystem::path& folder,
                            const std::vector<std::string>& args);

// jj through `run_vcs`; a "working copy is stale" failure is repaired with
// "workspace update-stale" and the command run once more.
Result<std::string> jj_command(const std::filesystem::path& folder, const std::vector<std::string>& args);

// A path as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace velmoran::service::vcs
