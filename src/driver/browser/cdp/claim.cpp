/*
 * Runs a claim as a detached coroutine that shares its state with the PendingClaim handle.
 * claim_approved_socket starts settle, which sends the result of run_claim through outcome to wait
 * or wait_for. run_claim registers the generation under the registry's connect gate, then probes
 * the socket and takes the registration back if the probe fails. The handle may be dropped at any
 * point: abandoned tells the coroutine to give up, and armed tells the destructor whether there is
 * a registration to release.
 */
#include "driver/browser/cdp/claim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>

#include <utility>

#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/cdp/registry_state.hpp"

namespace quv::browser::cdp {

namespace asio = boost::asio;
using velmoran::Result;
using velmoran::fail;

struct PendingClaim::State {
  State(CdpSocketRegistryRef registry, std::string url, std::uint64_t generation)
      : registry(std::move(registry)), url(std::move(url)), generation(generation),
        outcome(this->registry->state().executor), dialled(this->registry->state().executor) {}

  // Declared ahead of the two Oneshots because their construction reads the executor from it, and
  // members are initialised in order of declaration.
  CdpSocketRegistryRef registry;
  std::string url;
  std::uint64_t generation;
  velmoran::async::Oneshot<Result<CdpSocketRef>> outcome;
  // The claim's own connection, which a drop stops waiting for: the dial
  // runs on to its end and its socket, unclaimed, closes.
  velmoran::async::Oneshot<Result<CdpSocketRef>> dialled;
  // Guards the two flags below; it is not held across a co_await.
  std::mutex mutex;
  bool abandoned = false;
  // From the registration of the generation until the claim settles: who
  // then lets go of the claim must let go of the generation too.
  bool armed = false;
};

namespace {

using ClaimState = PendingClaim::State;

// A destructor cannot await, so the release runs as a task of its own. The final true asks for the
// generation to be let go.
void release_in_background(const ClaimState& claim) {
  asio::co_spawn(claim.registry->state().executor,
                 cdp_grant_socket_entry(claim.registry, claim.url, claim.generation, true), asio::detached);
}

asio::awaitable<void> dial(std::string url, std::shared_ptr<velmoran::time::Clock> clock,
                           velmoran::async::Oneshot<Result<CdpSocketRef>> out) {
  auto connecting = connect_cdp_socket(kClaimConnectTimeout, std::move(url), std::move(clock));
  out.send(co_await std::move(connecting));
}

bool abandoned(ClaimState& claim) {
  std::lock_guard lock(claim.mutex);
  return claim.abandoned;
}

// Steps up to the registration of the generation, under the connect gate:
// the socket it holds now, or the failure. None when the claim was
// abandoned before anything was registered.
asio::awaitable<std::optional<Result<CdpSocketRef>>> register_generation(ClaimState& claim) {
  auto& registry = claim.registry->state();
  co_await registry.connect_gate.lock();
  HeldLock gate(registry.connect_gate);
  // Checked again after each wait for a lock, since the handle may have been dropped in the
  // meantime.
  if (abandoned(claim)) co_return std::nullopt;
  {
    const auto now = registry.clock->now();
    co_await registry.entries_lock.lock();
    HeldLock held(registry.entries_lock);
    if (abandoned(claim)) co_return std::nullopt;
    if (auto* entry = live_shared(registry, claim.url, now)) {
      entry->ownership->generations.insert(claim.generation);
      // A join moves the time of last use only; a new entry below sets both of its times.
      entry->ownership->last_used_at = now;
      co_return entry->socket;
    }
    if (auto it = registry.entries.find(claim.url); it != registry.entries.end()) {
      auto socket = it->second.socket;
      if (cdp_socket_closed(*socket)) co_return fail("the approved browser socket closed before it was claimed");
      // Marks the socket that earlier holders already share, so they are bound by the
      // existing-profile policy as well.
      mark_existing_profile_socket(*socket);
      insert_grant_socket(registry, claim.url, SocketEntry{socket, GrantOwnership{{claim.generation}, now, now}});
      co_return socket;
    }
  }
  // A drop lets go of the gate at once rather than after a connection
  // attempt of up to its whole limit.
  asio::co_spawn(registry.executor, dial(claim.url, registry.clock, claim.dialled), asio::detached);
  // The entries lock was released with the block above, so lookups go on during the dial; the
  // connect gate stays held.
  auto waiting = claim.dialled.wait();
  auto dialled = co_await std::move(waiting);
  // None means the destructor closed the channel. The flag covers a drop that came just after the
  // dial had delivered.
  if (!dialled || abandoned(claim)) co_return std::nullopt;
  auto opened = std::move(*dialled);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  mark_existing_profile_socket(**opened);
  // Read anew: after a dial of 140 seconds the earlier reading would make the entry look that much
  // older than it is.
  const auto now = registry.clock->now();
  co_await registry.entries_lock.lock();
  HeldLock held(registry.entries_lock);
  insert_grant_socket(registry, claim.url, SocketEntry{*opened, GrantOwnership{{claim.generation}, now, now}});
  co_return std::move(*opened);
}

asio::awaitable<Result<CdpSocketRef>> run_claim(std::shared_ptr<ClaimState> claim) {
  if (!endpoint_port(claim->url)) co_return fail("existing-profile endpoint has no loopback port");
  auto registered = co_await register_generation(*claim);
  if (!registered) co_return fail("the claim was abandoned");
  // The outer optional tells an abandoned claim, the inner result a failed one.
  if (!*registered) co_return std::unexpected(std::move(registered->error()));
  auto socket = std::move(**registered);
  {
    std::lock_guard lock(claim->mutex);
    // A drop before this point found armed false and released nothing, so the branch below does
    // it. A later drop finds it true and releases the generation itself.
    claim->armed = !claim->abandoned;
  }
  if (abandoned(*claim)) {
    co_await cdp_grant_socket_entry(claim->registry, claim->url, claim->generation, true);
    co_return fail("the claim was abandoned");
  }
  auto probe = co_await call_cdp(socket, "Target.getTargets", boost::json::object{});
  bool armed = false;
  {
    std::lock_guard lock(claim->mutex);
    // From here on a drop releases nothing, which is how a successful claim keeps its generation
    // after the handle is gone.
    armed = std::exchange(claim->armed, false);
  }
  if (probe) co_return socket;
  // Unarmed here means a drop let the generation go already.
  if (armed) co_await cdp_grant_socket_entry(claim->registry, claim->url, claim->generation, true);
  co_return fail("the approved browser socket did not answer its liveness probe: " + probe.error().message);
}

asio::awaitable<void> settle(std::shared_ptr<ClaimState> claim) {
  auto outcome = co_await run_claim(claim);
  claim->outcome.send(std::move(outcome));
}

}  // namespace

PendingClaim::PendingClaim(std::shared_ptr<State> state) : state_(std::move(state)) {}
PendingClaim::PendingClaim(PendingClaim&&) noexcept = default;
PendingClaim& PendingClaim::operator=(PendingClaim&&) noexcept = default;

PendingClaim::~PendingClaim() {
  // A moved-from handle has no state and abandons nothing.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    if (std::exchange(state_->armed, false)) release_in_background(*state_);
  }
  // Wakes register_generation if it is waiting for its dial, so that it returns and frees the
  // connect gate.
  state_->dialled.close();
}

asio::awaitable<Result<CdpSocketRef>> PendingClaim::wait() {
  auto outcome = co_await state_->outcome.wait();
  if (!outcome) co_return fail("the claim already gave its outcome");
  co_return std::move(*outcome);
}

asio::awaitable<std::optional<Result<CdpSocketRef>>> PendingClaim::wait_for(velmoran::time::Clock& clock,
                                                                             velmoran::time::Clock::Duration limit) {
  co_return co_await state_->outcome.wait_for(clock, limit);
}

PendingClaim claim_approved_socket(CdpSocketRegistryRef registry, std::string url, std::uint64_t generation) {
  auto state = std::make_shared<PendingClaim::State>(std::move(registry), std::move(url), generation);
  asio::co_spawn(state->registry->state().executor, settle(state), asio::detached);
  return PendingClaim(std::move(state));
}

}  // namespace quv::browser::cdp
