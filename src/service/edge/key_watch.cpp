/*
 * Runs a callback for each watched connection whose API key is no longer in the store. watch
 * records the hash and callback and starts a coroutine if none is running; each round of it copies
 * the hashes, looks them up through run_blocking, then takes out and calls the entries whose key
 * is gone. The mutex guards the map and the sweeping_ flag, and is held neither during lookups nor
 * during callbacks.
 */
#include "service/edge/key_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <set>
#include <vector>

#include "base/async.hpp"
#include "service/edge/bearer.hpp"
#include "service/edge/connection.hpp"

namespace velmoran::service::edge {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The hashes among `hashes` that no stored key has. A lookup that fails
// revokes nothing: the next round asks again.
std::set<std::string> gone_keys(KeyStore& keys, const std::set<std::string>& hashes) {
  std::set<std::string> gone;
  for (const auto& hash : hashes) {
    try {
      auto found = keys.find_api_key(hash);
      // Gone means a lookup that succeeded and found no key; a failed result and an exception both
      // leave the hash out.
      if (found && !*found) gone.insert(hash);
    } catch (const std::exception&) {
    }
  }
  return gone;
}

}  // namespace

std::shared_ptr<void> KeyWatch::watch(const std::shared_ptr<EdgeState>& state, std::string hash,
                                      std::function<void()> revoked) {
  std::uint64_t id = 0;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    id = ++next_;
    watched_.emplace(id, Watched{std::move(hash), std::move(revoked)});
    // Set under the same lock as the insertion, just as the coroutine clears it when it finds the
    // map empty. Either the running coroutine sees this entry or a new one starts.
    start = !std::exchange(sweeping_, true);
  }
  if (start) sweep(state);
  // The ticket holds a null pointer, so it tests as false, yet its deleter still runs when the
  // last copy goes. It does not keep the KeyWatch alive.
  return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), id](void*) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->watched_.erase(id);
    }
  });
}

// One round a second while any connection is watched; it ends with the
// last of them.
void KeyWatch::sweep(std::shared_ptr<EdgeState> state) {
  // Captures nothing: parameters live in the coroutine's frame, while captures would die with this
  // lambda when sweep returns.
  auto round = [](std::shared_ptr<KeyWatch> self, std::shared_ptr<EdgeState> state) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(kKeyRecheck);
      co_await timer.async_wait(kTuple);
      std::set<std::string> hashes;
      {
        std::lock_guard lock(self->mutex_);
        if (self->watched_.empty()) {
          self->sweeping_ = false;
          co_return;
        }
        for (const auto& [id, watched] : self->watched_) hashes.insert(watched.hash);
      }
      auto lookup = [&state, &hashes] { return gone_keys(*state->keys, hashes); };
      std::set<std::string> gone = co_await async::run_blocking(state->blocking, std::move(lookup));
      std::vector<std::function<void()>> revoked;
      {
        std::lock_guard lock(self->mutex_);
        std::erase_if(self->watched_, [&](auto& entry) {
          if (!gone.contains(entry.second.hash)) return false;
          revoked.push_back(std::move(entry.second.revoked));
          return true;
        });
      }
      // Called after unlocking, since a callback may drop its ticket, whose deleter locks the
      // mutex. Dropping a ticket no longer stops a callback already moved here.
      for (auto& tell : revoked) tell();
    }
  };
  auto where = state->loops.next();
  asio::co_spawn(where, round(shared_from_this(), std::move(state)), asio::detached);
}

}  // namespace velmoran::service::edge
