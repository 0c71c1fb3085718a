#include "service/state/proxy.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/proxy/status.hpp"
#include "service/state/store_access.hpp"
#include "service/storage/usage.hpp"

namespace velmoran::service {

Result<std::shared_ptr<agent::proxy::ProxyMonitor>> make_proxy_monitor(
    const std::shared_ptr<ServiceState>& state, std::shared_ptr<agent::proxy::ProxyClient> client) {
  // The monitor lives in the state: it holds the state only weakly.
  std::weak_ptr<ServiceState> weak = state;
  auto record = [weak](std::int64_t slot, std::vector<protocol::ProxySample> samples,
                       std::int64_t cutoff) -> boost::asio::awaitable<Result<void>> {
    auto held = weak.lock();
    if (!held) co_return fail("the service is stopping");
    std::vector<storage::LimitReading> readings;
    readings.reserve(samples.size());
    for (auto& s : samples) readings.push_back({std::move(s.account), std::move(s.limit), s.used});
    auto store_them = [&](storage::Store& store) {
      return storage::record_proxy_samples(store, slot, readings, cutoff);
    };
    co_return co_await with_store(*held, store_them);
  };
  return agent::proxy::ProxyMonitor::make(state->executor, std::move(client), std::move(record));
}

boost::asio::awaitable<void> proxy_sampling_loop(std::shared_ptr<ServiceState> state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    co_await state->proxy_monitor->proxy_status(0);
    timer.expires_after(kProxySamplePause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace velmoran::service
