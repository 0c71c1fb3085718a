#pragma once

// Gzip and tar, read strictly and within limits, for archives that come
// from the network: a gzip stream that unpacks past its limit and a tar
// header whose checksum or numbers do not add up are refused.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmoran::archive {

// The whole gzip stream unpacked; more than `max_bytes` fails.
Result<std::string> gunzip(std::string_view bytes, std::size_t max_bytes);

struct TarEntry {
  enum class Kind { file, directory, symlink, hard_link, other };
  Kind kind = Kind::other;
  std::string path;
  std::uint32_t mode = 0;
  std::string_view data;  // a file's bytes, inside the archive's text
};

// The entries of a tar archive (ustar, with pax path and size records);
// more than `max_entries` fails.
Result<std::vector<TarEntry>> read_tar(std::string_view bytes, std::size_t max_entries);

}  // namespace velmoran::archive
