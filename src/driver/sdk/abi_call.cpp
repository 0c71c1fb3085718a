#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/async.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/sdk/abi.hpp"
#include "driver/sdk/executor.hpp"

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

// One started operation: its task and the caller's handle share it. It
// lives on one worker's loop, which runs its task, its cancel and its
// completion on that worker's one thread: of a finished call and a cancel
// the first to reach the loop decides the completion.
struct QuvAbiOperationState {
  asio::io_context::executor_type loop;
  QuvAbiCompletion completion = nullptr;
  void* user_data = nullptr;
  bool done = false;
  // The task's cancellation: the caller's cancel, and a stop of the runtime
  // once its grace has passed.
  quv::engine::TaskCut stop;

  QuvAbiOperationState(asio::io_context::executor_type l, QuvAbiCompletion c, void* u)
      : loop(l), completion(c), user_data(u), stop(std::move(l)) {}

  void complete(std::int32_t status, std::string_view text) {
    if (done) return;
    done = true;
    QuvOwnedBuffer result = status == quv::sdk::kAbiOk ? quv::sdk::owned_buffer(text) : QuvOwnedBuffer{nullptr, 0, 0};
    QuvOwnedBuffer error = status == quv::sdk::kAbiOk ? QuvOwnedBuffer{nullptr, 0, 0} : quv::sdk::owned_buffer(text);
    completion(user_data, status, &result, &error);
  }
};

struct QuvAbiOperation {
  std::shared_ptr<QuvAbiOperationState> state;
};

namespace quv::sdk {

namespace {

constexpr std::string_view kCancelledText = "Quv Driver operation was cancelled";

}  // namespace

engine::CallOptions trusted_call_options(const value& arguments) {
  engine::CallOptions options;
  const auto* o = arguments.if_object();
  if (!o) return options;
  const auto text = [o](std::string_view key) -> std::optional<std::string> {
    const value* v = o->if_contains(key);
    if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
  };
  options.session_id = text("_session_id");
  options.transport_session_id = text("_transport_session_id");
  const value* approved = o->if_contains("_quv_browser_download_mcp_host_approved");
  options.download_approved = approved && approved->is_bool() && approved->get_bool();
  if (const auto origin = text("_input_origin")) {
    if (*origin == "agent") options.input_origin = engine::InputOrigin::agent;
    if (*origin == "human") options.input_origin = engine::InputOrigin::human;
  }
  return options;
}

asio::awaitable<CallAnswer> run_direct_call(std::shared_ptr<engine::SessionRuntime> runtime, std::string name,
                                            value arguments, bool trusted, engine::TaskCut* task) {
  engine::CallOptions options = trusted ? trusted_call_options(arguments) : engine::CallOptions{};
  options.task_cut = task;
  auto result =
      co_await engine::call_tool(std::move(runtime), std::move(name), std::move(arguments), std::move(options));
  if (!result) co_return CallAnswer{kAbiShutDown, std::string(trusted ? kOwnerGoneText : kShutdownText)};
  co_return CallAnswer{kAbiOk, mcp::write_call_tool_result(*result)};
}

asio::awaitable<velmoran::Result<std::optional<engine::ToolResult>>> run_in_process_call(
    std::shared_ptr<engine::SessionRuntime> runtime, std::string name, value arguments, engine::CallOptions options) {
  auto executor = abi_executor();
  if (!executor) co_return velmoran::fail(executor.error().message);
  // The call's task, which a stop of the runtime cuts short.
  engine::TaskCut cut((*executor)->io());
  options.task_cut = &cut;
  auto work = [runtime = std::move(runtime), name = std::move(name), arguments = std::move(arguments),
               options = std::move(options)]() mutable -> asio::awaitable<std::optional<engine::ToolResult>> {
    auto called = co_await engine::call_tool(std::move(runtime), std::move(name), std::move(arguments),
                                             std::move(options));
    co_return called;
  };
  // run_on lets go of the caller's loop on that loop: a daemon frees its
  // loops as soon as its last call is answered.
  std::optional<engine::ToolResult> result;
  bool ended = true;
  try {
    result = co_await velmoran::async::run_on<std::optional<engine::ToolResult>>(cut.loop, std::move(work),
                                                                                 cut.signal.slot());
  } catch (...) {
    ended = false;
  }
  if (!ended) co_return velmoran::fail("the call ended without a result; verify state before retrying");
  co_return std::move(result);
}

namespace {

// The task's coroutine frames are made by `make`, given the task's cut, on
// the worker's loop, where they also end: made on the caller's thread, each
// would be freed across threads, under the allocator's lock.
template <class Make>
QuvAbiOperation* start_operation(Make make, QuvAbiCompletion completion, void* user_data, asio::io_context& io) {
  auto state = std::make_shared<QuvAbiOperationState>(io.get_executor(), completion, user_data);
  auto* handle = new QuvAbiOperation{state};
  asio::post(state->loop, [state, make = std::move(make)]() mutable {
    if (state->done) return;
    asio::co_spawn(state->loop, make(state->stop),
                   asio::bind_cancellation_slot(state->stop.signal.slot(), [state](std::exception_ptr failure, CallAnswer answer) {
                     if (!failure) {
                       state->complete(answer.status, answer.text);
                       return;
                     }
                     try {
                       std::rethrow_exception(failure);
                     } catch (const boost::system::system_error& e) {
                       if (e.code() == asio::error::operation_aborted) {
                         state->complete(kAbiUnwritable, "native Quv Driver task failed: " + std::string(e.what()));
                         return;
                       }
                       state->complete(kAbiPanicked, "the native Quv Driver core panicked during an async operation");
                     } catch (...) {
                       state->complete(kAbiPanicked, "the native Quv Driver core panicked during an async operation");
                     }
                   }));
  });
  return handle;
}

std::expected<asio::io_context*, AbiError> usable_executor() {
  auto executor = abi_executor();
  if (!executor) return std::unexpected(executor.error());
  return &(*executor)->io_context();
}

}  // namespace

std::expected<QuvAbiOperation*, AbiError> submit_abi_operation(std::shared_ptr<engine::SessionRuntime> runtime,
                                                               std::string name, value arguments, bool trusted,
                                                               QuvAbiCompletion completion, void* user_data) {
  auto io = usable_executor();
  if (!io) return std::unexpected(io.error());
  return start_operation(
      [runtime = std::move(runtime), name = std::move(name), arguments = std::move(arguments),
       trusted](engine::TaskCut& task) mutable {
        return run_direct_call(std::move(runtime), std::move(name), std::move(arguments), trusted, &task);
      },
      completion, user_data, **io);
}

std::expected<QuvAbiOperation*, AbiError> submit_session_operation(std::shared_ptr<DirectSession> session,
                                                                   std::string name, value arguments,
                                                                   QuvAbiCompletion completion, void* user_data) {
  auto io = usable_executor();
  if (!io) return std::unexpected(io.error());
  return start_operation(
      [session = std::move(session), name = std::move(name), arguments = std::move(arguments)](
          engine::TaskCut& task) mutable {
        return run_session_bound_call(std::move(session), std::move(name), std::move(arguments), &task);
      },
      completion, user_data, **io);
}

std::expected<CheckedCall, AbiError> check_call_input(const std::uint8_t* name, std::size_t name_len,
                                                      const std::uint8_t* arguments, std::size_t arguments_len) {
  constexpr std::string_view null_data = "non-empty input used a null data pointer";
  auto refused = [](std::int32_t status, std::string text) { return std::unexpected(AbiError{status, std::move(text)}); };
  if (name_len > 0 && !name) return refused(kAbiInvalidArgument, std::string(null_data));
  const std::string_view tool = name ? std::string_view(reinterpret_cast<const char*>(name), name_len) : "";
  if (!velmoran::text::is_valid_utf8(tool)) return refused(kAbiInvalidInput, "tool name must be UTF-8: invalid utf-8 sequence");
  if (tool.empty()) return refused(kAbiInvalidInput, "tool name must not be empty");
  if (arguments_len > 0 && !arguments) return refused(kAbiInvalidArgument, std::string(null_data));
  const std::string_view text = arguments ? std::string_view(reinterpret_cast<const char*>(arguments), arguments_len) : "";
  auto parsed = velmoran::json::parse_tree(text);
  if (!parsed) return refused(kAbiInvalidInput, "invalid tool arguments JSON: " + parsed.error().message);
  if (!parsed->is_object()) return refused(kAbiInvalidInput, "tool arguments must be a JSON object");
  return CheckedCall{std::string(tool), std::move(*parsed)};
}

}  // namespace quv::sdk

using namespace quv::sdk;

namespace {

void clear_error(QuvOwnedBuffer* out_error) {
  if (out_error) *out_error = QuvOwnedBuffer{nullptr, 0, 0};
}

std::int32_t refuse(QuvOwnedBuffer* out_error, std::int32_t status, std::string_view text) {
  if (out_error) *out_error = owned_buffer(text);
  return status;
}

}  // namespace

extern "C" std::int32_t quv_driver_abi_call(const QuvDriverHandle* handle, const std::uint8_t* name,
                                            std::size_t name_len, const std::uint8_t* arguments,
                                            std::size_t arguments_len, QuvAbiCompletion completion, void* user_data,
                                            QuvAbiOperation** out_operation, QuvOwnedBuffer* out_error) {
  return abi_guarded(out_error, [&]() -> std::int32_t {
    clear_error(out_error);
    if (!handle) return refuse(out_error, kAbiInvalidArgument, "driver handle must not be null");
    if (!completion) return refuse(out_error, kAbiInvalidArgument, "completion callback must not be null");
    if (!out_operation) return refuse(out_error, kAbiInvalidArgument, "out_operation must not be null");
    *out_operation = nullptr;
    auto checked = check_call_input(name, name_len, arguments, arguments_len);
    if (!checked) return refuse(out_error, checked.error().status, checked.error().message);
    auto runtime = handle_runtime(*handle);
    if (!runtime) return refuse(out_error, kAbiShutDown, kShutdownText);
    auto started = submit_abi_operation(std::move(runtime), std::move(checked->name), std::move(checked->arguments),
                                        false, completion, user_data);
    if (!started) return refuse(out_error, started.error().status, started.error().message);
    *out_operation = *started;
    return kAbiOk;
  });
}

extern "C" void quv_driver_operation_cancel(QuvAbiOperation* operation) {
  if (!operation) return;
  try {
    asio::post(operation->state->loop, [state = operation->state] {
      if (state->done) return;
      state->stop.signal.emit(asio::cancellation_type::terminal);
      state->complete(kAbiCancelled, kCancelledText);
    });
  } catch (...) {
  }
}

extern "C" void quv_driver_operation_release(QuvAbiOperation* operation) { delete operation; }
