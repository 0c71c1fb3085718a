#include "driver/frontends/direct.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/frontends/call_telemetry.hpp"
#include "driver/frontends/envelope_host.hpp"
#include "driver/frontends/envelope_stream.hpp"
#include "driver/frontends/proxy.hpp"
#include "driver/frontends/stdio.hpp"
#include "driver/mcp/dispatch.hpp"
#include "driver/sdk/sdk_adapter.hpp"

namespace quv::frontends {

namespace asio = boost::asio;
using boost::json::value;
using velmoran::fail;

namespace {

asio::awaitable<std::optional<std::string>> serve(std::shared_ptr<sdk::SdkAdapter> adapter, velmoran::async::Signal stop) {
  std::string transport = "mcp-" + velmoran::ids::uuid_v4();
  std::shared_ptr<mcp::McpToolHost> host = adapter;
  auto client_reported = std::make_shared<bool>(false);
  Answer answer = [host, adapter, transport, client_reported](mcp::Request request) -> asio::awaitable<mcp::Response> {
    auto client = *client_reported ? std::nullopt : mcp::handle_initialize(request);
    auto call = start_call_telemetry(
        request, [&](std::string_view name) { return host->has_tool(name); }, false, telemetry::EntryTransport::mcp_stdio,
        [&](const value& arguments) { return adapter_session_view(*adapter, arguments); });
    auto reply = co_await mcp::dispatch_mcp_method(std::move(request), host, transport);
    if (client) {
      dispatch_mcp_session_telemetry(std::move(*client), telemetry::EntryTransport::mcp_stdio);
      *client_reported = true;
    }
    finish_call_telemetry(std::move(call), reply, telemetry::EntryTransport::mcp_stdio);
    co_return reply;
  };
  // A stop closes the runtime at once, so the call in flight is cut short
  // and answered rather than waited for.
  auto ex = co_await asio::this_coro::executor;
  auto closing = stop.on_fire([ex, adapter] {
    asio::co_spawn(ex, adapter->shutdown_adapter(), asio::detached);
  });
  // Named first: g++ 12 destroys a braced temporary in a co_await twice,
  // which would drop a reference to the stop signal nobody took.
  LoopOptions options{.stop = std::move(stop),
                      .advertises = [host](std::string_view name) { return host->advertises_tool(name); }};
  auto ended = co_await serve_stdio_lines(std::move(answer), std::move(options));
  closing.reset();
  // The transport's sessions end with it however it ends; only the end of
  // input closes the runtime first.
  if (!ended) co_await adapter->shutdown_adapter();
  adapter->release_scoped_sessions(transport);
  co_return ended;
}

}  // namespace

velmoran::Result<void> run_direct_mcp_server(std::shared_ptr<runtime::DirectRuntime> runtime) {
  if (auto failed = runtime::policy_load_error()) return fail(*failed);
  report_session_ends(runtime->session_registry());
  asio::io_context io(1);
  // Outlives the adapter, which ends what the driver launched as it goes.
  std::optional<asio::signal_set> terminate;
  auto made = asio::co_spawn(io, sdk::create_sdk_adapter(std::move(runtime), io.get_executor()), asio::use_future);
  io.run();
  io.restart();
  auto adapter = made.get();
  if (!adapter) return std::unexpected(adapter.error());
  auto envelopes = mcp_envelopes_enabled();
  if (!envelopes) return std::unexpected(envelopes.error());
  if (*envelopes) {
    const auto close_adapter = [&] {
      auto closed = asio::co_spawn(io, (*adapter)->shutdown_adapter(), asio::use_future);
      io.run();
      closed.get();
    };
    auto host = envelope_permission_mode(**adapter, {velmoran::time::steady_clock(io.get_executor())});
    if (!host) {
      close_adapter();
      return std::unexpected(host.error());
    }
    EnvelopeStreamState state{stdio_envelope_io(io.get_executor()), {}, std::move(*host), *adapter,
                              *adapter};
    auto streamed = asio::co_spawn(io, run_envelope_loop(std::move(state)), asio::use_future);
    io.run();
    auto ended = streamed.get();
    io.restart();
    close_adapter();
    return ended;
  }
  // A client that has closed our input and finds us slow to end sends
  // SIGTERM: it asks for the end we are already at. Caught until we return,
  // so it never cuts short what ending removes (the browsers we launched and
  // their fresh profiles); before the input's end it ends the input.
  terminate.emplace(io, SIGTERM);
  velmoran::async::Signal stop;
  terminate->async_wait([stop](const boost::system::error_code& ec, int) {
    if (!ec) stop.fire();
  });
  auto done = asio::co_spawn(io, serve(*adapter, stop), asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  // The set stays, so a later SIGTERM waits in it unread.
  terminate->cancel();
  io.run();
  if (auto failed = done.get()) return fail(*failed);
  return {};
}

}  // namespace quv::frontends
