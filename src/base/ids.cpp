#include "base/ids.hpp"

#include <sys/random.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "base/digest.hpp"

namespace velmoran::ids {
namespace {

using Bytes = std::array<unsigned char, 16>;

Bytes random_bytes() {
  Bytes bytes{};
  unique_random_bytes(bytes);
  return bytes;
}

std::string hyphenated(const Bytes& bytes) {
  std::string out;
  out.resize_and_overwrite(36, [&](char* start, std::size_t) {
    // Groups of 4, 2, 2, 2 and 6 bytes.
    char* p = digest::hex_into(bytes.data(), 4, start);
    for (std::size_t at = 4; at < 10; at += 2) {
      *p++ = '-';
      p = digest::hex_into(bytes.data() + at, 2, p);
    }
    *p++ = '-';
    return static_cast<std::size_t>(digest::hex_into(bytes.data() + 10, 6, p) - start);
  });
  return out;
}

void set_version_and_variant(Bytes& bytes, unsigned version) {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
}

}  // namespace

void unique_random_bytes(std::span<unsigned char> out) {
  // The kernel's source: OpenSSL's would first read its configuration and
  // seed itself, milliseconds a short-lived program pays for one id.
  if (!secret_random_bytes(out)) {
    // Ids need to be unique, not secret: any source will do.
    std::random_device device;
    for (auto& b : out) b = static_cast<unsigned char>(device());
  }
}

namespace {

// A bijection of 64-bit words that scatters neighbouring inputs.
std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::array<unsigned char, 16> process_unique_bytes() {
  static const std::array<std::uint64_t, 2> seeds = [] {
    std::array<unsigned char, 16> bytes{};
    unique_random_bytes(bytes);
    std::array<std::uint64_t, 2> words{};
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  }();
  static std::atomic<std::uint64_t> counter{0};
  // Each half is a bijection of the counter, so no two calls share one.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL;
  const std::uint64_t words[2] = {mix64(seeds[0] + n), mix64(seeds[1] ^ n)};
  std::array<unsigned char, 16> out{};
  std::memcpy(out.data(), words, out.size());
  return out;
}

Result<void> secret_random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("the system's random source failed");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string random_hex_id(std::size_t length) {
  Bytes bytes = random_bytes();
  set_version_and_variant(bytes, 4);
  std::string out = digest::hex(bytes.data(), bytes.size());
  out.resize(std::min<std::size_t>(length, out.size()));
  return out;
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
