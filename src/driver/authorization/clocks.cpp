/*
 * Pairs a wall clock with a monotonic one, either from the system or from the caller, and draws
 * random 128-bit ids together with a hash for them.
 */
#include "driver/authorization/clocks.hpp"

#include <chrono>
#include <cstring>

#include "base/ids.hpp"

namespace quv::authorization {

const std::shared_ptr<const Clocks>& system_clocks() {
  static const auto clocks = std::make_shared<const Clocks>(
      Clocks{&velmoran::time::wall_ms, [] { return std::chrono::steady_clock::now(); }});
  return clocks;
}

std::shared_ptr<const Clocks> clocks_of(velmoran::time::WallClock wall,
                                        std::shared_ptr<velmoran::time::Clock> monotonic) {
  // The closure shares ownership of the monotonic clock, keeping it alive as long as the pair.
  return std::make_shared<const Clocks>(
      Clocks{std::move(wall), [monotonic = std::move(monotonic)] { return monotonic->now(); }});
}

Id128 random_id128() {
  Id128 id;
  velmoran::ids::unique_random_bytes(id.bytes);
  return id;
}

std::size_t Id128Hash::operator()(const Id128& id) const {
  // Drawn once, on first use; initialising a local static is thread-safe. Hashes differ between
  // processes, so they must not be stored or compared across runs.
  static const std::uint64_t key = [] {
    std::uint64_t k = 0;
    auto bytes = random_id128();
    std::memcpy(&k, bytes.bytes.data(), sizeof k);
    return k;
  }();
  std::uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, id.bytes.data(), 8);
  std::memcpy(&hi, id.bytes.data() + 8, 8);
  // splitmix64's finaliser over both halves and the key.
  std::uint64_t x = lo ^ key ^ (hi * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

}  // namespace quv::authorization
