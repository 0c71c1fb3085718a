#pragma once

// SHA-256, the one digest the system names things and checks secrets with.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::digest {

inline constexpr std::size_t kSha256Bytes = 32;

std::array<unsigned char, kSha256Bytes> sha256(std::string_view bytes);
// Lower-case hex of the bytes, two digits a byte, written at `out` (room
// for 2 * size) in one pass; returns just past the last digit.
char* hex_into(const unsigned char* bytes, std::size_t size, char* out);
// The same as a new string.
std::string hex(const unsigned char* bytes, std::size_t size);
inline std::string hex(std::string_view bytes) {
  return hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
// Lower-case hex of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// Lower-case hex of the SHA-256 of a file's bytes, read in 64 KiB pieces;
// none when it cannot be opened or read to its end.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

// SHA-256 over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lower-case hex of everything given so far; the hasher is spent.
  std::string finish_hex();

 private:
  void* ctx_;
};

}  // namespace velmoran::digest
