#pragma once

// The settings files the program rewrites itself (proxy.json in the data
// directory, agent.toml in the configuration directory), the one
// process-wide lock around every edit of either, and how a reader tells that
// a file changed since it last read it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace velmoran::agent::settings {

struct Directories {
  std::filesystem::path config;
  std::filesystem::path data;
};

std::filesystem::path proxy_file_path(const Directories& dirs);
std::filesystem::path agent_file_path(const Directories& dirs);

// Holding the guard is the right to read, change and write either file. The
// lock blocks (its holders only do small file work) and is not re-entrant.
std::unique_lock<std::mutex> config_write_lock();

// Which file a path names and how it was last written: a settings file is
// read again only when this differs. An absent file is not present.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool present = false;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// None when the path cannot be examined (other than being absent).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace velmoran::agent::settings
