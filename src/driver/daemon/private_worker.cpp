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

// The worker's state: its channel, its runtime and the sessions bound on it.
struct Worker {
  std::string generation;
  sdk::LineReader input{velmoran::proc::Fd(::dup(STDIN_FILENO))};
  int output = STDOUT_FILENO;
  asio::io_context io{1};
  std::shared_ptr<runtime::DirectRuntime> runtime;
  std::optional<sdk::QuvDriver> driver;
  std::map<std::string, sdk::DriverSession, std::less<>> bound;

  ChannelResponse success(std::uint64_t id, value result) const {
    return {kChannelVersion, id, generation, true, CompletionState::Completed, std::move(result), {}, {}};
  }
  // Nothing ran.
  ChannelResponse refusal_reply(std::uint64_t id, std::string_view code, std::string message) const {
    return {kChannelVersion, id, generation, false, CompletionState::NotStarted, std::nullopt, std::move(message),
            std::string(code)};
  }
  // A line that is no request has no id to answer with.
  ChannelResponse invalid_request_reply(const velmoran::Error& error) const {
    return refusal_reply(0, "invalid_request", "parse private worker request: " + error.message);
  }
  // The operation ran and failed.
  ChannelResponse failure(std::uint64_t id, std::string message) const {
    return {kChannelVersion, id, generation, false, CompletionState::Completed, std::nullopt, std::move(message),
            "worker_request_failed"};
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

  velmoran::Result<value> json_of(const std::string& text, std::string_view what) {
    auto parsed = velmoran::json::parse_tree(text);
    if (!parsed) return fail(std::string(what) + ": " + parsed.error().message);
    return std::move(*parsed);
  }

  ChannelResponse operate(ChannelRequest request) {
    const auto id = request.request_id;
    const std::string& op = request.operation;
    if (op == "metadata") {
      auto read = run(driver->metadata());
      if (!read) return failure(id, read.error().display());
      return success(id, sdk::metadata_object(*read));
    }
    if (op == "list") {
      auto listed = run(driver->list_driver_tools());
      if (!listed) return failure(id, listed.error().display());
      auto parsed = velmoran::json::parse_tree(*listed);
      if (!parsed) return failure(id, parsed.error().message);
      return success(id, std::move(*parsed));
    }
    if (op == "call") {
      std::string name = request.name.value_or("");
      value arguments = request.arguments.value_or(object{});
      if (request.session_handle) {
        auto it = bound.find(*request.session_handle);
        if (it == bound.end()) {
          return refusal_reply(id, "session_not_bound", "private worker session handle is not live on this channel");
        }
        auto called = run(it->second.call_result(std::move(name), velmoran::json::write_sorted(arguments)));
        if (!called) return failure(id, called.error().display());
        return success(id, std::move(*called));
      }
      auto called = run(driver->call(std::move(name), std::move(arguments)));
      if (!called) return failure(id, called.error().display());
      auto parsed = velmoran::json::parse_tree(called->raw_json());
      if (!parsed) return failure(id, parsed.error().message);
      return success(id, std::move(*parsed));
    }
    if (op == "bind_session") {
      if (!request.arguments) return failure(id, "bind_session omitted options");
      auto options = velmoran::json::read_text<sdk::TrustedSessionOptions>(boost::json::serialize(*request.arguments));
      if (!options) return failure(id, options.error().message);
      auto session = driver->bind_trusted_session(*options);
      if (!session) return failure(id, session.error().display());
      std::string handle = velmoran::ids::uuid_v4();
      bound.emplace(handle, std::move(*session));
      return success(id, object{{"session_handle", handle}});
    }
    if (op == "close_session") {
      if (!request.session_handle) return refusal_reply(id, "invalid_request", "close_session omitted session_handle");
      if (auto it = bound.find(*request.session_handle); it != bound.end()) {
        it->second.end();
        bound.erase(it);
      }
      return success(id, object{{"closed", true}});
    }
    if (op == "sessions_list") return success(id, runtime::session_listing(runtime->sessions(), runtime->engine()->prefix()));
    if (op == "shutdown") {
      bound.clear();
      auto closed = run(driver->shutdown());
      if (!closed) return failure(id, closed.error().display());
      return success(id, object{{"shutdown", true}});
    }
    return failure(id, "unknown private worker operation: " + op);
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
    auto written = write_channel_response(success(0, std::move(ready)));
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
        reply = operate(std::move(*request));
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
