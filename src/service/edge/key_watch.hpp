#pragma once

// The connections that API keys admitted, checked against the stored keys
// while any of them is open: a key revoked by the key command, which runs
// in a process of its own and only changes the store, closes its
// connections within a second, silent ones too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmoran::service::edge {

struct EdgeState;

inline constexpr std::chrono::seconds kKeyRecheck{1};

class KeyWatch : public std::enable_shared_from_this<KeyWatch> {
 public:
  // Watches one connection of the key with this hash until the returned
  // ticket is dropped. `revoked` runs once, on any thread, when the key is
  // no longer stored.
  std::shared_ptr<void> watch(const std::shared_ptr<EdgeState>& state, std::string hash,
                              std::function<void()> revoked);

 private:
  struct Watched {
    std::string hash;
    std::function<void()> revoked;
  };
  void sweep(std::shared_ptr<EdgeState> state);

  std::mutex mutex_;
  std::map<std::uint64_t, Watched> watched_;
  std::uint64_t next_ = 0;
  bool sweeping_ = false;
};

}  // namespace velmoran::service::edge
