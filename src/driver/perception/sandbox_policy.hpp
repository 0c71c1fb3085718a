#pragma once

// Which folders the worker may read and which it may change, as canonical
// paths, none of them so broad that it would open a home, a system folder
// or a path socket's folder to it.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "driver/perception/errors.hpp"

namespace quv::perception {

struct SandboxPolicy {
  std::vector<std::filesystem::path> read_roots;
  std::vector<std::filesystem::path> write_roots;
  std::vector<std::filesystem::path> executables;
};

ParseResult<std::filesystem::path> resolve_worker_executable(const std::filesystem::path& path);
ParseResult<std::filesystem::path> resolve_sandbox_directory(const std::filesystem::path& path);
// The path itself when it is a folder, else its parent; refused when too broad.
ParseResult<std::filesystem::path> resolve_read_directory(const std::filesystem::path& path);
// Sorted by component, without repeats or entries inside another entry.
std::vector<std::filesystem::path> minimize_path_roots(std::vector<std::filesystem::path> roots);
// Whether `inner` is `outer` or lies below it, component by component.
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

ParseResult<SandboxPolicy> build_sandbox_policy(const std::filesystem::path& executable,
                                                std::span<const std::string> read_paths,
                                                const std::filesystem::path& sandbox,
                                                std::span<const std::filesystem::path> writable,
                                                std::span<const std::filesystem::path> readable);

}  // namespace quv::perception
