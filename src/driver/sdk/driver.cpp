#include "driver/sdk/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "base/async.hpp"
#include "base/ids.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "driver/pipe/client.hpp"

namespace quv::sdk {

namespace asio = boost::asio;
using boost::json::value;

namespace {

constexpr std::size_t kThreadStack = std::size_t{2} << 20;

// Runs blocking work on the executor's pool; why it could not run or
// ended by an uncaught failure, its sentence alone.
template <class F>
asio::awaitable<velmoran::Result<std::invoke_result_t<F&>>> on_blocking_pool(F work) {
  auto executor = abi_executor();
  if (!executor) co_return velmoran::fail(executor.error().message);
  auto done = co_await velmoran::async::run_blocking_checked((*executor)->blocking(), "task", std::move(work));
  if (!done) co_return velmoran::fail(done.error().message);
  co_return std::move(*done);
}

SdkError sdk_error_from_abi_status(std::int32_t status, std::string_view label, std::string text) {
  return sdk_status(status, label, std::move(text)).error();
}

// A native call's outcome as its callback left it.
struct Completion {
  std::int32_t status = 0;
  std::string result;
  std::string error;
};

// One completion handed from an executor thread to the waiting call. The
// waiter's channel is only ever released on the waiter's side (its wake is
// sent under the lock, and a dropped wait takes it back), so the sending
// thread never holds the last reference to a channel of a context that may
// be gone.
class CompletionSlot {
 public:
  explicit CompletionSlot(asio::any_io_executor) : state_(std::make_shared<State>()) {}

  void send(Completion c) const {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(c);
    if (state_->waiter) state_->waiter->try_send(boost::system::error_code{});
  }

  asio::awaitable<std::optional<Completion>> wait() const {
    auto state = state_;
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(state->mutex);
      if (state->value) co_return std::move(state->value);
      wake = std::make_shared<Wake>(executor, 1);
      state->waiter = wake;
    }
    struct Unregister {
      State& state;
      ~Unregister() {
        std::lock_guard lock(state.mutex);
        state.waiter.reset();
      }
    } unregister{*state};
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    co_return std::move(state->value);
  }

 private:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    std::mutex mutex;
    std::optional<Completion> value;
    std::shared_ptr<Wake> waiter;
  };
  std::shared_ptr<State> state_;
};

extern "C" void sdk_completion(void* user_data, std::int32_t status, QuvOwnedBuffer* result, QuvOwnedBuffer* error) {
  std::unique_ptr<CompletionSlot> slot(static_cast<CompletionSlot*>(user_data));
  Completion c{status, take_abi_text(*result), take_abi_text(*error)};
  slot->send(std::move(c));
}

// Holds a started native operation: released when the call is done with
// it, cancelled first when the call is dropped before its completion.
// A session's calls are listed while they run, for its interrupt: a call
// leaves the list before its operation is released.
struct RunningCalls {
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<std::set<QuvAbiOperation*>> operations;
};

class OperationGuard {
 public:
  OperationGuard(QuvAbiOperation* operation, std::optional<RunningCalls> running)
      : operation_(operation), running_(std::move(running)) {}
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard() {
    if (running_) {
      std::lock_guard lock(*running_->mutex);
      running_->operations->erase(operation_);
    }
    if (!completed_) quv_driver_operation_cancel(operation_);
    quv_driver_operation_release(operation_);
  }
  void completed() { completed_ = true; }

 private:
  QuvAbiOperation* operation_;
  std::optional<RunningCalls> running_;
  bool completed_ = false;
};

SdkResult<value> parse_native(std::string_view text, std::string prefix) {
  auto parsed = velmoran::json::parse_tree(text);
  if (!parsed) return sdk_fail(SdkError::Protocol{prefix + parsed.error().message});
  return std::move(*parsed);
}

// One entry of the two that write a document of the native handle.
using DocumentEntry = std::int32_t (*)(const QuvDriverHandle*, QuvOwnedBuffer*, QuvOwnedBuffer*);
SdkResult<std::string> native_document(const DirectBackend& direct, DocumentEntry entry, std::string_view label) {
  QuvOwnedBuffer out{nullptr, 0, 0};
  QuvOwnedBuffer error{nullptr, 0, 0};
  const std::int32_t status = entry(direct.native.get(), &out, &error);
  std::string text = take_abi_text(out);
  std::string message = take_abi_text(error);
  if (status != kAbiOk) return std::unexpected(sdk_error_from_abi_status(status, label, std::move(message)));
  return text;
}

// Waits for the completion of a started native operation.
asio::awaitable<SdkResult<value>> await_completion(CompletionSlot slot, QuvAbiOperation* operation,
                                                   const std::string& name, std::string_view what,
                                                   std::string_view json_what,
                                                   std::optional<RunningCalls> running = std::nullopt) {
  OperationGuard guard(operation, std::move(running));
  auto completion = co_await slot.wait();
  guard.completed();
  if (!completion) co_return sdk_fail(SdkError::Protocol{name + " " + std::string(what) + " completion callback was dropped"});
  if (completion->status != kAbiOk) {
    co_return std::unexpected(sdk_error_from_abi_status(completion->status, name, completion->error));
  }
  co_return parse_native(completion->result, name + " returned invalid " + std::string(json_what) + " JSON: ");
}

// The handle's own calls run on the driver's executor as the trusted host's:
// their internal members say whom the call is for. A call dropped before its
// completion cancels the operation.
asio::awaitable<SdkResult<value>> direct_call(const DirectBackend& direct, const std::string& name, value arguments) {
  auto runtime = handle_runtime(*direct.native);
  if (!runtime) co_return sdk_fail(SdkError::Shutdown{});
  CompletionSlot slot(co_await asio::this_coro::executor);
  auto context = std::make_unique<CompletionSlot>(slot);
  auto started = submit_abi_operation(std::move(runtime), name, std::move(arguments), true, &sdk_completion, context.get());
  if (!started) co_return std::unexpected(sdk_error_from_abi_status(started.error().status, name, started.error().message));
  context.release();
  co_return co_await await_completion(std::move(slot), *started, name, "trusted-adapter", "trusted-adapter");
}

pipe::DaemonRequest daemon_request(const TrustedServiceBackend& service, std::string method) {
  pipe::DaemonRequest request{std::move(method)};
  request.session_id = service.session_id;
  request.observation_origin = pipe::ObservationOrigin::direct;
  request.client_kind = service.client_kind;
  return request;
}

// An empty sentence: the transport failed, as `transport_error` says.
asio::awaitable<velmoran::Result<pipe::DaemonResponse>> send_on_pool(const TrustedServiceBackend& service,
                                                                     pipe::DaemonRequest request,
                                                                     SdkError* transport_error) {
  auto work = [socket = service.socket, request = std::move(request)] { return pipe::send_daemon_request(socket, request); };
  auto sent = co_await on_blocking_pool(std::move(work));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!*sent) {
    *transport_error = SdkError{SdkError::Transport{service.socket, sent->error().message}};
    co_return velmoran::fail("");
  }
  co_return std::move(**sent);
}

// One request of a back-end that is reached by operation words: built
// before it is awaited (g++ 12 destroys temporaries of a co_await
// expression twice).
struct PeerRequest {
  std::string operation;
  std::optional<std::string> name;
  std::optional<value> arguments;
  std::optional<std::string> session_handle;
};

asio::awaitable<SdkResult<value>> worker_request(std::shared_ptr<PrivateWorkerClient> client, PeerRequest request) {
  auto work = [client, request = std::move(request)]() mutable {
    return client->worker_exchange(std::move(request.operation), std::move(request.name), std::move(request.arguments),
                                   std::move(request.session_handle));
  };
  auto done = co_await on_blocking_pool(std::move(work));
  if (!done) co_return sdk_fail(SdkError::Worker{"join private worker request: " + done.error().message});
  co_return std::move(*done);
}

asio::awaitable<SdkResult<value>> worker_call(std::shared_ptr<PrivateWorkerClient> client, std::string name,
                                              std::optional<std::string> session_handle, value arguments) {
  PeerRequest request{"call", std::move(name), std::move(arguments), std::move(session_handle)};
  co_return co_await worker_request(std::move(client), std::move(request));
}

asio::awaitable<SdkResult<value>> remote_request(std::shared_ptr<RemoteDriverClient> remote, PeerRequest request) {
  RemoteRequest sent{std::move(request.operation), std::move(request.name), std::move(request.arguments)};
  co_return co_await call_remote_tool(remote->carrier(), std::move(sent));
}

SdkResult<value> list_native_tools(const DirectBackend& direct) {
  auto text = native_document(direct, &quv_driver_tools_list_json, "list native tools");
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_native(*text, "invalid native tools JSON: ");
}

// A refusal in the daemon's words, or a plain one when it gave none.
std::string rejection_text(const pipe::DaemonResponse& response) {
  return response.error.value_or("daemon rejected the request");
}

// An accepted call's result; the daemon must send one.
SdkResult<value> response_result(const std::string& name, pipe::DaemonResponse response) {
  if (!response.result) return sdk_fail(SdkError::Protocol{name + " response omitted result"});
  return std::move(*response.result);
}

SdkResult<DriverMetadata> read_native_metadata(const DirectBackend& direct) {
  auto text = native_document(direct, &quv_driver_metadata_json, "read driver metadata");
  if (!text) return std::unexpected(std::move(text.error()));
  return native_metadata_of(std::move(*text));
}

SdkResult<DriverMetadata> read_metadata(const value& v, std::string_view who) {
  auto read = velmoran::json::read_tree<DriverMetadata>(v);
  if (!read) return sdk_fail(SdkError::Protocol{std::string(who) + " returned invalid metadata: " + read.error().message});
  return std::move(*read);
}

SdkResult<ToolCallOutcome> outcome_of(const std::string& name, SdkResult<value> answered) {
  if (!answered) return std::unexpected(std::move(answered.error()));
  return parse_remote_tool_result(name, *answered);
}

std::mutex direct_mutex;
// The process's direct runtime while it lives.
std::weak_ptr<engine::SessionRuntime> direct_runtime;

}  // namespace

void RemoteDriverClient::close() {
  if (!mark_closed()) return;
  (void)velmoran::threads::start_detached(
      "quv-remote-close",
      [carrier = carrier_] {
        asio::io_context own;
        auto closing = [](std::shared_ptr<Carrier> c) -> asio::awaitable<void> { (void)co_await c->close(); };
        asio::co_spawn(own, closing(carrier), asio::detached);
        own.run();
      },
      kThreadStack);
}

// ---- sessions ----

struct DriverSession::State {
  struct Direct {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<QuvTrustedSession*> handle;  // null once ended
    // The calls started and not yet released, under the mutex.
    std::shared_ptr<std::set<QuvAbiOperation*>> running = std::make_shared<std::set<QuvAbiOperation*>>();

    void release() const {
      std::lock_guard lock(*mutex);
      quv_trusted_session_release(std::exchange(*handle, nullptr));
    }
  };
  struct Worker {
    std::string handle;
    std::shared_ptr<PrivateWorkerClient> client;
    // This session's calls in flight, for its interrupt.
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  };
  struct Service {
    std::shared_ptr<TrustedServiceConnection> connection;
  };
  struct Remote {
    std::shared_ptr<RemoteDriverClient> client;
  };
  std::variant<Direct, Worker, Service, Remote> held;
  std::atomic<bool> closed{false};

  explicit State(decltype(held) h) : held(std::move(h)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void end() {
    if (closed.exchange(true)) return;
    if (auto* w = std::get_if<Worker>(&held)) w->client->close_worker_session(w->handle);
    if (auto* s = std::get_if<Service>(&held)) s->connection->end();
    if (auto* r = std::get_if<Remote>(&held)) r->client->close();
    if (auto* d = std::get_if<Direct>(&held)) d->release();
  }

  ~State() {
    if (closed.exchange(true)) return;
    if (auto* w = std::get_if<Worker>(&held)) {
      (void)velmoran::threads::start_detached(
          "quv-session-end", [client = w->client, handle = w->handle] { client->close_worker_session(handle); },
          kThreadStack);
    }
    if (auto* s = std::get_if<Service>(&held)) s->connection->mark_broken();
    if (auto* r = std::get_if<Remote>(&held)) r->client->close();
    if (auto* d = std::get_if<Direct>(&held)) d->release();
  }
};

namespace {

asio::awaitable<SdkResult<value>> direct_session_call(DriverSession::State::Direct direct, const std::string& name,
                                                      value arguments) {
  const std::string text = velmoran::json::write_sorted(arguments);
  CompletionSlot slot(co_await asio::this_coro::executor);
  auto context = std::make_unique<CompletionSlot>(slot);
  QuvAbiOperation* operation = nullptr;
  QuvOwnedBuffer error{nullptr, 0, 0};
  std::int32_t status = kAbiShutDown;
  {
    // Held only to start the call: the session cannot end under the entry.
    std::lock_guard lock(*direct.mutex);
    if (!*direct.handle) co_return sdk_fail(SdkError::Shutdown{});
    status = quv_session_abi_call(*direct.handle, reinterpret_cast<const std::uint8_t*>(name.data()), name.size(),
                                  reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &sdk_completion,
                                  context.get(), &operation, &error);
    if (status == kAbiOk) direct.running->insert(operation);
  }
  std::string message = take_abi_text(error);
  if (status != kAbiOk) co_return std::unexpected(sdk_error_from_abi_status(status, name, std::move(message)));
  context.release();
  std::optional<RunningCalls> running = RunningCalls{direct.mutex, direct.running};
  co_return co_await await_completion(std::move(slot), operation, name, "session ABI", "session", std::move(running));
}

}  // namespace

DriverSession::Kind DriverSession::kind() const { return static_cast<Kind>(state_->held.index()); }

void DriverSession::end() const { state_->end(); }

void DriverSession::interrupt() const {
  if (auto* d = std::get_if<State::Direct>(&state_->held)) {
    std::lock_guard lock(*d->mutex);
    for (QuvAbiOperation* operation : *d->running) quv_driver_operation_cancel(operation);
  } else if (auto* w = std::get_if<State::Worker>(&state_->held)) {
    if (w->running->load() > 0) w->client->interrupt();
  } else if (auto* s = std::get_if<State::Service>(&state_->held)) {
    s->connection->interrupt();
  } else if (auto* r = std::get_if<State::Remote>(&state_->held)) {
    r->client->close();
  }
}

asio::awaitable<SdkResult<ToolCallOutcome>> DriverSession::call(std::string name, std::string arguments) const {
  auto answered = co_await call_result(name, std::move(arguments));
  co_return outcome_of(name, std::move(answered));
}

asio::awaitable<SdkResult<value>> DriverSession::call_result(std::string name, std::string arguments) const {
  auto parsed = parse_tool_arguments_text(name, arguments);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  std::shared_ptr<State> state = state_;
  SdkResult<value> answered = sdk_fail(SdkError::Shutdown{});
  if (auto* d = std::get_if<State::Direct>(&state->held)) {
    answered = co_await direct_session_call(*d, name, std::move(*parsed));
  } else if (auto* w = std::get_if<State::Worker>(&state->held)) {
    if (!state->closed.load()) {
      struct Running {
        std::shared_ptr<std::atomic<int>> count;
        explicit Running(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
        ~Running() { --*count; }
      } running(w->running);
      std::optional<std::string> handle = w->handle;
      answered = co_await worker_call(w->client, name, std::move(handle), std::move(*parsed));
    }
  } else if (auto* s = std::get_if<State::Service>(&state->held)) {
    if (!state->closed.load()) {
      auto work = [connection = s->connection, name, args = std::move(*parsed)]() mutable {
        return connection->call(name, std::move(args));
      };
      auto done = co_await on_blocking_pool(std::move(work));
      answered = done ? std::move(*done) : sdk_fail(SdkError::Protocol{"join trusted service request: " + done.error().message});
    }
  } else if (auto* r = std::get_if<State::Remote>(&state->held)) {
    if (!r->client->closed()) {
      PeerRequest request{"call", name, std::move(*parsed), {}};
      answered = co_await remote_request(r->client, std::move(request));
    }
  }
  co_return answered;
}

// ---- the handle ----

SdkResult<QuvDriver> QuvDriver::over_runtime(std::shared_ptr<engine::SessionRuntime> runtime) {
  std::lock_guard lock(direct_mutex);
  if (auto live = direct_runtime.lock(); live && live != runtime) return sdk_fail(SdkError::RuntimeAlreadyExists{});
  direct_runtime = runtime;
  auto direct = std::make_shared<DirectBackend>(DirectBackend{make_driver_handle(runtime), runtime});
  return QuvDriver(Backend(std::in_place_index<0>, std::move(direct)));
}

SdkResult<QuvDriver> QuvDriver::create_direct(engine::RuntimeOptions options) {
  auto executor = abi_executor();
  if (!executor) return sdk_fail(SdkError::Protocol{executor.error().message});
  std::shared_ptr<engine::SessionRuntime> runtime;
  {
    std::lock_guard lock(direct_mutex);
    if (!direct_runtime.expired()) return sdk_fail(SdkError::RuntimeAlreadyExists{});
    auto built = engine::build_session_runtime(std::move(options));
    if (!built) {
      if (built.error().kind == engine::BuildRuntimeError::Kind::configuration) {
        return sdk_fail(SdkError::Configuration{built.error().error.message});
      }
      return sdk_fail(SdkError::Protocol{built.error().error.message});
    }
    runtime = std::move(*built);
    direct_runtime = runtime;
  }
  return over_runtime(std::move(runtime));
}

TrustedServiceBackend::~TrustedServiceBackend() {
  if (!ends_on_release) return;
  pipe::DaemonRequest end{"session_end"};
  end.session_id = session_id;
  end.observation_origin = pipe::ObservationOrigin::direct;
  end.client_kind = pipe::ClientKind::unknown;
  // No waiting for a daemon that is gone or starting, nor on one that hangs.
  (void)pipe::send_daemon_request(socket, end, std::chrono::milliseconds(0), std::chrono::seconds(2));
}

QuvDriver QuvDriver::trusted_service(std::string socket, std::string session_id,
                                     std::optional<pipe::ClientKind> client_kind) {
  return QuvDriver(Backend(std::in_place_index<1>, std::make_shared<TrustedServiceBackend>(
                                                       std::move(socket), std::move(session_id), client_kind, false)));
}

SdkResult<QuvDriver> QuvDriver::open_service_session(std::string socket, pipe::ClientKind client_kind) {
  if (velmoran::text::trim(socket).empty()) return sdk_fail(SdkError::Configuration{"socket_path must not be empty"});
  return QuvDriver(Backend(std::in_place_index<1>,
                           std::make_shared<TrustedServiceBackend>(std::move(socket), "sdk-" + velmoran::ids::uuid_v4(),
                                                                   client_kind, true)));
}

QuvDriver QuvDriver::private_worker(std::shared_ptr<PrivateWorkerClient> client) {
  return QuvDriver(Backend(std::in_place_index<2>, std::move(client)));
}

QuvDriver QuvDriver::remote(std::shared_ptr<Carrier> carrier) {
  return QuvDriver(Backend(std::in_place_index<3>, std::make_shared<RemoteDriverClient>(std::move(carrier))));
}

std::shared_ptr<engine::SessionRuntime> QuvDriver::runtime() const {
  const auto* direct = std::get_if<0>(&backend_);
  return direct ? (*direct)->runtime : nullptr;
}

asio::awaitable<SdkResult<DriverMetadata>> check_daemon_compatibility(std::string socket) {
  auto work = [socket] { return read_compatible_metadata(socket); };
  auto read = co_await on_blocking_pool(std::move(work));
  if (!read) co_return sdk_fail(SdkError::Protocol{"daemon compatibility task failed: " + read.error().message});
  co_return std::move(*read);
}

asio::awaitable<SdkResult<std::string>> QuvDriver::list_driver_tools() const {
  Backend backend = backend_;
  SdkResult<value> listed = value(nullptr);
  switch (backend.index()) {
    case 0:
      listed = list_native_tools(*std::get<0>(backend));
      break;
    case 1: {
      const auto& service = *std::get<1>(backend);
      if (auto compatible = co_await check_daemon_compatibility(service.socket); !compatible) {
        co_return std::unexpected(compatible.error());
      }
      SdkError transport{SdkError::Shutdown{}};
      auto request = daemon_request(service, "list");
      auto response = co_await send_on_pool(service, std::move(request), &transport);
      if (!response) {
        if (response.error().message.empty()) co_return std::unexpected(transport);
        co_return sdk_fail(SdkError::Protocol{"list task failed: " + response.error().message});
      }
      if (!response->ok) co_return sdk_fail(SdkError::Protocol{response->error.value_or("list request failed")});
      listed = response->result.value_or(value(nullptr));
      break;
    }
    case 2: {
      PeerRequest request{"list", {}, {}, {}};
      listed = co_await worker_request(std::get<2>(backend), std::move(request));
      break;
    }
    default: {
      PeerRequest request{"list", {}, {}, {}};
      listed = co_await remote_request(std::get<3>(backend), std::move(request));
    }
  }
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return velmoran::json::write_sorted(*listed);
}

asio::awaitable<SdkResult<DriverMetadata>> QuvDriver::metadata() const {
  Backend backend = backend_;
  switch (backend.index()) {
    case 0: {
      co_return read_native_metadata(*std::get<0>(backend));
    }
    case 1:
    {
      std::string socket = std::get<1>(backend)->socket;
      co_return co_await check_daemon_compatibility(std::move(socket));
    }
    case 2: {
      PeerRequest request{"metadata", {}, {}, {}};
      auto answered = co_await worker_request(std::get<2>(backend), std::move(request));
      if (!answered) co_return std::unexpected(std::move(answered.error()));
      co_return read_metadata(*answered, "private worker");
    }
    default: {
      PeerRequest request{"metadata", {}, {}, {}};
      auto answered = co_await remote_request(std::get<3>(backend), std::move(request));
      if (!answered) co_return std::unexpected(std::move(answered.error()));
      co_return read_metadata(*answered, "remote Driver");
    }
  }
}

asio::awaitable<SdkResult<ToolCallOutcome>> QuvDriver::call(std::string name, value arguments) const {
  auto answered = co_await call_result(name, std::move(arguments));
  co_return outcome_of(name, std::move(answered));
}

asio::awaitable<SdkResult<value>> QuvDriver::call_result(std::string name, value arguments) const {
  if (!arguments.is_object()) co_return sdk_fail(SdkError::InvalidArguments{name, "arguments must be a JSON object"});
  Backend backend = backend_;
  SdkResult<value> answered = value(nullptr);
  switch (backend.index()) {
    case 0:
      answered = co_await direct_call(*std::get<0>(backend), name, std::move(arguments));
      break;
    case 1: {
      const auto& service = *std::get<1>(backend);
      if (auto compatible = co_await check_daemon_compatibility(service.socket); !compatible) {
        co_return std::unexpected(compatible.error());
      }
      auto request = daemon_request(service, "call");
      request.name = name;
      request.args = std::move(arguments);
      SdkError transport{SdkError::Shutdown{}};
      auto response = co_await send_on_pool(service, std::move(request), &transport);
      if (!response) {
        if (response.error().message.empty()) co_return std::unexpected(transport);
        co_return sdk_fail(SdkError::Protocol{name + " transport task failed: " + response.error().message});
      }
      if (!response->ok) {
        co_return sdk_fail(SdkError::Tool{name, rejection_text(*response),
                                          response->exit_code ? std::to_string(*response->exit_code) : ""});
      }
      answered = response_result(name, std::move(*response));
      break;
    }
    case 2: {
      // Named before the await, as `PeerRequest` says.
      std::optional<std::string> no_session;
      answered = co_await worker_call(std::get<2>(backend), name, std::move(no_session), std::move(arguments));
      break;
    }
    default: {
      PeerRequest request{"call", name, std::move(arguments), {}};
      answered = co_await remote_request(std::get<3>(backend), std::move(request));
    }
  }
  co_return answered;
}

SdkResult<DriverSession> QuvDriver::bind_trusted_session(const TrustedSessionOptions& options) const {
  using State = DriverSession::State;
  switch (backend_.index()) {
    case 0: {
      const std::string json = velmoran::json::write_sorted(trusted_session_options_json(options));
      QuvTrustedSession* opened = nullptr;
      QuvOwnedBuffer error{nullptr, 0, 0};
      const std::int32_t status = quv_trusted_session_abi_open(std::get<0>(backend_)->native.get(),
                                                               reinterpret_cast<const std::uint8_t*>(json.data()),
                                                               json.size(), &opened, &error);
      std::string message = take_abi_text(error);
      if (status != kAbiOk) {
        return std::unexpected(sdk_error_from_abi_status(status, "create trusted session", std::move(message)));
      }
      State::Direct direct;
      direct.handle = std::make_shared<QuvTrustedSession*>(opened);
      return DriverSession(std::make_shared<State>(std::move(direct)));
    }
    case 1: {
      const auto& service = *std::get<1>(backend_);
      auto connection = TrustedServiceConnection::bind(service.socket, options, service.client_kind);
      if (!connection) return std::unexpected(std::move(connection.error()));
      return DriverSession(std::make_shared<State>(State::Service{std::move(*connection)}));
    }
    case 2: {
      const auto& client = std::get<2>(backend_);
      auto bound = client->worker_exchange("bind_session", std::nullopt, trusted_session_options_json(options));
      if (!bound) return std::unexpected(std::move(bound.error()));
      const auto* o = bound->if_object();
      const value* handle = o ? o->if_contains("session_handle") : nullptr;
      if (!handle || !handle->is_string()) {
        return sdk_fail(SdkError::Protocol{"private worker bind response omitted session_handle"});
      }
      return DriverSession(std::make_shared<State>(State::Worker{std::string(handle->get_string()), client}));
    }
    default:
      return sdk_fail(SdkError::Configuration{
          "remote trusted sessions require create_remote_trusted_session so the authenticated carrier can bind a "
          "new logical channel"});
  }
}

namespace {

// How a worker's shutdown came to its end: the blocking job's answer, the
// job's own failure, or the deadline.
struct ShutdownEnd {
  std::optional<SdkResult<void>> answered;
  std::optional<std::string> job_failed;
};

// "shutdown" on a blocking job, raced by a watcher of the deadline on a
// thread of its own: a pool too busy to start the job in time does not keep
// the answer past the deadline.
asio::awaitable<SdkResult<void>> shutdown_worker(std::shared_ptr<PrivateWorkerClient> client,
                                                 std::chrono::steady_clock::time_point deadline) {
  const velmoran::async::Oneshot<ShutdownEnd> ended(co_await asio::this_coro::executor);
  auto watch = ShutdownDeadline::start(deadline, [ended] { ended.send(ShutdownEnd{}); });
  if (!watch) {
    co_return sdk_fail(SdkError::Worker{"schedule private worker shutdown deadline: " + watch.error().message});
  }
  struct Cancel {
    std::shared_ptr<ShutdownDeadline> watch;
    ~Cancel() { watch->cancel(); }
  } cancel{*watch};
  if (client->mark_closed()) co_return sdk_fail(SdkError::Shutdown{});
  auto executor = abi_executor();
  if (!executor) co_return sdk_fail(SdkError::Worker{"join private worker shutdown: " + executor.error().message});
  auto gate = std::make_shared<TransmissionGate>(0);
  asio::post((*executor)->blocking(), [client, deadline, gate, ended] {
    try {
      ended.send(ShutdownEnd{client->shutdown_worker_blocking(deadline, *gate), std::nullopt});
    } catch (const std::exception& e) {
      ended.send(ShutdownEnd{std::nullopt, e.what()});
    }
  });
  auto end = co_await ended.wait();
  if (end && end->answered) co_return std::move(*end->answered);
  if (end && end->job_failed) {
    // Nothing saw the worker go: it must not outlive this shutdown.
    if (auto scheduled = client->schedule_worker_cleanup(); !scheduled) co_return scheduled;
    co_return sdk_fail(SdkError::Worker{"join private worker shutdown: " + *end->job_failed});
  }
  co_return client->deadline_passed(gate->exchange(2));
}

}  // namespace

asio::awaitable<SdkResult<void>> QuvDriver::shutdown() const {
  Backend backend = backend_;
  switch (backend.index()) {
    case 0: {
      auto runtime = std::get<0>(backend)->runtime;
      // Waits for running calls; the calls that come later find it closed.
      co_await engine::close_runtime(*runtime);
      co_return SdkResult<void>{};
    }
    case 1:
      co_return SdkResult<void>{};
    case 2: {
      auto client = std::get<2>(backend);
      using Clock = std::chrono::steady_clock;
      const auto now = Clock::now();
      const auto timeout = client->shutdown_timeout();
      if (timeout > Clock::time_point::max() - now) {
        co_return sdk_fail(SdkError::Configuration{"private-worker shutdown timeout exceeds the platform clock range"});
      }
      if (client->closed()) co_return sdk_fail(SdkError::Shutdown{});
      const auto deadline = now + std::chrono::duration_cast<Clock::duration>(timeout);
      co_return co_await shutdown_worker(std::move(client), deadline);
    }
    default: {
      auto remote = std::get<3>(backend);
      if (!remote->mark_closed()) co_return SdkResult<void>{};
      auto closed = co_await remote->carrier()->close();
      if (!closed) co_return sdk_fail(SdkError::Remote{closed.error().full()});
      co_return SdkResult<void>{};
    }
  }
}

}  // namespace quv::sdk
