#pragma once

// What a call carries into the engine (its authorization and the caller's
// trusted options) and what the engine asks of the driver's other parts
// during a call. The answers that can let a call through (sessions, the
// action target, the session capture scope) have no default: every
// implementation gives its own, so a runtime cannot be built on answers that
// admit by omission. Record-keeping (snapshots, history,
// recording) defaults to keeping nothing; without a snapshot store no window
// is known, so a call that names a UI tree revision is refused.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/authorization/context.hpp"
#include "driver/contract/capture.hpp"
#include "driver/contract/capture_scope_gate.hpp"
#include "driver/contract/cursor_cues.hpp"
#include "driver/contract/screen_outputs.hpp"
#include "driver/engine/session_kinds.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

using authorization::AuthorizationContext;
using authorization::CapabilityManifest;
using policy::PermissionMode;

// What links the two history events of one action call, kept by the
// engine between them: a value, so a call allocates nothing for it.
struct HistoryStart {
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::array<unsigned char, 16> action_id{};
  std::string_view capability;  // lives as long as the process
  std::optional<std::array<unsigned char, 16>> session_id;
};

enum class SanitizerSwitch : std::uint8_t { unchanged, on, off };
enum class ObservationOrigin : std::uint8_t { mcp_proxy, direct };

// Which front end a call came in by: each answers a call that two refusals
// fit in its own order, so the engine meets the arrival checks in that order.
//  nested:      a tool's nested call, a foreign host's or an embedded SDK's:
//               authorization, existence, an object, ... the policies at
//               admission;
//  mcp_host:    an MCP host's tools/call: the policies, existence, ...;
//  daemon_call: the daemon's call for a pipe client, its MCP proxy
//               included: an ended session, existence, the policies, an
//               object, ...
enum class CallEntry : std::uint8_t { nested, mcp_host, daemon_call };

// A step of a batch tells the call whether another step comes after it, so
// the call can settle (or skip settling) before handing over.
struct StepPacing {
  bool later_step_follows = false;
};

// Who produced a call's input, when the host that hands the call on knows.
enum class InputOrigin : std::uint8_t { agent, human };

// Told of a front end's call once it passed the checks it meets on arrival
// (an ended session, the tool's existence, the policies, an object), before
// the tool runs: the name as called and the arguments as the checks read
// them. A call refused there never tells it.
using ArrivalHook = std::function<void(std::string_view tool, const boost::json::value& arguments)>;

struct TaskCut;

// What the caller of the engine vouches for about one call; nothing of it
// travels in the arguments, whose members beginning with "_" the engine
// removes at its entry.
struct CallOptions {
  // Written out so that `CallOptions{}` sets only the members below: as an
  // aggregate it would zero the whole record first, on every call.
  CallOptions() {}  // NOLINT(modernize-use-equals-default)

  // The session the transport resolved for the call (the caller's label
  // when it named one), and the connection it came on. A session-taking
  // call with neither runs in the runtime's implicit session.
  std::optional<std::string> session_id;
  std::optional<std::string> transport_session_id;
  // The connection named itself, rather than standing in for the session.
  bool transport_named = false;
  // The MCP host approved browser downloads for this call.
  bool download_approved = false;
  // The caller may receive native window pixels; never passed to nested calls.
  bool native_window_pixels = false;
  SanitizerSwitch sanitizer = SanitizerSwitch::unchanged;
  // What the call does to the cursor suppression set for its key.
  contract::CursorSuppression cursor_suppression = contract::CursorSuppression::leave;
  std::optional<ObservationOrigin> observation_origin;
  std::optional<InputOrigin> input_origin;
  // A session-bound call's own authorization (a trusted session's); none:
  // the runtime's.
  std::shared_ptr<const AuthorizationContext> authorization;
  // The call is not recorded as a turn, whatever records turns.
  bool suppress_recording = false;
  // Set when the call runs as a step of a batch.
  std::optional<StepPacing> step_pacing;
  // How many tool calls enclose this one (0 for a call from outside).
  std::uint32_t nesting = 0;
  CallEntry entry = CallEntry::nested;
  // Borrowed for the call; told only on a front end's entry, so the calls
  // its tool makes never tell it.
  const ArrivalHook* on_arrival = nullptr;
  // Borrowed for the call: the task of its own a call from outside runs
  // in, through which a stop of the runtime cuts its tool short
  // (pipeline.hpp); none: the stop waits for the tool.
  TaskCut* task_cut = nullptr;
};

// A window as actions name it.
struct WindowRef {
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  friend bool operator==(const WindowRef&, const WindowRef&) = default;
};

// Borrowed from the call for the length of the resolution.
struct SessionRequest {
  std::string_view session_id;
  std::optional<std::string_view> public_label;
  std::string_view transport;
  std::optional<std::uint64_t> idle_ttl_secs;
};

// The "live on another connection" refusal, which names the kind of the
// connection that owns the session.
[[gnu::cold]] ToolResult session_owned_elsewhere(std::optional<std::string_view> public_label, TransportKind owner);
// The refusal of a call into a session that has ended: by its label, or the
// unnamed form for the transport's own session.
[[gnu::cold]] ToolResult session_ended_refusal(std::optional<std::string_view> public_label);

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

// Where a click tool leaves its own capture of the window at the point it
// is about to click, while its turn is being recorded.
class ClickCapture {
 public:
  virtual ~ClickCapture() = default;
  virtual boost::asio::awaitable<void> record(std::uint64_t window, std::uint32_t pid, std::int32_t x,
                                              std::int32_t y) = 0;
};

// An open turn of the recorder: released by record_turn.
struct RecordedTurn {
  std::shared_ptr<void> turn;
  std::shared_ptr<ClickCapture> click_capture;  // for a click that may capture
};

class EngineServices {
 public:
  virtual ~EngineServices() = default;

  // The desktop the actions go to, for the words of their records.
  [[nodiscard]] virtual contract::DesktopPlatform desktop_platform() const {
    return contract::DesktopPlatform::windows;
  }

  // ---- sessions ----
  // The runtime was suspended by revoke-all.
  [[nodiscard]] virtual bool runtime_suspended(std::string_view runtime_id) const = 0;
  // The session table holds the id, and the id is not admitted for the transport.
  [[nodiscard]] virtual bool session_ended_for(std::string_view session_id, std::string_view transport) const = 0;
  // A handle released at the end of the call, or why the session cannot run it.
  virtual std::expected<std::shared_ptr<void>, SessionFailure> resolve_session(const SessionRequest&) = 0;

  // ---- targets and captures ----
  // The scope and delivery rules of the call's action target: a refusal, or nothing.
  virtual std::optional<ToolResult> apply_action_target(std::string_view tool, boost::json::value& arguments) = 0;
  // The capture scope recorded for a session label, if any.
  [[nodiscard]] virtual std::optional<contract::SessionCaptureScope> capture_scope_for_session(
      std::string_view label) const = 0;

  // The process that owns the window, when the desktop can tell: a
  // manifest's consent scope names it rather than the pid a call claims.
  virtual boost::asio::awaitable<std::optional<std::int64_t>> window_owner(std::uint64_t window);

  // ---- snapshot store: without one, no window is known ----
  // The pid and window of the live snapshot the arguments' `element_token`
  // names, when it holds the token's row.
  [[nodiscard]] virtual std::optional<WindowRef> element_token_window(const boost::json::value& /*arguments*/) const {
    return std::nullopt;
  }
  // The window whose recent reads include the snapshot of an element token.
  [[nodiscard]] virtual std::optional<WindowRef> revised_window_of_token(std::string_view /*element_token*/) const {
    return std::nullopt;
  }
  // The window's current UI tree revision.
  [[nodiscard]] virtual std::optional<std::uint64_t> window_revision(const WindowRef& /*window*/) const {
    return std::nullopt;
  }
  // Folds the re-read of the acted-on window into the action's result.
  virtual void fold_window_reread(ToolResult& /*result*/, ToolResult /*reread*/) {}
  // Whether the text observed in the session is cleaned of agent-protocol
  // markup, as the call's options switch it.
  virtual void set_sanitizer(std::string_view /*session_key*/, bool /*on*/) {}
  // Where the session's observations come from, as the call that names it says.
  virtual void track_observation_origin(std::string_view /*session_key*/, ObservationOrigin) {}
  // The desktop capture scale of the call's session, by its key.
  virtual void apply_capture_scale(boost::json::value& /*arguments*/, std::optional<std::string_view> /*session*/) {}
  virtual void clear_capture_scale(std::string_view /*session_id*/) {}
  virtual void record_capture_scale(std::string_view /*session_id*/, const boost::json::value& /*output*/) {}

  // ---- history and recording: each token is none when nothing is kept ----
  virtual std::optional<HistoryStart> action_started(std::string_view /*tool*/,
                                                     const boost::json::value& /*reviewed*/,
                                                     const std::optional<std::string>& /*session_id*/) {
    return std::nullopt;
  }
  virtual void action_completed(const HistoryStart& /*started*/, const velmoran::Boxed<ExecutionRecord>&,
                                bool /*is_error*/) {}
  // Whether there is a history; action_started and session_event are asked
  // only then.
  [[nodiscard]] virtual bool keeps_history() const { return false; }
  // Whether a recorder takes turns; capture_before is asked only then.
  [[nodiscard]] virtual bool records_turns() const { return false; }
  virtual void session_event(std::string_view /*label*/, bool /*started*/) {}
  // The turn's before-state; the recorder's work runs on the blocking pool.
  virtual boost::asio::awaitable<RecordedTurn> capture_before(const BeforeAction&);
  // The snapshot store's captures, when there is one.
  [[nodiscard]] virtual const contract::CaptureRegistry* capture_registry() const { return nullptr; }
  virtual boost::asio::awaitable<void> record_turn(std::shared_ptr<void> before, std::string_view first_text,
                                                   const velmoran::Boxed<ExecutionRecord>&, bool is_error);
  // The output directory of the session's active recording, if one runs.
  [[nodiscard]] virtual std::optional<std::string> active_recording_directory(std::string_view /*session*/) const {
    return std::nullopt;
  }
  // After an end_session call (whatever its result), stop and finalise the
  // session's recording. Must not block the call: hand the work to the
  // blocking pool and return.
  virtual void finish_session_recording(std::string /*session_key*/) {}
};

}  // namespace quv::engine
