#pragma once

// The DevTools sockets kept beyond one call, one per endpoint URL. A plain
// entry is a driver-owned browser's socket that everyone shares; a
// grant-owned entry is a socket to the user's own browser, held by the
// connection generations of its grants, with an absolute lifetime and, once
// no generation holds it, an idle lifetime. A port with a grant-owned socket
// in any registry of the process takes no plain connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/browser/cdp/socket.hpp"

namespace quv::browser::cdp {

inline constexpr std::chrono::seconds kSocketIdleTimeout{1800};
inline constexpr std::chrono::seconds kSocketAbsoluteLifetime{28800};

class CdpSocketRegistry {
 public:
  struct State;
  explicit CdpSocketRegistry(std::unique_ptr<State> state);
  CdpSocketRegistry(const CdpSocketRegistry&) = delete;
  CdpSocketRegistry& operator=(const CdpSocketRegistry&) = delete;
  // Frees the ports its grant-owned entries held and drops its sockets.
  ~CdpSocketRegistry();

  [[nodiscard]] State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

using CdpSocketRegistryRef = std::shared_ptr<CdpSocketRegistry>;

// An empty registry, entered into the process's list for the idle sweep.
// Lifetimes are measured on `clock`; sockets it opens time their commands on
// it too; its detached tasks run on `executor`.
CdpSocketRegistryRef new_socket_registry(boost::asio::any_io_executor executor,
                                         std::shared_ptr<velmoran::time::Clock> clock);

// The shared socket of a driver-owned browser's endpoint, opened when there
// is none (or it closed).
boost::asio::awaitable<velmoran::Result<CdpSocketRef>> check_endpoint_ownership(CdpSocketRegistryRef registry,
                                                                                std::string url);
// The grant-owned socket of the URL while `generation` holds it.
boost::asio::awaitable<velmoran::Result<CdpSocketRef>> require_grant_socket(CdpSocketRegistryRef registry,
                                                                            std::string url,
                                                                            std::uint64_t generation);
// Hands the URL's grant-owned socket from `previous` to `next`, or opens a
// new one for `next`.
boost::asio::awaitable<velmoran::Result<CdpSocketRef>> live_shared_sockets(CdpSocketRegistryRef registry,
                                                                           std::string url, std::uint64_t previous,
                                                                           std::uint64_t next);
// Lets `generation` go from the URL's grant-owned entry. An entry no
// generation holds is retired now (`close_now`, closed or expired) or once
// it has stayed idle for the idle lifetime.
boost::asio::awaitable<void> cdp_grant_socket_entry(CdpSocketRegistryRef registry, std::string url,
                                                    std::uint64_t generation, bool close_now);
// Retires every grant-owned entry that no generation holds, in every
// registry of the process; the number retired.
boost::asio::awaitable<std::size_t> close_idle_grant_sockets();

}  // namespace quv::browser::cdp
