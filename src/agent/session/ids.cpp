#include "agent/session/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace velmoran::agent::session {

std::string new_id(std::size_t length) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  out.resize(std::min<std::size_t>(length, 32));
  return out;
}

}  // namespace velmoran::agent::session
