#include "driver/daemon/private_worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <chrono>
#include <future>
#include <map>

#include "base/ids.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/cursor/overlay/registry.hpp"
#include "driver/daemon/worker_options.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "driver/runtime/sessions.hpp"
#include "driver/sdk/driver.hpp"
#include "driver/sdk/host_options.hpp"
#include "driver/sdk/receiver.hpp"
#include "driver/sdk/trusted_service.hpp"
#include "driver/sdk/worker_client.hpp"

namespace quv::daemon {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using velmoran::fail;

namespace {

constexpr std::uint32_t kChannelVersion = 1;

using sdk::ChannelRequest;
using sdk::ChannelResponse;
using sdk::CompletionState;

// One request line, by the record rules.
velmoran::Result<ChannelRequest> read_channel_request(std::string line) {
  return velmoran::json::read_text<ChannelRequest>(std::move(line));
}

// The "initialize" request's arguments, by the same rules.
velmoran::Result<WorkerInitialization> read_worker_initialization(const value& arguments) {
  return velmoran::json::read_text<WorkerInitialization>(boost::json::serialize(arguments));
}

ChannelResponse channel_success(std::uint64_t id, const std::string& generation, value result) {
  return {kChannelVersion, id, generation, true, CompletionState::Completed, std::move(result), {}, {}};
}
// Nothing ran.
ChannelResponse channel_refusal(std::uint64_t id, const std::string& generation, std::string_view code,
                                std::string message) {
  return {kChannelVersion, id, generation, false, CompletionState::NotStarted, std::nullopt, std::move(message),
          std::string(code)};
}
// The operation ran and failed.
ChannelResponse channel_failure(std::uint64_t id, const std::string& generation, std::string message) {
  return {kChannelVersion, id, generation, false, CompletionState::Completed, std::nullopt, std::move(message),
          "worker_request_failed"};
}

// Handle to session, for the life of the channel; a handle is live while it is here.
using BoundSessions = std::map<std::string, sdk::DriverSession, std::less<>>;

// Answers one checked request by its operation word. The worker's driver is
// always the direct one over `runtime`, whose own sessions "sessions_list" shows.
asio::awaitable<ChannelResponse> run_private_worker_operation(const sdk::QuvDriver& driver,
                                                              runtime::DirectRuntime& runtime,
                                                              BoundSessions& bound_sessions, ChannelRequest request) {
  const auto id = request.request_id;
  const std::string& generation = request.generation;
  const std::string& op = request.operation;
  auto failure = [&](std::string message) { return channel_failure(id, generation, std::move(message)); };
  auto success = [&](value result) { return channel_success(id, generation, std::move(result)); };
  if (op == "metadata") {
    auto read = co_await driver.metadata();
    if (!read) co_return failure(read.error().display());
    co_return success(sdk::metadata_object(*read));
  }
  if (op == "list") {
    auto listed = co_await driver.list_driver_tools();
    if (!listed) co_return failure(listed.error().display());
    auto parsed = velmoran::json::parse_tree(*listed);
    if (!parsed) co_return failure(parsed.error().message);
    co_return success(std::move(*parsed));
  }
  if (op == "call") {
    std::string name = request.name.value_or("");
    value arguments = request.arguments.value_or(object{});
    sdk::SdkResult<value> called = value(nullptr);
    if (request.session_handle) {
      auto it = bound_sessions.find(*request.session_handle);
      if (it == bound_sessions.end()) {
        co_return channel_refusal(id, generation, "session_not_bound",
                                  "private worker session handle is not live on this channel");
      }
      called = co_await it->second.call_result(std::move(name), velmoran::json::write_sorted(arguments));
    } else {
      called = co_await driver.call_result(std::move(name), std::move(arguments));
    }
    if (!called) co_return failure(called.error().display());
    co_return success(std::move(*called));
  }
  if (op == "bind_session") {
    if (!request.arguments) co_return failure("bind_session omitted options");
    auto options = velmoran::json::read_text<sdk::TrustedSessionOptions>(boost::json::serialize(*request.arguments));
    if (!options) co_return failure(options.error().message);
    auto session = driver.bind_trusted_session(*options);
    if (!session) co_return failure(session.error().display());
    std::string handle = velmoran::ids::uuid_v4();
    bound_sessions.insert_or_assign(handle, std::move(*session));
    co_return success(object{{"session_handle", handle}});
  }
  if (op == "close_session") {
    if (!request.session_handle) {
      co_return channel_refusal(id, generation, "invalid_request", "close_session omitted session_handle");
    }
    if (auto node = bound_sessions.extract(*request.session_handle)) node.mapped().end();
    co_return success(object{{"closed", true}});
  }
  if (op == "sessions_list") {
    co_return success(runtime::list_runtime_sessions(runtime.sessions(), runtime.engine()->prefix()));
  }
  if (op == "shutdown") {
    bound_sessions.clear();
    auto closed = co_await driver.shutdown();
    if (!closed) co_return failure(closed.error().display());
    co_return success(object{{"shutdown", true}});
  }
  co_return failure("unknown private worker operation: " + op);
}

// The worker's state: its channel, its runtime and the sessions bound on it.
struct Worker {
  std::string generation;
  sdk::LineReader input{velmoran::proc::Fd(::dup(STDIN_FILENO))};
  int output = STDOUT_FILENO;
  asio::io_context io{1};
  std::shared_ptr<runtime::DirectRuntime> runtime;
  std::optional<sdk::QuvDriver> driver;
  BoundSessions bound;

  ChannelResponse refusal_reply(std::uint64_t id, std::string_view code, std::string message) const {
    return channel_refusal(id, generation, code, std::move(message));
  }
  // A line that is no request has no id to answer with.
  ChannelResponse invalid_request_reply(const velmoran::Error& error) const {
    return refusal_reply(0, "invalid_request", "parse private worker request: " + error.message);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    // Work finished on the runtime's threads comes back here: run until it did.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return done.get();
  }

  // Compact, one line, flushed: the descriptor is unbuffered.
  velmoran::Result<void> write_channel_response(const ChannelResponse& response) {
    return sdk::write_all(output, velmoran::json::write(response) + "\n");
  }

  // A line without its end (and one carriage return before it); none at the end of input.
  velmoran::Result<std::optional<std::string>> read_line() {
    auto line = input.read_line();
    if (!line) return std::unexpected(std::move(line.error()));
    if (line->empty()) return std::nullopt;
    std::string text = std::move(*line);
    if (text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!velmoran::text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
  }

  // The first line: the host's identity and the runtime's configuration.
  // False when the worker ends after it.
  velmoran::Result<bool> initialize() {
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    if (!*line) return false;
    auto request = read_channel_request(std::move(**line));
    if (!request) return std::unexpected(request.error());
    if (request->protocol_version != kChannelVersion || request->request_id != 0 || request->generation != generation ||
        request->operation != "initialize") {
      auto written = write_channel_response(refusal_reply(request->request_id, "invalid_initialization",
                                                          "private worker initialization identity mismatch"));
      if (!written) return std::unexpected(written.error());
      return false;
    }
    if (!request->arguments) return fail("private worker initialization omitted options");
    auto init = read_worker_initialization(*request->arguments);
    if (!init) return std::unexpected(init.error());
    if (velmoran::text::trim(init->host_bundle_id).empty()) {
      auto written = write_channel_response(refusal_reply(0, "invalid_initialization", "private worker host identity is empty"));
      if (!written) return std::unexpected(written.error());
      return false;
    }
    auto created = create_runtime(*init);
    if (!created) {
      auto written = write_channel_response(refusal_reply(0, "runtime_initialization_failed", created.error().message));
      if (!written) return std::unexpected(written.error());
      return false;
    }
    auto metadata = run(driver->metadata());
    if (!metadata) return fail(metadata.error().display());
    object ready;
    ready["host_bundle_id"] = init->host_bundle_id;
    ready["metadata"] = sdk::metadata_object(*metadata);
    ready["pid"] = static_cast<std::uint64_t>(::getpid());
    ready["ready"] = true;
    auto written = write_channel_response(channel_success(0, generation, std::move(ready)));
    if (!written) return std::unexpected(written.error());
    return true;
  }

  velmoran::Result<void> create_runtime(const WorkerInitialization& init) {
    runtime::DirectRuntimeOptions options;
    options.embedded = true;
    options.private_worker = true;
    options.host_bundle_id = init.host_bundle_id;
    // The launch line's words after the generation are not options: the
    // cursor starts from its defaults.
    options.overlay = cursor::overlay::apply_startup_cursor_options({});
    auto made = sdk::configure_host_options(driver_options(init.configured_driver), std::move(options));
    if (!made) return std::unexpected(made.error());
    runtime = std::move(*made);
    auto over = sdk::QuvDriver::over_runtime(runtime->engine());
    if (!over) return fail(over.error().display());
    driver = std::move(*over);
    return {};
  }

  velmoran::Result<void> shut_down() {
    bound.clear();
    auto closed = run(driver->shutdown());
    if (!closed) return fail(closed.error().display());
    return {};
  }

  velmoran::Result<void> serve() {
    for (;;) {
      auto line = read_line();
      if (!line || !*line) return shut_down();
      auto request = read_channel_request(std::move(**line));
      ChannelResponse reply;
      if (!request) {
        reply = invalid_request_reply(request.error());
      } else if (request->protocol_version != kChannelVersion || request->generation != generation) {
        reply = refusal_reply(request->request_id, "generation_mismatch",
                              "private worker request belongs to another runtime generation");
      } else {
        reply = run(run_private_worker_operation(*driver, *runtime, bound, std::move(*request)));
      }
      const object* result = reply.result ? reply.result->if_object() : nullptr;
      const value* stop = result ? result->if_contains("shutdown") : nullptr;
      if (auto written = write_channel_response(reply); !written) return written;
      if (stop && stop->is_bool() && stop->get_bool()) return shut_down();
    }
  }
};

}  // namespace

bool valid_worker_generation(std::string_view g) {
  if (g.empty() || g.size() > 128) return false;
  for (char c : g) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

velmoran::Result<void> run_private_worker(const std::string& generation) {
  Worker worker;
  worker.generation = generation;
  auto initialized = worker.initialize();
  if (!initialized) return std::unexpected(initialized.error());
  if (!*initialized) return {};
  return worker.serve();
}

}  // namespace quv::daemon
