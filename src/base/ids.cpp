#include "base/ids.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace velmoran::ids {
namespace {

using Bytes = std::array<unsigned char, 16>;

Bytes random_bytes() {
  Bytes bytes{};
  unique_random_bytes(bytes);
  return bytes;
}

std::string hyphenated(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

void set_version_and_variant(Bytes& bytes, unsigned version) {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
}

}  // namespace

void unique_random_bytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Ids need to be unique, not secret: fall back to the system's source.
    std::random_device device;
    for (auto& b : out) b = static_cast<unsigned char>(device());
  }
}

bool secret_random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string uuid_v7() {
  // The 12 bits after the version count ids made within one millisecond;
  // when they run out the timestamp moves on by one.
  static std::mutex mutex;
  static std::uint64_t last_ms = 0;
  static std::uint32_t counter = 0;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::uint64_t ms = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  std::uint32_t seq = 0;
  {
    std::lock_guard lock(mutex);
    if (ms > last_ms) {
      last_ms = ms;
      counter = 0;
    } else if (++counter > 0xFFF) {
      ++last_ms;
      counter = 0;
    }
    ms = last_ms;
    seq = counter;
  }
  Bytes bytes = random_bytes();
  for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  bytes[6] = static_cast<unsigned char>(seq >> 8);
  bytes[7] = static_cast<unsigned char>(seq & 0xFF);
  set_version_and_variant(bytes, 7);
  return hyphenated(bytes);
}

std::string uuid_v4() {
  Bytes bytes = random_bytes();
  set_version_and_variant(bytes, 4);
  return hyphenated(bytes);
}

bool is_lowercase_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace velmoran::ids
