#pragma once

// The C-shaped boundary between a driver handle and the driver core: entry
// points with status codes and owned byte buffers, which the library's own
// driver handle calls and no program exports, and the option records a host
// passes as JSON when it creates a driver handle.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "driver/authorization/ceiling.hpp"
#include "driver/authorization/trusted_session.hpp"
#include "driver/engine/services.hpp"
#include "driver/engine/tool.hpp"
#include "driver/policy/permission_mode.hpp"
#include "driver/sdk/error.hpp"
#include "driver/sdk/executor.hpp"

namespace quv::engine {
class SessionRuntime;
}

#include "driver/sdk/quv_driver.h"

namespace quv::sdk {

enum AbiStatus : std::int32_t {
  kAbiOk = 0,
  kAbiInvalidInput = 1,
  kAbiInvalidArgument = 2,
  kAbiExecutorFailed = 3,
  kAbiShutDown = 4,
  kAbiCancelled = 5,
  kAbiUnwritable = 6,
  kAbiPanicked = 7,
  kAbiRuntimeExists = 8,
};

inline constexpr std::string_view kAbiPanicText = "the native Quv Driver core panicked; no panic crossed the C ABI";

// A handle as the entry points see it: the runtime until it is shut down.
// Its state is read under its lock, which is released before the runtime is
// used.
struct DriverHandleDelete {
  void operator()(QuvDriverHandle* handle) const;
};
using DriverHandlePtr = std::unique_ptr<QuvDriverHandle, DriverHandleDelete>;
DriverHandlePtr make_driver_handle(std::shared_ptr<engine::SessionRuntime> runtime);
// From now on every entry point answers status 4.
void shut_down_driver_handle(QuvDriverHandle& handle);
// The runtime pointer the entry points receive; null once shut down or
// once the runtime has closed.
std::shared_ptr<engine::SessionRuntime> handle_runtime(const QuvDriverHandle& handle);

// Runs `body`; an exception becomes status 7 with its text.
void note_abi_panic(QuvOwnedBuffer* out_error) noexcept;
template <class Body>
std::int32_t abi_guarded(QuvOwnedBuffer* out_error, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    note_abi_panic(out_error);
    return kAbiPanicked;
  }
}

// Copies text into a new buffer the host owns.
QuvOwnedBuffer owned_buffer(std::string_view text, std::size_t initial_capacity = 0);
std::string_view buffer_text(const QuvOwnedBuffer& buffer);
// What a receiver keeps of a buffer it was handed: its text, bytes that are
// not UTF-8 replaced; the buffer is released at once.
std::string take_abi_text(QuvOwnedBuffer& buffer);

// A mode by its name, or {"<name>": null}; "autonomous" is another name of
// "bounded". An unknown word's refusal lists standard, autonomous, bounded
// and unrestricted.
bool read_permission_mode(velmoran::json::View v, policy::PermissionMode& out, std::string& err);
bool read_permission_modes(velmoran::json::View v, std::vector<policy::PermissionMode>& out, std::string& err);

// The host's form of the runtime's authorization: unknown members refused,
// "autonomous" taken for bounded.
struct AbiRuntimeAuthorizationOptions : authorization::RuntimeAuthorizationOptions {
  static constexpr std::string_view json_name = "AbiRuntimeAuthorizationOptions";
  static constexpr auto json_rules = velmoran::json::Rules{.refuse_unknown = true, .whole_array = true};
  static constexpr auto json_fields =
      authorization::runtime_authorization_fields(&read_permission_mode, &read_permission_modes);
  friend bool operator==(const AbiRuntimeAuthorizationOptions&, const AbiRuntimeAuthorizationOptions&) = default;
};

struct AbiDriverOptions {
  bool claude_code_compatibility = false;
  std::optional<AbiRuntimeAuthorizationOptions> authorization;

  static constexpr std::string_view json_name = "AbiDriverOptions";
  static constexpr auto json_rules = velmoran::json::Rules{.refuse_unknown = true};
  using S = AbiDriverOptions;
  static constexpr auto json_fields =
      std::tuple{velmoran::json::omittable("claude_code_compatibility", &S::claude_code_compatibility),
                 velmoran::json::omittable("authorization", &S::authorization)};
  friend bool operator==(const S&, const S&) = default;
};

// The host's options text, with the reader's standard messages.
velmoran::Result<AbiDriverOptions> read_abi_driver_options(std::string_view text);

// The ABI entry that opens a trusted session on a runtime (the driver
// interface provides it): runtime pointer, options JSON, an out slot for the
// session's handle and an error buffer; a status.
using TrustedSessionEntry = std::function<std::int32_t(engine::SessionRuntime* runtime, const std::uint8_t* json,
                                                       std::size_t len, void** out_session,
                                                       QuvOwnedBuffer* out_error)>;

// Writes the options as compact sorted JSON and calls the entry with the
// handle's runtime; its status read with the context "create trusted
// session".
SdkResult<void*> create_trusted_session(const QuvDriverHandle& handle, const boost::json::value& options,
                                        const TrustedSessionEntry& entry);

// What a call task answers: status 0 with the result's JSON text, else a
// status with the error text.
struct CallAnswer {
  std::int32_t status = kAbiOk;
  std::string text;
};

// Runs one call through the engine. The C entry's call is untrusted: no
// options (the engine's strip of internal keys guards it); the driver
// handle's own call is the trusted host's, with `trusted_call_options`.
// `task`: the task of its own the call runs in, for a stop to cut.
boost::asio::awaitable<CallAnswer> run_direct_call(std::shared_ptr<engine::SessionRuntime> runtime, std::string name,
                                                   boost::json::value arguments, bool trusted,
                                                   engine::TaskCut* task = nullptr);

// A trusted host's call names its session ("_session_id") and connection
// ("_transport_session_id") as non-empty strings, its download approval
// ("_quv_browser_download_mcp_host_approved" true) and who produced the
// input ("_input_origin", "agent" or "human") in internal members; any
// other value is none. The engine strips every "_" member itself.
engine::CallOptions trusted_call_options(const boost::json::value& arguments);

// An in-process host's call: the engine's entry with the host's options,
// on the driver's executor threads (where a tool that waits holds up none
// of the host's connections), the result as the engine gave it, for the
// host's edge to write; none once the runtime has shut down. Cut off from
// the caller's cancellation, as run_blocking is: a cancelled hand-off in
// Asio 1.81 can end its task with an exception nobody catches.
boost::asio::awaitable<velmoran::Result<std::optional<engine::ToolResult>>> run_in_process_call(
    std::shared_ptr<engine::SessionRuntime> runtime, std::string name, boost::json::value arguments,
    engine::CallOptions options);

// A trusted session opened on the direct runtime: its authorization until
// a successful end_session (or the handle's release) lets it go. Its calls
// keep running under that context, which the engine then refuses as
// revoked.
struct DirectSession {
  std::shared_ptr<engine::SessionRuntime> runtime;
  std::string public_session;
  std::shared_ptr<authorization::AuthorizationContext> context;
  std::mutex mutex;
  std::shared_ptr<authorization::TrustedSession> trusted;  // none once ended
};

// A trusted session on the runtime under its ceiling, in the options' mode
// and bound to their transport session (empty: refused by the checks).
struct AbiTrustedSessionOptions;
std::expected<std::shared_ptr<DirectSession>, AbiError> open_direct_session(std::shared_ptr<engine::SessionRuntime> runtime,
                                                                        const AbiTrustedSessionOptions& options);

// A session-bound call: internal keys dropped, the session's label put in
// (or checked), run under the session's authorization.
boost::asio::awaitable<CallAnswer> run_session_bound_call(std::shared_ptr<DirectSession> session, std::string name,
                                                          boost::json::value arguments,
                                                          engine::TaskCut* task = nullptr);

// Starts `run_direct_call` on the process's executor; the completion is
// called once, on one of its worker threads. Nothing has run when it returns.
std::expected<QuvAbiOperation*, AbiError> submit_abi_operation(std::shared_ptr<engine::SessionRuntime> runtime,
                                                               std::string name, boost::json::value arguments,
                                                               bool trusted, QuvAbiCompletion completion,
                                                               void* user_data);
// The same for a session-bound call.
std::expected<QuvAbiOperation*, AbiError> submit_session_operation(std::shared_ptr<DirectSession> session,
                                                                   std::string name, boost::json::value arguments,
                                                                   QuvAbiCompletion completion, void* user_data);

// A call's name and arguments as the call entries take them, checked in
// their order: status 2 for a null pointer, 1 for bad content.
struct CheckedCall {
  std::string name;
  boost::json::value arguments;
};
std::expected<CheckedCall, AbiError> check_call_input(const std::uint8_t* name, std::size_t name_len,
                                                      const std::uint8_t* arguments, std::size_t arguments_len);

// The session behind a handle the open entry gave out.
std::shared_ptr<DirectSession> direct_session_of(const QuvTrustedSession& handle);

struct AbiTrustedSessionOptions {
  std::string public_session;
  policy::PermissionMode mode = policy::PermissionMode::standard;
  std::uint64_t ttl_seconds = 0;
  std::uint64_t idle_ttl_seconds = 0;
  std::optional<std::string> capability_manifest_path;
  std::optional<std::string> bounded_manifest_path;  // the deprecated name of the path above
  std::optional<std::string> transport_session;

  static constexpr std::string_view json_name = "AbiTrustedSessionOptions";
  static constexpr auto json_rules = velmoran::json::Rules{.refuse_unknown = true};
  using S = AbiTrustedSessionOptions;
  static constexpr auto json_fields = std::tuple{
      velmoran::json::required("public_session", &S::public_session),
      velmoran::json::required("mode", &S::mode).read_with(&read_permission_mode),
      velmoran::json::required("ttl_seconds", &S::ttl_seconds),
      velmoran::json::required("idle_ttl_seconds", &S::idle_ttl_seconds),
      velmoran::json::omittable("capability_manifest_path", &S::capability_manifest_path),
      velmoran::json::omittable("bounded_manifest_path", &S::bounded_manifest_path),
      velmoran::json::omittable("transport_session", &S::transport_session)};
};

}  // namespace quv::sdk
