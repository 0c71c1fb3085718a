// The model proxy as desktops see it: its models, its settings and status,
// a change of its settings, and what the host's agents spent.

#include "agent/proxy/catalog.hpp"
#include "agent/proxy/client.hpp"
#include "agent/proxy/status.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "service/dispatch/handlers.hpp"
#include "service/state/store_access.hpp"
#include "service/storage/usage.hpp"

namespace velmoran::service::handlers {

using protocol::ServerMessage;

namespace {

// Dereferences without a check, so state.proxy must be set by the time this is called.
agent::proxy::ProxyClient& proxy_client(ServiceState& state) { return *state.proxy; }

}  // namespace

Reply handle(ServiceState& state, rq::ListModels request, const Requester&) {
  if (!state.proxy) co_return fail("the model proxy is not set up on this host");
  auto& client = proxy_client(state);
  // Reads the settings from disk, which is why it is handed to the blocking pool and not called
  // here.
  auto load = [&client] { return agent::proxy::load_owner_only_proxy_settings(client.options.dirs); };
  auto settings = co_await async::run_blocking(state.blocking, load);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  // Starts out empty, so a host with no proxy address answers with no models instead of an error.
  // Addresses such as "//" or "/v1/" end the same way.
  ServerMessage::Models reply{request.id, {}};
  // An address of blanks, slashes or a bare suffix is as unset as an empty one.
  if (agent::proxy::proxy_address(settings->url).empty()) co_return reply;
  auto models = co_await agent::proxy::list_models(state.proxy);
  if (!models) co_return fail(std::move(models.error().message));
  for (auto& m : *models) {
    reply.models.push_back({std::move(m.id), std::move(m.name), std::move(m.owner), m.context_window,
                            std::move(m.efforts)});
  }
  co_return reply;
}

Reply handle(ServiceState& state, rq::ListUsage request, const Requester&) {
  // Captures the request by reference, which holds because the request lives in this coroutine
  // until with_store is done.
  auto query = [&](storage::Store& store) {
    return storage::usage_buckets(store, request.since, request.until, request.bucket_ms);
  };
  auto buckets = co_await with_store(state, query);
  if (!buckets) co_return std::unexpected(std::move(buckets.error()));
  co_return ServerMessage::Usage{request.id, std::move(*buckets)};
}

Reply handle(ServiceState& state, rq::ListProxy request, const Requester&) {
  if (!state.proxy_monitor) co_return fail("the model proxy is not set up on this host");
  // A status younger than 10'000 ms is used as it is; otherwise the proxy is asked. This comes
  // before the sample query so that readings taken now are already in the reply. The result is not
  // used here, since proxy_state reports what the monitor holds.
  co_await state.proxy_monitor->proxy_status(10'000);
  std::vector<protocol::ProxySample> samples;
  // An empty or reversed range skips the query, and with it the check of bucket_ms, so a client
  // that wants no samples may send 0.
  if (request.since < request.until) {
    auto query = [&](storage::Store& store) {
      return storage::proxy_sample_buckets(store, request.since, request.until, request.bucket_ms);
    };
    auto read = co_await with_store(state, query);
    if (!read) co_return std::unexpected(std::move(read.error()));
    samples = std::move(*read);
  }
  // Named, not awaited inside braces: g++ 12 destroys such temporaries twice.
  protocol::Proxy proxy = co_await state.proxy_monitor->proxy_state(std::move(samples), false);
  co_return ServerMessage::Proxy{request.id, std::move(proxy)};
}

Reply handle(ServiceState& state, rq::SetProxy request, const Requester&) {
  if (!state.proxy_monitor) co_return fail("the model proxy is not set up on this host");
  auto& client = proxy_client(state);
  auto set = [&] {
    return agent::proxy::set_proxy_settings(client.options.dirs, request.url, request.key, request.management_key);
  };
  // A failed save returns before the monitor is touched, so it keeps the status it had.
  if (auto saved = co_await async::run_blocking(state.blocking, set); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  // Logs the address without its surrounding blanks, and neither of the keys.
  log::info("velmoran_service::proxy", "proxy set", {{"url", std::string(text::trim(request.url))}});
  // After the save, so the next read uses the new settings. The reset drops what was learned under
  // the old ones, and a maximum age of 0 accepts no earlier status.
  state.proxy_monitor->reset();
  co_await state.proxy_monitor->proxy_status(0);
  std::vector<protocol::ProxySample> no_samples;
  // With `true` the models come from a fetch made now; ListProxy passes false and does not force
  // one.
  protocol::Proxy proxy = co_await state.proxy_monitor->proxy_state(std::move(no_samples), true);
  co_return ServerMessage::Proxy{request.id, std::move(proxy)};
}

}  // namespace velmoran::service::handlers
