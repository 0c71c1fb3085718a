#pragma once

// Gzip and tar, read strictly and within limits, for archives that come
// from the network: a gzip stream that unpacks past its limit and a tar
// header whose checksum or numbers do not add up are refused.

#include <cstdint>
#include <functional>
#include <optional>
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

// ---- streaming, for archives larger than memory ----

// One gzip member read from a descriptor in 64 KiB pieces.
class GzipReader {
 public:
  explicit GzipReader(int fd);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  // Up to `size` unpacked bytes; 0 once the member ended. Data after the
  // member, or a stream cut short, fails.
  Result<std::size_t> read(char* out, std::size_t size);

 private:
  struct State;
  State* state_;
};

struct TarHeader {
  char type = '0';  // the header's type flag as stored ('S' also for pax sparse records)
  std::string path;  // long names applied
  std::uint64_t size = 0;  // declared
};

// Reads tar entries (ustar, pax "x" records, GNU "L" and "K" long names)
// from a byte source, one at a time; the extending headers are consumed
// and never reported. Nothing is held but one header and its long name.
class TarStream {
 public:
  using Source = std::function<Result<std::size_t>(char*, std::size_t)>;
  explicit TarStream(Source source) : source_(std::move(source)) {}
  // The next entry; none at the end-of-archive block.
  Result<std::optional<TarHeader>> next();
  // Up to `size` bytes of the current entry's content; 0 at its end, or
  // where the source ends before the declared size.
  Result<std::size_t> read(char* out, std::size_t size);

 private:
  Result<bool> fill_exact(char* out, std::size_t size);  // false at a clean end
  Result<void> skip_rest();
  Source source_;
  std::uint64_t left_ = 0;     // content left of the current entry
  std::uint64_t padding_ = 0;  // after it
  bool source_ended_ = false;
};

}  // namespace velmoran::archive
