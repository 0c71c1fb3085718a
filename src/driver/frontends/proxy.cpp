#include "driver/frontends/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/async.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "driver/frontends/call_telemetry.hpp"
#include "driver/frontends/proxy_tools.hpp"
#include "driver/frontends/stdio.hpp"
#include "driver/mcp/dispatch.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/mcp/result_envelope.hpp"
#include "driver/pipe/async_client.hpp"
#include "driver/pipe/client.hpp"
#include "driver/pipe/endpoint.hpp"
#include "driver/policy/permission_policy.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "driver/sdk/driver.hpp"

namespace quv::frontends {

namespace asio = boost::asio;
namespace log = velmoran::log;
using namespace asio::experimental::awaitable_operators;
using boost::json::object;
using boost::json::value;
using velmoran::fail;

namespace {

constexpr std::string_view kProxyTarget = "quv_driver::proxy";
constexpr auto kControlOpenFor = std::chrono::seconds(3);
constexpr auto kAcknowledgeWithin = std::chrono::seconds(4);
constexpr auto kHandshakeWithin = std::chrono::seconds(4);
constexpr std::size_t kHandshakeLimit = 16384;
constexpr std::string_view kControlClosed = "daemon control session closed; reconnect the MCP client";

// Drops the complete lines at the front of `buffer`, keeping a partial last
// one; false at a line that is not UTF-8.
bool drop_complete_lines(std::string& buffer) {
  std::size_t start = 0;
  for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
    if (!velmoran::text::is_valid_utf8(std::string_view(buffer).substr(start, lf - start))) return false;
  }
  buffer.erase(0, start);
  return true;
}

// The daemon's tools as the dispatcher reaches them: listed from the
// daemon's list, each call forwarded on a connection of its own, and its
// answer held to the output document the daemon advertised.
class DaemonTools final : public mcp::McpToolHost {
 public:
  DaemonTools(const ProxyToolList& list, std::string socket, std::string session)
      : list_(list), socket_(std::move(socket)), session_(std::move(session)) {}
  value list_tools() override { return list_.document; }
  // As the list names it; a call of another name is still forwarded (only a
  // versioned call is held to the list) and the daemon's answer decides.
  bool has_tool(std::string_view name) override { return tool_list_has(list_, name); }
  bool advertises_tool(std::string_view name) override { return tool_list_advertises(list_, name); }
  // To its client the proxy is the driver: no action aimed at this process,
  // and the policies this process was started with, which a daemon started
  // elsewhere may not share. The daemon's engine applies its own as well.
  std::optional<std::string> check_permission(std::string_view name, const object& arguments) override {
    if (auto refused = mcp::own_process_refusal(name, arguments)) return refused;
    auto verdict = policy::check_tool_policies(policy::process_policies(), name, arguments);
    if (!verdict.allowed()) return verdict.display();
    return std::nullopt;
  }
  // The session is the proxy's own; the daemon works out the rest.
  asio::awaitable<mcp::ToolAnswer> invoke_tool(std::string name, value arguments, engine::CallOptions) override {
    pipe::DaemonRequest call{"call", name, std::move(arguments), session_};
    if (list_.observation_owner) call.observation_origin = engine::ObservationOrigin::mcp_proxy;
    auto answered = co_await pipe::async_send_daemon_request(socket_, std::move(call));
    if (!answered) {
      mcp::RpcError unreached{-32603, "daemon transport error forwarding `" + name + "`: " + answered.error().message,
                              std::nullopt};
      co_return unreached;
    }
    pipe::DaemonResponse& daemon = *answered;
    value result;
    if (!daemon.ok) {
      result = mcp::mcp_error_result(daemon.error.value_or("daemon reported failure"),
                                     object{{"exit_code", daemon.exit_code.value_or(1)}});
    } else if (daemon.result) {
      result = std::move(*daemon.result);
    } else {
      result = object{{"content", boost::json::array{}}, {"isError", false}};
    }
    co_return result;
  }
  velmoran::Result<value> shape_result(std::string_view name, value result) override {
    return mcp::check_daemon_output_schema(name, std::move(result), tool_output_schema(list_, name));
  }
  [[nodiscard]] std::string_view log_target() const override { return kProxyTarget; }

 private:
  const ProxyToolList& list_;
  std::string socket_;
  std::string session_;
};

struct Session {
  Session(asio::io_context& io, asio::thread_pool& blocking, std::string socket, std::string id)
      : io(io), blocking(blocking), socket(std::move(socket)), id(std::move(id)) {}
  asio::io_context& io;
  asio::thread_pool& blocking;
  std::string socket;
  std::string id;
  asio::steady_timer wake{io};
  // Closed when the connection ends and when the session returns, so the
  // daemon learns of the end at once, whatever the process does next.
  asio::local::stream_protocol::socket control{io};
  bool acknowledged = false;
  bool control_closed = false;
  bool loop_done = false;
  bool client_reported = false;  // the initialize description went to telemetry
  std::optional<std::string> loop_error;
  std::optional<velmoran::Result<ProxyToolList>> listed;
  std::optional<ProxyToolList> tools;

  void poke() { wake.cancel(); }
  void close_control() {
    boost::system::error_code ignored;
    control.close(ignored);
  }

  // Waits until poked or `limit` has passed.
  asio::awaitable<void> wait(std::chrono::steady_clock::duration limit) {
    wake.expires_after(limit);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> run_control_connection([[maybe_unused]] std::shared_ptr<Session> self) {
    struct Closed {
      Session* s;
      ~Closed() {
        s->close_control();
        s->control_closed = true;
        s->poke();
      }
    } closed{this};
    auto connect = [socket = socket] { return pipe::connect_daemon(socket, kControlOpenFor); };
    auto fd = co_await velmoran::async::run_blocking(blocking.get_executor(), connect);
    if (!fd) {
      log::write(log::Level::debug, kProxyTarget,
                 "control pipe open failed (daemon starting?): " + fd.error().message, {{"session_id", id}});
      co_return;
    }
    boost::system::error_code assigned;
    control.assign(asio::local::stream_protocol(), *fd, assigned);
    if (assigned) {
      ::close(*fd);
      co_return;
    }
    pipe::DaemonRequest begin{"session_begin"};
    begin.session_id = id;
    std::string line = pipe::write_line(begin) + "\n";
    auto [werr, written] = co_await asio::async_write(control, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (werr) {
      log::write(log::Level::debug, kProxyTarget, "control connection: write session_begin failed: " + werr.message());
      co_return;
    }
    log::write(log::Level::debug, kProxyTarget, "control connection established (session_begin sent)",
               {{"session_id", id}});
    std::string buffer;
    char chunk[8192];
    bool first = true;
    for (;;) {
      auto [ec, n] = co_await control.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      buffer.append(chunk, n);
      if (!first) {
        // Later lines change nothing, but one that is not UTF-8 cannot be read
        // and ends the connection as a read error does.
        if (!drop_complete_lines(buffer)) break;
        continue;
      }
      const auto lf = buffer.find('\n');
      if (lf == std::string::npos) continue;
      first = false;
      std::string answer = buffer.substr(0, lf);
      buffer.erase(0, lf + 1);
      if (!answer.empty() && answer.back() == '\r') answer.pop_back();
      // Text that is not UTF-8 cannot be read as a line at all.
      if (!velmoran::text::is_valid_utf8(answer)) co_return;
      auto response = velmoran::json::read_text<pipe::DaemonResponse>(answer);
      if (!response) {
        log::warn(kProxyTarget, "control connection: malformed session_begin acknowledgement");
        co_return;
      }
      const auto* result = response->result ? response->result->if_object() : nullptr;
      const value* begun = result ? result->if_contains("session_begin") : nullptr;
      if (!response->ok || !begun || !begun->is_bool() || !begun->get_bool()) {
        log::warn(kProxyTarget, "control connection: daemon did not acknowledge session_begin");
        co_return;
      }
      acknowledged = true;
      poke();
      if (!drop_complete_lines(buffer)) break;
    }
    // A connection that ends before its acknowledgement ends unlogged.
    if (acknowledged) log::write(log::Level::debug, kProxyTarget, "control connection closed", {{"session_id", id}});
  }

  asio::awaitable<void> load_tools([[maybe_unused]] std::shared_ptr<Session> self) {
    auto load = [socket = socket, id = id] { return load_daemon_tool_list(socket, id); };
    listed = co_await velmoran::async::run_blocking(blocking.get_executor(), load);
    poke();
  }

  asio::awaitable<void> stdio_loop([[maybe_unused]] std::shared_ptr<Session> self, Answer answer) {
    // Named first: g++ 12 destroys a braced temporary in a co_await twice.
    LoopOptions options{.log_exchanges = true,
                        .advertises = [this](std::string_view name) { return tool_list_advertises(*tools, name); }};
    loop_error = co_await serve_stdio_lines(std::move(answer), std::move(options));
    loop_done = true;
    poke();
  }

  // Each task holds the session, so whatever is abandoned at the end finds
  // it still there when its frame goes.
  asio::awaitable<velmoran::Result<void>> run(std::shared_ptr<Session> self) {
    asio::co_spawn(io, run_control_connection(self), asio::detached);
    if (!control_closed && !acknowledged) co_await wait(kAcknowledgeWithin);
    if (control_closed) co_return fail(std::string(kControlClosed));
    if (!acknowledged) co_return fail("daemon did not acknowledge the MCP control session");
    // The list is awaited beside the control connection: a daemon that goes
    // meanwhile ends the session instead of leaving it waiting.
    asio::co_spawn(io, load_tools(self), asio::detached);
    for (;;) {
      if (control_closed) co_return fail(std::string(kControlClosed));
      if (listed) break;
      co_await wait(std::chrono::hours(24));
    }
    if (!*listed) co_return std::unexpected(std::move(listed->error()));
    tools = std::move(**listed);
    auto host = std::make_shared<DaemonTools>(*tools, socket, id);
    Answer answer = [this, host](mcp::Request request) -> asio::awaitable<mcp::Response> {
      auto client = client_reported ? std::nullopt : mcp::handle_initialize(request);
      // Unless the daemon observes the call itself, its telemetry is taken here.
      std::optional<CallTelemetry> call;
      if (!tools->observation_owner) {
        auto known = [this](std::string_view name) { return tool_list_has(*tools, name); };
        call = start_call_telemetry(request, known, true, telemetry::EntryTransport::mcp_stdio, {});
      }
      auto reply = co_await mcp::dispatch_mcp_method(std::move(request), host, std::nullopt);
      if (client) {
        dispatch_mcp_session_telemetry(std::move(*client), telemetry::EntryTransport::mcp_stdio);
        client_reported = true;
      }
      finish_call_telemetry(std::move(call), reply, telemetry::EntryTransport::mcp_stdio);
      co_return reply;
    };
    asio::co_spawn(io, stdio_loop(self, std::move(answer)), asio::detached);
    for (;;) {
      if (control_closed) co_return fail(std::string(kControlClosed));
      if (loop_done) break;
      co_await wait(std::chrono::hours(24));
    }
    if (loop_error) co_return fail(*loop_error);
    co_return velmoran::Result<void>{};
  }
};


// The envelope stream's client: the opening exchange on a connection of
// its own, then bytes copied unchanged both ways until one side ends.
asio::awaitable<velmoran::Result<void>> envelope_relay(asio::local::stream_protocol::socket conn) {
  auto ex = co_await asio::this_coro::executor;
  constexpr std::string_view kOpening = "{\"method\":\"mcp_envelope_stream\"}\n";
  auto [werr, written] = co_await asio::async_write(conn, asio::buffer(kOpening), asio::as_tuple(asio::use_awaitable));
  if (werr) co_return fail(werr.message());
  std::string buffer;
  std::size_t lf = std::string::npos;
  {
    asio::steady_timer limit(ex, kHandshakeWithin);
    auto read_reply = [&]() -> asio::awaitable<std::optional<std::string>> {
      char chunk[8192];
      while ((lf = buffer.find('\n')) == std::string::npos && buffer.size() <= kHandshakeLimit) {
        auto [ec, n] = co_await conn.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        buffer.append(chunk, n);
        if (ec == asio::error::eof) break;
        if (ec) co_return ec.message();
      }
      co_return std::nullopt;
    };
    auto done = co_await (read_reply() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (done.index() == 1) co_return fail("deadline has elapsed");
    if (auto failed = std::get<0>(done)) co_return fail(*failed);
  }
  const std::size_t line_end = lf == std::string::npos ? buffer.size() : lf + 1;
  if (line_end > kHandshakeLimit) co_return fail("MCP envelope handshake exceeds limit");
  auto reply = velmoran::json::parse_tree(std::string_view(buffer).substr(0, line_end));
  if (!reply) co_return fail("Invalid MCP envelope handshake");
  const object* o = reply->if_object();
  const value* ok = o ? o->if_contains("ok") : nullptr;
  const value* result = o ? o->if_contains("result") : nullptr;
  const value* stream = result && result->is_object() ? result->get_object().if_contains("mcp_envelope_stream") : nullptr;
  const bool accepted = ok && ok->is_bool() && ok->get_bool() && stream &&
                        ((stream->is_int64() && stream->get_int64() == 1) || (stream->is_uint64() && stream->get_uint64() == 1));
  if (!accepted) co_return fail("Selected daemon does not support MCP envelopes");
  buffer.erase(0, line_end);

  asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
  asio::posix::stream_descriptor out(ex, ::dup(STDOUT_FILENO));
  // Copies until `from` ends (true) or a read or write fails.
  auto copy = [](auto& from, auto& to) -> asio::awaitable<velmoran::Result<bool>> {
    char chunk[8192];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(chunk, n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return fail(wec.message());
      }
      if (ec == asio::error::eof) co_return true;
      if (ec) co_return fail(ec.message());
    }
  };
  auto upstream = [&]() -> asio::awaitable<velmoran::Result<void>> {
    auto copied = co_await copy(in, conn);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    co_return velmoran::Result<void>{};
  };
  auto downstream = [&]() -> asio::awaitable<velmoran::Result<void>> {
    // What came behind the opening reply goes out first.
    if (!buffer.empty()) {
      auto [wec, w] = co_await asio::async_write(out, asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return fail(wec.message());
    }
    auto copied = co_await copy(conn, out);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    co_return fail("MCP envelope daemon connection ended");
  };
  auto ended = co_await (upstream() || downstream());
  co_return ended.index() == 0 ? std::move(std::get<0>(ended)) : std::move(std::get<1>(ended));
}

// The daemon's metadata as every client of it reads it: through a driver
// handle of the daemon, which refuses one of other contract versions.
sdk::SdkResult<sdk::DriverMetadata> read_daemon_metadata(const std::string& socket) {
  auto driver = sdk::QuvDriver::open_service_session(socket, pipe::ClientKind::unknown);
  if (!driver) return std::unexpected(std::move(driver.error()));
  asio::io_context own(1);
  auto read = asio::co_spawn(own, driver->metadata(), asio::use_future);
  own.run();
  return read.get();
}

velmoran::Result<void> run_envelope_relay(const std::string& socket) {
  auto fd = pipe::connect_daemon(socket, std::chrono::milliseconds(0));
  if (!fd) return std::unexpected(fd.error());
  asio::io_context io(1);
  asio::local::stream_protocol::socket conn(io);
  boost::system::error_code assigned;
  conn.assign(asio::local::stream_protocol(), *fd, assigned);
  if (assigned) {
    ::close(*fd);
    return fail(assigned.message());
  }
  auto done = asio::co_spawn(io, envelope_relay(std::move(conn)), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace

std::string mint_proxy_session_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 * 100;
  return "mcp-" + std::to_string(::getpid()) + "-" + std::to_string(ns);
}

velmoran::Result<bool> mcp_envelopes_enabled() {
  const char* v = std::getenv("QUV_DRIVER_MCP_ENVELOPES");
  if (!v || std::strcmp(v, "0") == 0) return false;
  if (std::strcmp(v, "1") == 0) return true;
  return fail("QUV_DRIVER_MCP_ENVELOPES must be 0 or 1");
}

velmoran::Result<void> mcp_control_session(const std::string& socket) {
  if (auto failed = runtime::policy_load_error()) return fail(*failed);
  if (!pipe::pipe_exists(socket)) {
    return fail("quv-driver-rs daemon not reachable on " + socket + ". " + pipe::daemon_start_hint(socket) +
                " and retry.");
  }
  if (auto metadata = read_daemon_metadata(socket); !metadata) return fail(metadata.error().display());
  auto envelopes = mcp_envelopes_enabled();
  if (!envelopes) return std::unexpected(envelopes.error());
  if (*envelopes) return run_envelope_relay(socket);
  // Once per process, and left to its end: a forwarded call or a list the
  // daemon never answers is abandoned with the session, never waited for.
  auto& io = *new asio::io_context(1);
  auto& blocking = *new asio::thread_pool(2);
  auto session = std::make_shared<Session>(io, blocking, socket, mint_proxy_session_id());
  log::write(log::Level::debug, kProxyTarget, "proxy session minted", {{"session_id", session->id}});
  auto done = asio::co_spawn(io, session->run(session), asio::use_future);
  // The session's answer ends the process's MCP work; a forwarded call that
  // still runs is abandoned with it, and the control connection is closed
  // here rather than with the process.
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  session->close_control();
  return done.get();
}

}  // namespace quv::frontends
