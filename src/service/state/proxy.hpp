#pragma once

// The service's side of the model proxy's status: its readings stored in
// service.db, and the sampler that refreshes it in the background.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "base/result.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

// The proxy's status kept for `state`, its readings going into the Store.
// Fails when the management client cannot be set up.
Result<std::shared_ptr<agent::proxy::ProxyMonitor>> make_proxy_monitor(
    const std::shared_ptr<ServiceState>& state, std::shared_ptr<agent::proxy::ProxyClient> client);

inline constexpr std::chrono::seconds kProxySamplePause{300};
// Forever: refresh the status whatever its age, then pause.
boost::asio::awaitable<void> proxy_sampling_loop(std::shared_ptr<ServiceState> state);

}  // namespace velmoran::service
