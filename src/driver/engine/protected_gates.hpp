#pragma once

// The engine's gate steps for a call's protected classes: for each class
// the exact resource and the sentence a consent prompt would show (or the
// refusal), handed to authorization's admission; and the re-check of the
// attested scopes just before the tool acts.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/engine/classification.hpp"
#include "driver/engine/services.hpp"

namespace quv::engine {

struct CallScope;
class SessionRuntime;

// Text an agent supplied, as a consent sentence shows it: quoted, on one
// line, control and bidirectional-override characters escaped, cut to 80
// characters.
std::string quoted_for_consent(std::string_view text);

// What history and the recorder keep of a call's arguments: the reviewed
// copy with the canonical paths the consent step wrote into the working
// arguments, and prompt texts, clipboard contents and paths, download roots
// and upload lists hidden.
boost::json::value record_safe_arguments(std::string_view tool, const boost::json::value& reviewed,
                                         const boost::json::value& working);

// A scope a tool attested for a class and the call was admitted against.
struct AttestedScope {
  std::string_view adapter_id;
  boost::json::value scope;
};

// The classes whose attested scope is proved again just before the tool acts.
bool rechecked_before_execution(std::string_view adapter_id);

// One call as the consent steps see it: its name, the arguments it will run
// with (the file step may rewrite them) and the copy taken before internal
// members were added.
struct ProtectedCall {
  const CallScope& scope;
  std::string_view tool;
  const DriverTool& object;
  boost::json::value& arguments;
  const boost::json::value& reviewed;
  const Classification& classes;
  const AuthorizationContext& authorization;
  const std::string& process_session;  // the key its launched processes are recorded under
  // The admitted scopes re-checked before the tool acts.
  std::vector<AttestedScope>& attested;
  // The session the call runs under, in the runtime's namespace.
  std::optional<std::string_view> session;
  // The process the process-control admission tied the call to.
  std::optional<boost::json::value>& process_fingerprint;

  // What the tool's protected-class operations are asked about.
  [[nodiscard]] HookRequest hook() const { return {reviewed, session}; }
};

// The consent and scope steps of the call's protected classes, in their
// order: a refusal, or nothing.
boost::asio::awaitable<std::optional<ToolResult>> admit_protected(ProtectedCall& call);

// Asks the tool whether the scope it attested still holds; a stale one
// takes and revokes the scope's grant and refuses the call.
boost::asio::awaitable<std::optional<ToolResult>> recheck_protected_scope(SessionRuntime& runtime,
                                                                          const DriverTool& tool,
                                                                          const AttestedScope& attested,
                                                                          const HookRequest& request,
                                                                          const AuthorizationContext& authorization);

}  // namespace quv::engine
