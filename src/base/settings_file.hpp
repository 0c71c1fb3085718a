#pragma once

// The settings files the program rewrites itself (proxy.json in the data
// directory, agent.toml in the configuration directory): their paths, the one
// process-wide lock around every edit of either, and the text of a TOML error.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::settings {

struct Directories {
  std::filesystem::path config;
  std::filesystem::path data;
};

std::filesystem::path proxy_file_path(const Directories& dirs);
std::filesystem::path agent_file_path(const Directories& dirs);

// Holding the guard is the right to read, change and write either file. The
// lock blocks (its holders only do small file work) and is not re-entrant.
std::unique_lock<std::mutex> config_write_lock();

// A TOML parse failure: its message and, where known, the byte range of the
// text it points at.
struct TomlError {
  std::string message;
  std::optional<std::size_t> begin;
};

// "line L, column C: <description>", or the description alone when the
// position is unknown or does not fall on a character of `text`.
std::string describe_toml_error(const TomlError& error, std::string_view text);
// "<path>: <description>".
Error toml_file_error(const std::filesystem::path& path, const TomlError& error,
                      std::string_view text);

}  // namespace velmoran::settings
