#pragma once

// The one path by which the driver runs a tool. A call from outside (the
// daemon, the in-process driver) enters through call_tool, a call a tool
// makes through call_tool_nested; both run the pipeline, which decides in a
// fixed order everything that must hold before the tool acts and checks what
// it returned, in one coroutine frame. Every refusal is a result: the
// pipeline never fails.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "driver/engine/leases.hpp"
#include "driver/engine/runtime.hpp"
#include "driver/engine/services.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

// Who a call runs for, worked out once at the session stage from the
// options, the authorization and the `session` argument: the session key and
// the connection's session in the runtime's namespace, the `session` argument
// in that namespace, and the caller's own label. None of it travels in the
// arguments, which stay as the caller wrote them. The keys are the runtime's
// shared names (SessionRuntime::namespaced), so a call copies none.
struct CallSession {
  CallSession() = default;
  CallSession(std::optional<std::string> session_id, std::optional<std::string> transport_session,
              std::optional<std::string> label, std::optional<std::string> named_session = std::nullopt);
  SessionName id;
  SessionName transport;
  // The call's `cursor_id` text in the namespace.
  SessionName cursor;
  std::optional<std::string> public_label;

  // The call's `session` text in the namespace (none when it gave none). It
  // differs from `id` only when the front end runs the call in another, so
  // only then is it held apart: a shared name's copy is an atomic step.
  [[nodiscard]] const SessionName& named() const { return named_is_id_ ? id : named_; }
  void name(SessionName key) {
    named_ = std::move(key);
    named_is_id_ = false;
  }
  void name_as_id() {
    named_.reset();
    named_is_id_ = true;
  }

  // The agent cursor the call names: the first non-empty of the named
  // session, the session it runs in and the cursor id.
  [[nodiscard]] std::optional<std::string_view> cursor_key() const {
    for (const SessionName* key : {&named(), &id, &cursor}) {
      if (*key && !(**key).empty()) return std::string_view(**key);
    }
    return std::nullopt;
  }

 private:
  SessionName named_;
  bool named_is_id_ = false;
};

// What a running call carries to everything it runs: passed explicitly, so
// a tool's nested calls see their enclosing call and nothing else does.
struct CallScope {
  SessionRuntime& runtime;
  const AuthorizationContext& authorization;
  const CallOptions& options;
  // The action lease while the tool runs: a worker the tool hands work to
  // keeps a copy, and with it the desktop, until it ends.
  std::shared_ptr<ActionGuard> lease;
  // Set while a recorded click runs: where it leaves its window capture.
  std::shared_ptr<ClickCapture> click_capture = nullptr;
  // Set from the session stage on; none before it (and in a bare test scope).
  const CallSession* session = nullptr;
  // The process a process-control admission tied the call to: its
  // fingerprint, or null when standard mode proved none. Unset when the call
  // was not admitted under that class (or unrestricted mode let it through).
  const boost::json::value* process_fingerprint = nullptr;
  // The read serves another tool's checks, not the caller's observation.
  bool observation_only = false;

  [[nodiscard]] std::optional<std::string_view> session_id() const { return view(session ? session->id.get() : nullptr); }
  [[nodiscard]] std::optional<std::string_view> transport_session() const {
    return view(session ? session->transport.get() : nullptr);
  }
  // The session the caller's `session` member names, in the runtime's
  // namespace ("default" and "" as they are).
  [[nodiscard]] std::optional<std::string_view> named_session() const {
    return view(session ? session->named().get() : nullptr);
  }
  // The session the caller names, else the one the call runs in.
  [[nodiscard]] std::optional<std::string_view> caller_session() const {
    if (auto named = named_session()) return named;
    return session_id();
  }
  [[nodiscard]] std::optional<std::string_view> public_label() const {
    return view(session && session->public_label ? &*session->public_label : nullptr);
  }

 private:
  static std::optional<std::string_view> view(const std::string* s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  }
};

// The task of its own that a call from outside runs in, as a stop of the
// runtime reaches it: the caller spawns the task on `loop`, a loop of one
// thread, with `signal`'s slot bound, and names this in the call's options
// (CallOptions::task_cut). A tool still running two seconds after the stop,
// or after its own start when it began later, is then cancelled where it
// waits, and the call answers that it may have executed. The caller may
// emit the signal for its own reasons too, on the loop.
struct TaskCut {
  explicit TaskCut(boost::asio::any_io_executor loop) : loop(std::move(loop)) {}
  boost::asio::any_io_executor loop;
  boost::asio::cancellation_signal signal;
};

// The entry for calls from outside: none when the runtime is closing (the
// caller's "runtime has been shut down"). Holds the registry lock for
// reading for the whole call and tells the runtime's observer.
boost::asio::awaitable<std::optional<ToolResult>> call_tool(std::shared_ptr<SessionRuntime> runtime,
                                                            std::string name, boost::json::value arguments,
                                                            CallOptions options);

// How deep calls may nest inside one call from outside; a deeper one is
// refused without running.
inline constexpr std::uint32_t kMaxCallNesting = 4;

// The entry for a call a running tool makes: under the enclosing call's
// authorization and within its bound session, never with native window
// pixels. Without an enclosing call, under a fresh authorization. A batch
// step passes its pacing, which the nested call's options carry.
boost::asio::awaitable<ToolResult> call_tool_nested(const CallScope* outer, SessionRuntime& runtime,
                                                    std::string name, boost::json::value arguments,
                                                    std::optional<StepPacing> pacing = std::nullopt);

// The runtime id of the call (or of the runtime being built on this
// thread), if any.
std::optional<std::string> current_call_runtime(const CallScope* scope);

// The engine's line on standard error for the deprecated typing tool name.
inline constexpr std::string_view kTypeTextCharsNotice =
    "[quv-driver-rs] deprecated tool name 'type_text_chars' \xE2\x80\x94 use 'type_text' instead.\n";

}  // namespace quv::engine
