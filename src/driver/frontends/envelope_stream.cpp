#include "driver/frontends/envelope_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <list>
#include <random>
#include <unordered_set>
#include <vector>

#include "base/async.hpp"
#include "base/ids.hpp"
#include "base/json_record.hpp"
#include "base/json_tree.hpp"
#include "base/time.hpp"
#include "driver/frontends/call_telemetry.hpp"
#include "driver/frontends/envelope_host.hpp"
#include "driver/frontends/jsonrpc.hpp"
#include "driver/frontends/proxy.hpp"
#include "driver/mcp/client_info.hpp"
#include "driver/mcp/meta.hpp"
#include "driver/pipe/records.hpp"

namespace quv::frontends {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::json::object;
using boost::json::value;
using boost::system::error_code;
using velmoran::fail;

namespace {

constexpr std::string_view kExchange = "quv/driver/v1/exchange";
constexpr auto kReplyWithin = std::chrono::seconds(10);
constexpr auto kSweepEvery = std::chrono::seconds(30);
constexpr std::size_t kReadChunk = 64 * 1024;

template <class Stream>
class StreamIo final : public EnvelopeIo {
 public:
  StreamIo(Stream in, Stream out) : in_(std::move(in)), out_(std::move(out)) {}
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer into) override {
    auto [ec, n] = co_await in_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> write_all(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(out_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void close() override {
    error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
  }

 private:
  Stream in_;
  Stream out_;
};

// One socket for both directions.
class SocketIo final : public EnvelopeIo {
 public:
  explicit SocketIo(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer into) override {
    auto [ec, n] = co_await socket_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> write_all(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void close() override {
    error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::local::stream_protocol::socket socket_;
};

// A lock served in arrival order on one thread; a waiter may give up at a
// deadline or when its task is cancelled.
class FifoLock {
 public:
  explicit FifoLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  asio::awaitable<bool> lock(std::chrono::steady_clock::time_point deadline) {
    if (!held_ && queue_.empty()) {
      held_ = true;
      co_return true;
    }
    auto waiter = std::make_shared<Waiter>(ex_);
    waiter->timer.expires_at(deadline);
    queue_.push_back(waiter);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waiter->granted) co_return true;
    std::erase(queue_, waiter);
    co_return false;
  }

  void unlock() {
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    auto next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

struct Unlock {
  FifoLock& lock;
  ~Unlock() { lock.unlock(); }
};

// What the reader hands the loop: a line, or how the input ended.
struct ReadEvent {
  enum class Kind { line, end, too_long, failed } kind = Kind::line;
  std::string text;
};

struct TaskOutcome {
  std::list<asio::cancellation_signal>::iterator signal;
  std::exception_ptr died;
  velmoran::Result<std::string> ended;
};

struct Stream : std::enable_shared_from_this<Stream> {
  Stream(asio::any_io_executor ex, EnvelopeStreamState state)
      : ex(ex), s(std::move(state)), wake(ex), reader_go(ex), tick(ex), writer(ex), dispatch(ex),
        transport(mint_envelope_transport_id()) {}

  asio::any_io_executor ex;
  EnvelopeStreamState s;
  velmoran::async::Notify wake;
  velmoran::async::Notify reader_go;
  asio::steady_timer tick;
  FifoLock writer;
  FifoLock dispatch;
  std::string transport;

  std::optional<ReadEvent> line;
  bool tick_due = false;
  std::deque<TaskOutcome> finished;
  std::list<asio::cancellation_signal> running;
  std::unordered_set<std::string> active;
  bool metadata_exempt = false;
  bool client_reported = false;
  bool stopped = false;
  std::unique_ptr<StreamRegistryGuard> guard;

  // One line up to and including its line feed, kept whole only while it
  // fits the limit; what follows it stays for the next line.
  asio::awaitable<ReadEvent> read_line() {
    std::size_t searched = 0;
    for (;;) {
      const auto lf = s.pending.find('\n', searched);
      if (lf != std::string::npos) {
        if (lf + 1 > kEnvelopeLineLimit) co_return ReadEvent{ReadEvent::Kind::too_long, {}};
        std::string text = s.pending.substr(0, lf + 1);
        s.pending.erase(0, lf + 1);
        co_return ReadEvent{ReadEvent::Kind::line, std::move(text)};
      }
      if (s.pending.size() > kEnvelopeLineLimit) co_return ReadEvent{ReadEvent::Kind::too_long, {}};
      searched = s.pending.size();
      const std::size_t room = std::min(kReadChunk, kEnvelopeLineLimit + 1 - s.pending.size());
      s.pending.resize(searched + room);
      auto [ec, n] = co_await s.io->read_some(asio::buffer(s.pending.data() + searched, room));
      s.pending.resize(searched + n);
      if (n > 0) continue;
      if (ec && ec != asio::error::eof) co_return ReadEvent{ReadEvent::Kind::failed, ec.message()};
      if (!s.pending.empty()) co_return ReadEvent{ReadEvent::Kind::line, std::exchange(s.pending, {})};
      co_return ReadEvent{ReadEvent::Kind::end, {}};
    }
  }

  asio::awaitable<void> reader([[maybe_unused]] std::shared_ptr<Stream> self) {
    while (!stopped) {
      auto event = co_await read_line();
      if (stopped) break;
      const bool last = event.kind != ReadEvent::Kind::line;
      line = std::move(event);
      wake.notify();
      if (last) break;
      co_await reader_go.wait();
    }
  }

  asio::awaitable<void> ticker([[maybe_unused]] std::shared_ptr<Stream> self) {
    while (!stopped) {
      tick_due = true;
      wake.notify();
      tick.expires_after(kSweepEvery);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<velmoran::Result<void>> write_reply(const mcp::Response& response) {
    std::string text = response_text(response);
    text += '\n';
    const auto deadline = std::chrono::steady_clock::now() + kReplyWithin;
    if (!co_await writer.lock(deadline)) co_return fail("deadline has elapsed");
    Unlock held{writer};
    asio::steady_timer limit(ex, deadline);
    auto done = co_await (s.io->write_all(text) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (done.index() == 1) co_return fail("deadline has elapsed");
    if (auto ec = std::get<0>(done)) co_return fail(ec.message());
    co_return velmoran::Result<void>{};
  }

  asio::awaitable<velmoran::Result<std::string>> run_request([[maybe_unused]] std::shared_ptr<Stream> self, mcp::Request request,
                                                             std::string key) {
    mcp::Response reply;
    if (request.method == kExchange) {
      reply = co_await run_envelope_operation(std::move(request), s.host);
    } else {
      if (!co_await dispatch.lock(std::chrono::steady_clock::time_point::max())) co_return fail("stopped");
      Unlock held{dispatch};
      if (stopped) co_return fail("stopped");
      auto tools = s.tools;
      auto call = start_call_telemetry(
          request, [&](std::string_view name) { return tools->has_tool(name); }, false,
          telemetry::EntryTransport::mcp_stdio,
          [&](const value& arguments) { return adapter_session_view(*s.daemon, arguments); });
      reply = co_await mcp::dispatch_mcp_method(std::move(request), tools, transport);
      finish_call_telemetry(std::move(call), reply, telemetry::EntryTransport::mcp_stdio);
    }
    // A task stopped at the end of input writes nothing.
    if (stopped) co_return fail("stopped");
    auto written = co_await write_reply(reply);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return key;
  }

  void spawn(mcp::Request request, std::string key) {
    active.insert(key);
    auto signal = running.emplace(running.end());
    auto self = shared_from_this();
    asio::co_spawn(ex, run_request(self, std::move(request), std::move(key)),
                   asio::bind_cancellation_slot(signal->slot(), [self, signal](std::exception_ptr died,
                                                                               velmoran::Result<std::string> ended) {
                     self->finished.push_back({signal, died, std::move(ended)});
                     self->wake.notify();
                   }));
  }

  asio::awaitable<mcp::Response> initialize(const mcp::Request& request, bool versioned) {
    value result = mcp::server_instructions();
    auto& capabilities = result.as_object()["capabilities"];
    if (!capabilities.is_object()) capabilities = object{};
    auto& experimental = capabilities.as_object()["experimental"];
    if (!experimental.is_object()) experimental = object{};
    experimental.as_object()["ai.quv.driver.envelopes"] = object{{"version", 1}};
    if (!client_reported) {
      if (auto client = mcp::handle_initialize(request)) {
        dispatch_mcp_session_telemetry(std::move(*client), telemetry::EntryTransport::mcp_stdio);
        client_reported = true;
      }
    }
    co_return mcp::server_info_meta(versioned, "initialize", mcp::result_response(mcp::id_of(request), std::move(result)));
  }

  // One line's answer; an error ends the stream.
  asio::awaitable<velmoran::Result<void>> take_line(std::string text) {
    auto parsed = velmoran::json::parse_tree(text);
    if (!parsed) {
      auto reply = mcp::error_response(nullptr, -32700, "Parse error");
      co_return co_await write_reply(reply);
    }
    const object* o = parsed->if_object();
    const value* id = o ? o->if_contains("id") : nullptr;
    const bool id_ok = !id || id->is_string() || id->is_int64() || id->is_uint64();
    auto request = request_from_value(*parsed);
    if (!id_ok || !request || request->jsonrpc != "2.0") {
      auto reply = mcp::error_response(nullptr, -32600, "invalid_request");
      co_return co_await write_reply(reply);
    }
    if (!request->id) co_return velmoran::Result<void>{};
    std::string key = boost::json::serialize(*request->id);
    if (active.contains(key)) co_return fail("duplicate active MCP request ID");
    auto gate = mcp::check_mcp_metadata(*request, metadata_exempt);
    if (!gate) co_return co_await write_reply(gate.error());
    if (request->method.starts_with(kEnvelopeRoutePrefix) && request->method != kExchange) {
      auto reply = co_await run_envelope_operation(std::move(*request), s.host);
      co_return co_await write_reply(reply);
    }
    if (request->method == "initialize") {
      auto reply = co_await initialize(*request, *gate);
      co_return co_await write_reply(reply);
    }
    if (running.size() >= kEnvelopeTaskLimit) {
      auto reply = in_flight_limit_error(*request->id);
      co_return co_await write_reply(reply);
    }
    spawn(std::move(*request), std::move(key));
    co_return velmoran::Result<void>{};
  }

  void cancel_tasks() {
    for (auto& signal : running) signal.emit(asio::cancellation_type::terminal);
  }

  void end_reading() {
    stopped = true;
    guard.reset();
    tick.cancel();
    reader_go.notify();
  }

  asio::awaitable<velmoran::Result<void>> fail_stream(velmoran::Error error) {
    end_reading();
    cancel_tasks();
    s.io->close();
    co_return std::unexpected(std::move(error));
  }

  asio::awaitable<velmoran::Result<void>> run(std::shared_ptr<Stream> self) {
    guard = std::make_unique<StreamRegistryGuard>(transport, s.host, s.daemon);
    asio::co_spawn(ex, reader(self), asio::detached);
    asio::co_spawn(ex, ticker(self), asio::detached);
    std::minstd_rand pick(std::random_device{}());
    for (;;) {
      bool handled = false;
      const unsigned first = pick() % 3;
      for (unsigned i = 0; i < 3 && !handled; ++i) {
        switch ((first + i) % 3) {
          case 0:
            if (!line) break;
            handled = true;
            {
              ReadEvent event = std::move(*line);
              line.reset();
              if (event.kind == ReadEvent::Kind::end) co_return co_await end_of_input();
              if (event.kind == ReadEvent::Kind::too_long) {
                co_return co_await fail_stream(velmoran::Error{"MCP envelope request exceeds size limit"});
              }
              if (event.kind == ReadEvent::Kind::failed) co_return co_await fail_stream(velmoran::Error{event.text});
              auto taken = co_await take_line(std::move(event.text));
              if (!taken) co_return co_await fail_stream(std::move(taken.error()));
              reader_go.notify();
            }
            break;
          case 1:
            if (finished.empty()) break;
            handled = true;
            {
              TaskOutcome outcome = std::move(finished.front());
              finished.pop_front();
              running.erase(outcome.signal);
              if (outcome.died) co_return co_await fail_stream(velmoran::Error{"a request task died"});
              if (!outcome.ended) co_return co_await fail_stream(std::move(outcome.ended.error()));
              active.erase(*outcome.ended);
            }
            break;
          default:
            if (!tick_due) break;
            handled = true;
            tick_due = false;
            sdk::prune_idle_connections(*s.host);
            break;
        }
      }
      if (!handled) co_await wake.wait();
    }
  }

  asio::awaitable<velmoran::Result<void>> end_of_input() {
    end_reading();
    cancel_tasks();
    while (!running.empty()) {
      while (finished.empty()) co_await wake.wait();
      running.erase(finished.front().signal);
      finished.pop_front();
    }
    s.io->close();
    co_return velmoran::Result<void>{};
  }
};

bool hex_run(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool hyphenated(std::string_view t) {
  return t.size() == 36 && hex_run(t, 0, 8) && t[8] == '-' && hex_run(t, 9, 4) && t[13] == '-' && hex_run(t, 14, 4) &&
         t[18] == '-' && hex_run(t, 19, 4) && t[23] == '-' && hex_run(t, 24, 12);
}

mcp::Response operation_error(const mcp::Request& request, std::string_view word) {
  return mcp::error_response(mcp::id_of(request), -32602, std::string(word));
}

// The params of exchange, cancel and close: the connection they name.
struct Binding {
  std::string connection_id;
  std::string generation;
  std::optional<value> envelope;
  std::optional<std::string> request_id;

  static constexpr std::string_view json_name = "Binding";
  static constexpr auto json_fields = std::tuple{velmoran::json::required("connection_id", &Binding::connection_id),
                                                 velmoran::json::required("generation", &Binding::generation),
                                                 velmoran::json::optional("envelope", &Binding::envelope),
                                                 velmoran::json::optional("request_id", &Binding::request_id)};
};

}  // namespace

bool is_uuid_text(std::string_view t) {
  if (t.size() == 32) return hex_run(t, 0, 32);
  if (t.size() == 38) return t.front() == '{' && t.back() == '}' && hyphenated(t.substr(1, 36));
  if (t.size() == 45) return t.starts_with("urn:uuid:") && hyphenated(t.substr(9));
  return hyphenated(t);
}

std::string mint_envelope_transport_id() { return "mcp-typed-" + velmoran::ids::uuid_v4(); }

asio::awaitable<mcp::Response> run_envelope_operation(mcp::Request request,
                                                      std::shared_ptr<sdk::EnvelopeConnectionRegistry> host) {
  const std::string_view operation = std::string_view(request.method).substr(kEnvelopeRoutePrefix.size());
  if (!request.params || request.params->is_null()) co_return operation_error(request, "parameters_required");
  const object* params = request.params->if_object();
  sdk::EnvelopeHttpRequest route;
  if (operation == "open") {
    if (!params || !params->empty()) co_return operation_error(request, "invalid_open_parameters");
    route = {"POST", "/v1/connections", "{}", std::nullopt};
  } else {
    if (!params) co_return operation_error(request, "invalid_binding");
    std::vector<std::string_view> allowed;
    if (operation == "exchange") {
      allowed = {"connection_id", "generation", "envelope"};
    } else if (operation == "cancel") {
      allowed = {"connection_id", "generation", "request_id"};
    } else if (operation == "close") {
      allowed = {"connection_id", "generation"};
    } else {
      co_return operation_error(request, "unknown_operation");
    }
    for (const auto& item : *params) {
      if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) {
        co_return operation_error(request, "invalid_operation_parameters");
      }
    }
    auto binding = velmoran::json::read_tree<Binding>(*request.params);
    if (!binding || !is_uuid_text(binding->connection_id) || !is_uuid_text(binding->generation)) {
      co_return operation_error(request, "invalid_binding");
    }
    const std::string base = "/v1/connections/" + binding->connection_id;
    if (operation == "exchange") {
      if (!binding->envelope) co_return operation_error(request, "envelope_required");
      route = {"POST", base + "/exchange", boost::json::serialize(*binding->envelope), std::move(binding->generation)};
    } else if (operation == "cancel") {
      if (!binding->request_id) co_return operation_error(request, "request_id_required");
      route = {"POST", base + "/cancel", boost::json::serialize(object{{"request_id", *binding->request_id}}),
               std::move(binding->generation)};
    } else {
      route = {"DELETE", base, "{}", std::move(binding->generation)};
    }
  }
  auto answered = co_await sdk::handle_remote_request(std::move(host), std::move(route));
  if (!answered) {
    co_return mcp::error_response(mcp::id_of(request), -32000 - static_cast<std::int64_t>(answered.error().status),
                                  std::string(answered.error().code));
  }
  co_return mcp::result_response(mcp::id_of(request), std::move(*answered));
}

std::unique_ptr<EnvelopeIo> stdio_envelope_io(asio::any_io_executor executor) {
  using Descriptor = asio::posix::stream_descriptor;
  return std::make_unique<StreamIo<Descriptor>>(Descriptor(executor, ::dup(STDIN_FILENO)),
                                                Descriptor(executor, ::dup(STDOUT_FILENO)));
}

asio::awaitable<velmoran::Result<void>> run_envelope_loop(EnvelopeStreamState state) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<Stream>(ex, std::move(state));
  co_return co_await stream->run(stream);
}

asio::awaitable<velmoran::Result<void>> serve_envelope_stream(asio::local::stream_protocol::socket socket,
                                                              std::string pending,
                                                              std::shared_ptr<sdk::SdkAdapter> daemon) {
  auto ex = co_await asio::this_coro::executor;
  auto host = envelope_permission_mode(*daemon, {velmoran::time::steady_clock(ex)});
  auto enabled = mcp_envelopes_enabled();
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  const bool serving = *enabled && host;
  auto opening = serving ? pipe::DaemonResponse::success(object{{"mcp_envelope_stream", 1}})
                         : pipe::DaemonResponse::failure("MCP envelope stream unavailable", pipe::kExitNoAuthority);
  std::string line = pipe::write_line(opening) + "\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  if (!*enabled) co_return fail("MCP envelope stream is disabled");
  if (!host) co_return std::unexpected(std::move(host.error()));
  EnvelopeStreamState state{std::make_unique<SocketIo>(std::move(socket)), std::move(pending), std::move(*host), daemon,
                            daemon};
  co_return co_await run_envelope_loop(std::move(state));
}

}  // namespace quv::frontends
