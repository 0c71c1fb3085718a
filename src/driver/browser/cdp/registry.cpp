/*
 * Keeps DevTools sockets by endpoint URL and decides who may have them. Plain callers share one
 * socket per URL, while grant callers hold an entry through a set of generations: a hand-over adds
 * one, a release removes one, and the last release retires the entry or starts a timer that checks
 * it later. The entry table is worked on under an awaited lock, and a hand-over takes the connect
 * gate before it. Grant-owned ports are counted per registry and for the process; the process
 * count turns plain connects away.
 */
#include "driver/browser/cdp/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

#include <utility>
#include <vector>

#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/cdp/registry_state.hpp"

namespace quv::browser::cdp {

namespace asio = boost::asio;
using velmoran::Result;
using velmoran::fail;
using State = CdpSocketRegistry::State;

namespace {

// Every registry of the process, for the idle sweep; gone ones are skipped.
std::mutex live_registries_mutex;
std::vector<std::weak_ptr<CdpSocketRegistry>> live_registries;

// Per port, the number of registries that hold a grant-owned socket on it.
std::mutex grant_owned_ports_mutex;
std::map<std::uint16_t, std::size_t> grant_owned_ports;

// Gives back one registry's hold on the port. The key goes at zero because the lookup below asks
// only whether it exists: with two registries on 9222 the first release leaves 1 and plain
// connects stay refused, the second frees the port.
void release_grant_port(std::uint16_t port) {
  std::lock_guard lock(grant_owned_ports_mutex);
  auto it = grant_owned_ports.find(port);
  if (it == grant_owned_ports.end()) return;
  if (--it->second == 0) grant_owned_ports.erase(it);
}

bool port_is_grant_owned(std::uint16_t port) {
  std::lock_guard lock(grant_owned_ports_mutex);
  return grant_owned_ports.contains(port);
}

// Time since `from`; none when `from` lies ahead.
Duration elapsed(Instant from, Instant now) { return now > from ? now - from : Duration::zero(); }

// Both limits are compared with a strict greater-than, so a socket exactly 28800 seconds old still
// lives. A generation holding the entry suspends the idle limit but not the absolute one.
bool grant_socket_expired(const State& registry, const GrantOwnership& ownership, Instant now) {
  if (elapsed(ownership.created_at, now) > registry.absolute_lifetime) return true;
  if (!ownership.generations.empty()) return false;
  return elapsed(ownership.last_used_at, now) > registry.idle_timeout;
}

void start_idle_reaper(State& registry, const std::string& url, Duration wait);

asio::awaitable<void> idle_socket_reaper(std::weak_ptr<CdpSocketRegistry> weak, std::string url) {
  auto strong = weak.lock();
  if (!strong) co_return;
  auto& registry = strong->state();
  co_await registry.entries_lock.lock();
  HeldLock held(registry.entries_lock);
  const auto now = registry.clock->now();
  auto it = registry.entries.find(url);
  // Things may have changed while the timer ran: the entry may be gone, plain or held again. A
  // held one needs no new timer here, because its last release starts another.
  if (it == registry.entries.end() || !it->second.ownership || !it->second.ownership->generations.empty()) co_return;
  const auto& ownership = *it->second.ownership;
  const auto idle = elapsed(ownership.last_used_at, now);
  if (cdp_socket_closed(*it->second.socket) || elapsed(ownership.created_at, now) > registry.absolute_lifetime ||
      idle > registry.idle_timeout) {
    retire_socket_entry(registry, url);
    co_return;
  }
  // Used since the timer was set, so only the rest is waited. Released at 0 s, rejoined and
  // released again at 600 s, the entry is 1200 s idle when the first timer comes at 1800 s, and
  // the check repeats 600 s later.
  start_idle_reaper(registry, url, registry.idle_timeout - idle);
}

// Checks the URL again once `wait` (and a little) has passed. Holds only a
// weak reference meanwhile, so it keeps no registry alive.
void start_idle_reaper(State& registry, const std::string& url, Duration wait) {
  std::lock_guard lock(registry.reapers_mutex);
  // The mutex stays held until the timer handle is stored, so a callback on another thread cannot
  // erase the id before it is in the table.
  const auto id = registry.next_reaper++;
  auto due = [weak = registry.self, executor = registry.executor, url, id] {
    auto strong = weak.lock();
    if (!strong) return;
    {
      auto& state = strong->state();
      std::lock_guard lock(state.reapers_mutex);
      state.reapers.erase(id);
    }
    asio::co_spawn(executor, idle_socket_reaper(weak, url), asio::detached);
  };
  // The extra 10 ms carry the check past the strict limit; at exactly the idle timeout the entry
  // would still count as alive and the timer would be set again.
  registry.reapers[id] = registry.clock->call_after(wait + std::chrono::milliseconds(10), std::move(due));
}

}  // namespace

CdpSocketRegistry::CdpSocketRegistry(std::unique_ptr<State> state) : state_(std::move(state)) {}

CdpSocketRegistry::~CdpSocketRegistry() {
  std::map<std::uint16_t, std::size_t> ports;
  {
    std::lock_guard lock(state_->port_refs_mutex);
    ports.swap(state_->ports);
  }
  // One release per port whatever its URL count, since the process count rises once per registry.
  for (const auto& [port, count] : ports) release_grant_port(port);
}

// The pointer is good only while the caller holds the lock and the entry is not erased. A plain
// entry gives null and stays; a hand-over that connects then overwrites it.
SocketEntry* live_shared(State& registry, const std::string& url, Instant now) {
  auto it = registry.entries.find(url);
  if (it == registry.entries.end() || !it->second.ownership) return nullptr;
  const auto& ownership = *it->second.ownership;
  if (cdp_socket_closed(*it->second.socket) || elapsed(ownership.created_at, now) > registry.absolute_lifetime ||
      (ownership.generations.empty() && elapsed(ownership.last_used_at, now) > registry.idle_timeout)) {
    retire_socket_entry(registry, url);
    return nullptr;
  }
  return &it->second;
}

void insert_grant_socket(State& registry, const std::string& url, SocketEntry entry) {
  registry.entries.insert_or_assign(url, std::move(entry));
  auto port = endpoint_port(url);
  if (!port) return;
  std::lock_guard lock(registry.port_refs_mutex);
  // A URL replaced in place is already counted. Two URLs on 9222 make the registry's count 2 but
  // raise the process count only once, on the step from 0 to 1.
  if (!registry.endpoints.insert(url).second) return;
  if (registry.ports[*port]++ == 0) {
    std::lock_guard ports_lock(grant_owned_ports_mutex);
    ++grant_owned_ports[*port];
  }
}

void retire_socket_entry(State& registry, const std::string& url) {
  auto it = registry.entries.find(url);
  if (it == registry.entries.end()) return;
  const bool grant_owned = it->second.ownership.has_value();
  registry.entries.erase(it);
  auto port = endpoint_port(url);
  if (!grant_owned || !port) return;
  std::lock_guard lock(registry.port_refs_mutex);
  if (registry.endpoints.erase(url) == 0) return;
  auto count = registry.ports.find(*port);
  if (count != registry.ports.end() && --count->second == 0) {
    registry.ports.erase(count);
    release_grant_port(*port);
  }
}

CdpSocketRegistryRef new_socket_registry(asio::any_io_executor executor, std::shared_ptr<velmoran::time::Clock> clock) {
  auto registry = std::make_shared<CdpSocketRegistry>(std::make_unique<State>(std::move(executor), std::move(clock)));
  // The weak self-reference can only be set once the shared pointer exists; idle timers find the
  // registry through it.
  registry->state().self = registry;
  std::lock_guard lock(live_registries_mutex);
  live_registries.push_back(registry);
  return registry;
}

asio::awaitable<Result<CdpSocketRef>> check_endpoint_ownership(CdpSocketRegistryRef registry, std::string url) {
  if (auto port = endpoint_port(url); port && port_is_grant_owned(*port)) {
    co_return fail("this DevTools endpoint is owned by a first-class existing-profile attachment");
  }
  auto& state = registry->state();
  // Held across the connection: plain connects of one registry wait for each other.
  co_await state.entries_lock.lock();
  HeldLock held(state.entries_lock);
  if (auto it = state.entries.find(url); it != state.entries.end()) {
    if (it->second.ownership) co_return fail("this DevTools endpoint is owned by an attachment generation");
    if (!cdp_socket_closed(*it->second.socket)) co_return it->second.socket;
    state.entries.erase(it);
  }
  auto opened = co_await open_cdp_socket(url, state.clock);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The browser tells of an out-of-process frame's crash only to a socket
  // that discovers targets: no session may be attached to the frame then.
  // Without it, a crashed frame costs each read a frame's answer limit.
  auto discovering = call_cdp(*opened, "Target.setDiscoverTargets", boost::json::object{{"discover", true}});
  (void)co_await std::move(discovering);
  state.entries.insert_or_assign(url, SocketEntry{*opened, std::nullopt});
  co_return std::move(*opened);
}

asio::awaitable<Result<CdpSocketRef>> require_grant_socket(CdpSocketRegistryRef registry, std::string url,
                                                           std::uint64_t generation) {
  auto& state = registry->state();
  // Taken before the wait for the lock, so another task may store a later time meanwhile; the
  // elapsed helper counts that as zero.
  const auto now = state.clock->now();
  co_await state.entries_lock.lock();
  HeldLock held(state.entries_lock);
  auto it = state.entries.find(url);
  if (it == state.entries.end()) co_return fail("the grant-owned browser socket is missing");
  auto& entry = it->second;
  if (!entry.ownership) co_return fail("the browser socket is not grant-owned");
  if (!entry.ownership->generations.contains(generation)) {
    co_return fail("the browser socket belongs to a different connection generation");
  }
  if (cdp_socket_closed(*entry.socket)) co_return fail("the grant-owned browser socket is closed");
  if (elapsed(entry.ownership->created_at, now) > state.absolute_lifetime) {
    co_return fail("the grant-owned browser socket reached its absolute lifetime");
  }
  entry.ownership->last_used_at = now;
  co_return entry.socket;
}

asio::awaitable<Result<CdpSocketRef>> live_shared_sockets(CdpSocketRegistryRef registry, std::string url,
                                                          std::uint64_t previous, std::uint64_t next) {
  auto& state = registry->state();
  // Held through the connect, so two hand-overs of one URL cannot both find nothing and open two
  // sockets. The entries lock is let go meanwhile, and lookups in the registry go on.
  co_await state.connect_gate.lock();
  HeldLock gate(state.connect_gate);
  {
    const auto now = state.clock->now();
    co_await state.entries_lock.lock();
    HeldLock held(state.entries_lock);
    if (auto* entry = live_shared(state, url, now)) {
      entry->ownership->generations.erase(previous);
      entry->ownership->generations.insert(next);
      entry->ownership->last_used_at = now;
      co_return entry->socket;
    }
  }
  auto opened = co_await open_cdp_socket(url, state.clock);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  mark_existing_profile_socket(**opened);
  const auto now = state.clock->now();
  co_await state.entries_lock.lock();
  HeldLock held(state.entries_lock);
  insert_grant_socket(state, url, SocketEntry{*opened, GrantOwnership{{next}, now, now}});
  co_return std::move(*opened);
}

asio::awaitable<void> cdp_grant_socket_entry(CdpSocketRegistryRef registry, std::string url, std::uint64_t generation,
                                             bool close_now) {
  auto& state = registry->state();
  const auto now = state.clock->now();
  co_await state.entries_lock.lock();
  HeldLock held(state.entries_lock);
  auto it = state.entries.find(url);
  if (it == state.entries.end() || !it->second.ownership) co_return;
  auto& ownership = *it->second.ownership;
  // A generation that does not hold the entry changes nothing, even with close_now. Otherwise it
  // is erased first, and any other holder keeps the socket.
  if (ownership.generations.erase(generation) == 0 || !ownership.generations.empty()) co_return;
  // With no holder left the idle limit counts too: a socket last used 31 minutes ago is retired at
  // once rather than given another 30.
  if (!close_now && !cdp_socket_closed(*it->second.socket) && !grant_socket_expired(state, ownership, now)) {
    ownership.last_used_at = now;
    start_idle_reaper(state, url, state.idle_timeout);
    co_return;
  }
  retire_socket_entry(state, url);
}

asio::awaitable<std::size_t> close_idle_grant_sockets() {
  std::vector<CdpSocketRegistryRef> registries;
  {
    std::lock_guard lock(live_registries_mutex);
    for (const auto& weak : live_registries) {
      // Strong references keep the registries alive through the awaits below, which happen after
      // the mutex is released.
      if (auto strong = weak.lock()) registries.push_back(std::move(strong));
    }
  }
  std::size_t total = 0;
  for (const auto& registry : registries) {
    auto& state = registry->state();
    co_await state.entries_lock.lock();
    HeldLock held(state.entries_lock);
    // URLs are copied first, since retiring erases from the map being walked and still reads the
    // URL after its key is gone.
    std::vector<std::string> idle;
    for (const auto& [url, entry] : state.entries) {
      if (entry.ownership && entry.ownership->generations.empty()) idle.push_back(url);
    }
    for (const auto& url : idle) retire_socket_entry(state, url);
    total += idle.size();
  }
  co_return total;
}

}  // namespace quv::browser::cdp
