#pragma once

// Keyed gates: one asynchronous lock per browser process identity and page
// target (or, for a reconnect, approved endpoint), shared across sessions,
// so two calls never act on one page at once. A gate nobody holds or
// waits for is dropped.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "driver/browser/platform.hpp"

namespace velmoran::async {
class Mutex;
}

namespace quv::browser {

struct GateKey {
  ProcessFingerprint fingerprint;
  std::string resource;  // the page's CDP target id, or the reconnect's endpoint URL
  bool reconnect = false;
};

class KeyedGates;

class [[nodiscard]] GateGuard {
 public:
  GateGuard(std::shared_ptr<KeyedGates> gates, std::string key, std::shared_ptr<velmoran::async::Mutex> gate);
  GateGuard(GateGuard&&) noexcept;
  GateGuard& operator=(GateGuard&&) = delete;
  GateGuard(const GateGuard&) = delete;
  ~GateGuard();

 private:
  std::shared_ptr<KeyedGates> gates_;
  std::string key_;
  std::shared_ptr<velmoran::async::Mutex> gate_;
};

class KeyedGates : public std::enable_shared_from_this<KeyedGates> {
 public:
  // Waits, without a time-out and in arrival order, for the key's gate.
  boost::asio::awaitable<GateGuard> acquire(const GateKey& key);
  [[nodiscard]] std::size_t size() const;

 private:
  friend class GateGuard;
  void drop_if_unused(const std::string& key);
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<velmoran::async::Mutex>> gates_;
};

}  // namespace quv::browser
