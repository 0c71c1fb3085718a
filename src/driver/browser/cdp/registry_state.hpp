#pragma once

// The registry's tables, for the library's own files (the claim builds on
// them). The operations on entries below expect the caller to hold
// `entries_lock`.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/async.hpp"
#include "driver/browser/cdp/registry.hpp"

namespace quv::browser::cdp {

using Instant = velmoran::time::Clock::Instant;
using Duration = velmoran::time::Clock::Duration;

struct GrantOwnership {
  std::set<std::uint64_t> generations;
  Instant created_at;
  Instant last_used_at;
};

struct SocketEntry {
  CdpSocketRef socket;
  std::optional<GrantOwnership> ownership;  // absent: a plain entry
};

struct CdpSocketRegistry::State {
  State(boost::asio::any_io_executor executor, std::shared_ptr<velmoran::time::Clock> clock)
      : executor(executor), clock(std::move(clock)), entries_lock(executor), connect_gate(executor) {}

  boost::asio::any_io_executor executor;
  std::shared_ptr<velmoran::time::Clock> clock;
  velmoran::async::Mutex entries_lock;
  std::unordered_map<std::string, SocketEntry> entries;
  // Serialises the two grant-owned connects: the hand-over and the claim.
  velmoran::async::Mutex connect_gate;
  std::mutex port_refs_mutex;
  std::set<std::string> endpoints;             // grant-owned URLs with a port
  std::map<std::uint16_t, std::size_t> ports;  // URLs of `endpoints` per port
  Duration idle_timeout = kSocketIdleTimeout;
  Duration absolute_lifetime = kSocketAbsoluteLifetime;
  std::weak_ptr<CdpSocketRegistry> self;
  // The pending timers of idle reapers, kept until they fire.
  std::mutex reapers_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> reapers;
  std::uint64_t next_reaper = 0;
};

// Holds an async::Mutex taken by the caller until it goes.
class [[nodiscard]] HeldLock {
 public:
  explicit HeldLock(velmoran::async::Mutex& mutex) : mutex_(&mutex) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { unlock(); }
  void unlock() {
    if (mutex_) std::exchange(mutex_, nullptr)->unlock();
  }

 private:
  velmoran::async::Mutex* mutex_;
};

// The URL's grant-owned entry while it lives, after retiring one that is
// closed, past its absolute lifetime, or idle past the idle lifetime.
SocketEntry* live_shared(CdpSocketRegistry::State& registry, const std::string& url, Instant now);
// Stores the entry (dropping the URL's earlier one) and counts its port.
void insert_grant_socket(CdpSocketRegistry::State& registry, const std::string& url, SocketEntry entry);
// Removes the URL's entry and, for a grant-owned one, its port count.
void retire_socket_entry(CdpSocketRegistry::State& registry, const std::string& url);

}  // namespace quv::browser::cdp
