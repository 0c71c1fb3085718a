#pragma once

// What the engine asks of the driver's other parts during a call: sessions,
// authorization and consent, the typed argument readers and targets, the
// snapshot store, history and recording. Each answer has a default that lets
// a call through and records nothing, so a runtime without those parts (a
// test runtime, the tool listing) still runs the whole pipeline; each part
// overrides what it owns.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/contract/capture.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/engine/manifest.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

enum class PermissionMode : std::uint8_t { standard, bounded, unrestricted };

// A runtime's authorization as the engine reads it.
struct AuthorizationContext {
  std::string runtime_id;  // 32 lowercase hexadecimal digits
  PermissionMode mode = PermissionMode::standard;
  std::shared_ptr<std::atomic<bool>> revoked = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::uint64_t> session_idle_ttl_secs;  // imposed on the sessions it creates
  std::optional<std::string> bound_session;            // covers exactly this one session
  std::optional<std::string> transport_session_id;
  std::shared_ptr<const CapabilityManifest> manifest;  // in force when present
};

enum class SanitizerSwitch : std::uint8_t { unchanged, on, off };
enum class ObservationOrigin : std::uint8_t { mcp_proxy, direct };

// Trusted per-call values from the caller of the engine.
struct CallOptions {
  std::optional<std::string> session_id;
  std::optional<std::string> transport_session_id;
  bool download_approved = false;
  bool native_window_pixels = false;
  SanitizerSwitch sanitizer = SanitizerSwitch::unchanged;
  std::optional<ObservationOrigin> observation_origin;
};

struct Classification {
  std::vector<std::string> classes;  // protected class names
  std::string tier = "unclassified";
};

// Why a session could not be resolved.
enum class SessionFailure : std::uint8_t {
  owned_elsewhere,
  ended,
  cleanup_incomplete,
  not_for_transport,
  ending,
};

// Borrowed from the call for the length of the resolution.
struct SessionRequest {
  std::string_view session_id;
  std::optional<std::string_view> public_label;
  std::string_view transport;
  std::optional<std::uint64_t> idle_ttl_secs;
};

// Stage 17's view of a call: its name, the arguments it will run with (the
// consent flow may rewrite them) and the copy taken before internal members
// were added.
struct ProtectedCall {
  const CallScope& scope;
  std::string_view tool;
  const DriverTool& object;
  boost::json::value& arguments;
  const boost::json::value& reviewed;
  const Classification& classes;
  const AuthorizationContext& authorization;
  std::string_view consent_key;
};

// What the recorder is given before an action it records.
struct BeforeAction {
  std::string_view tool;
  const boost::json::value& reviewed;  // the record-safe copy: protected values hidden
  std::int64_t started_ms;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> transport;
  bool capture_target;  // false for an existing browser profile
  // For a click: why its `capture_id` does not bind to its session, if so.
  std::optional<contract::CaptureBindingCode> capture_binding;
};

class EngineServices {
 public:
  virtual ~EngineServices() = default;

  // ---- sessions ----
  // The runtime was suspended by revoke-all.
  [[nodiscard]] virtual bool runtime_suspended(std::string_view) const { return false; }
  // The session table holds the id, and the id is not admitted for the transport.
  [[nodiscard]] virtual bool session_ended_for(std::string_view /*session_id*/,
                                               std::string_view /*transport*/) const {
    return false;
  }
  // A handle released at the end of the call, or why the session cannot run it.
  virtual std::expected<std::shared_ptr<void>, SessionFailure> resolve_session(const SessionRequest&) {
    return std::shared_ptr<void>();
  }
  // The "live on another connection" refusal, which names the connection.
  virtual ToolResult session_owned_elsewhere(const SessionRequest& request);

  // ---- authorization and consent ----
  // Policies, risk classification and the capability manifest: the display
  // text of a refusal (a permission-denied result), or nothing.
  virtual std::optional<std::string> authorize(std::string_view /*tool*/, const boost::json::value&,
                                               const AuthorizationContext&) {
    return std::nullopt;
  }
  // Expired, revoked, or a manifest that no longer validates: why.
  virtual std::optional<std::string> manifest_not_in_force(const AuthorizationContext&) { return std::nullopt; }
  virtual Classification classify(std::string_view /*tool*/, const boost::json::value&) { return {}; }
  // The consent and scope steps of the call's protected classes (asked only
  // of a call in at least one): a refusal, or nothing.
  virtual boost::asio::awaitable<std::optional<ToolResult>> admit_protected(ProtectedCall&);
  // A launch grant under the key for this process fingerprint.
  virtual bool launched_by_runtime(std::string_view /*consent_key*/, const boost::json::value&) { return false; }
  virtual void record_launch(std::string_view /*consent_key*/, const boost::json::value& /*fingerprint*/) {}
  // The authorization a nested call runs under when no call is in progress.
  virtual velmoran::Result<AuthorizationContext> fresh_authorization(const AuthorizationContext& runtime) {
    return runtime;
  }

  // ---- typed arguments and targets ----
  // The tool's typed input read from the arguments: the reader's text, or nothing.
  virtual std::optional<std::string> typed_read(std::string_view tool, const boost::json::value& arguments) {
    return contract::dispatch_typed_tool(tool, arguments);
  }
  // Reads and applies `target` (or the legacy scope, pid, window_id).
  virtual std::optional<ToolResult> apply_target(std::string_view /*tool*/, boost::json::value&) {
    return std::nullopt;
  }
  // The session capture scope forbids the target: the shaped refusal.
  virtual std::optional<ToolResult> check_capture_scope(std::string_view /*tool*/, const boost::json::value&) {
    return std::nullopt;
  }
  // The window's UI revision no longer matches: the refusal.
  virtual std::optional<ToolResult> check_window_revision(std::string_view /*tool*/, std::uint64_t /*revision*/,
                                                          const boost::json::value&) {
    return std::nullopt;
  }

  // ---- snapshot store ----
  virtual void set_sanitizer(std::string_view /*session_key*/, bool /*on*/) {}
  virtual void track_observation_origin(std::optional<ObservationOrigin>, const boost::json::value&) {}
  virtual void apply_capture_scale(boost::json::value&) {}
  virtual void clear_capture_scale(std::string_view /*session_id*/) {}
  virtual void record_capture_scale(const boost::json::value& /*arguments*/, const boost::json::value& /*output*/) {}
  virtual void sanitize_observed_text(std::string_view /*tool*/, const boost::json::value& /*arguments*/) {}

  // ---- history and recording: each token is none when nothing is kept ----
  virtual std::shared_ptr<void> action_started(std::string_view /*tool*/, const boost::json::value& /*reviewed*/,
                                               const std::optional<std::string>& /*session_id*/) {
    return {};
  }
  virtual void action_completed(std::shared_ptr<void> /*started*/, const std::optional<ExecutionRecord>&,
                                bool /*is_error*/) {}
  // Only called when there is a history.
  [[nodiscard]] virtual bool keeps_history() const { return false; }
  virtual void session_event(std::string_view /*label*/, bool /*started*/) {}
  virtual std::shared_ptr<void> capture_before(const BeforeAction&) { return {}; }
  // The snapshot store's captures, when there is one.
  [[nodiscard]] virtual const contract::CaptureRegistry* capture_registry() const { return nullptr; }
  virtual void record_turn(std::shared_ptr<void> /*before*/, std::string_view /*first_text*/,
                           const std::optional<ExecutionRecord>&, bool /*is_error*/) {}
  // After an end_session call (whatever its result), stop and finalise the
  // session's recording. Must not block the call: hand the work to the
  // blocking pool and return.
  virtual void finish_session_recording(std::string /*session_key*/) {}
};

}  // namespace quv::engine
