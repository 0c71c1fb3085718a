#pragma once

// One call on its way through the pipeline: what each stage found, kept for
// the stages after it and for the steps tools add (their hooks).

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "driver/contract/cursor_cues.hpp"
#include "driver/engine/classification.hpp"
#include "driver/engine/leases.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/post_action.hpp"
#include "driver/engine/protected_gates.hpp"

namespace quv::engine {

// Which of the members the stages before the session look for the call
// carries, read in one pass once the caller's own members are stripped; a
// stage that adds or removes one of them reads them again.
struct ArgumentMembers {
  bool target = false;
  bool scope = false;
  bool delivery = false;  // `delivery_mode` or its older name `dispatch`
  bool session = false;   // a text `session`
  bool cursor_id = false;
  std::optional<std::string> session_fault;  // why that text names no session
};

struct CallState {
  // Each member is built once, in place: an aggregate's brace form would
  // zero the whole state first. The name and the arguments stay where the
  // entry keeps them for the whole call, so a call copies neither.
  CallState(CallScope& call_scope, std::string_view as_called, const RegisteredTool* tool, boost::json::value& args)
      : scope(call_scope),
        runtime(call_scope.runtime),
        services(call_scope.runtime.services()),
        authorization(call_scope.authorization),
        name(canonical_tool_name(as_called)),
        requested(as_called),
        entry(tool),
        arguments(args) {}
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  CallScope& scope;
  SessionRuntime& runtime;
  EngineServices& services;
  const AuthorizationContext& authorization;
  std::string_view name;       // the canonical name
  std::string_view requested;  // the name as the caller wrote it
  const RegisteredTool* entry = nullptr;
  boost::json::value& arguments;  // what the tool will run with
  ArgumentMembers members;
  // The arguments as the session stage found them, before the revision was
  // taken out and the capture scale applied, for the stages reads_reviewed names
  // (null for a call none of them sees).
  boost::json::value reviewed;
  // Whether history and the recorder look at the call: read once, where the
  // reviewed copy is taken or skipped, so the stages after it never find a
  // copy missing that they need.
  bool keeps_history = false;
  bool records_turns = false;
  std::optional<std::string> unknown_argument;
  Classification classes;
  // What the protected gates admitted, proved again before the tool acts.
  std::vector<AttestedScope> attested;
  // Who the call runs for, from the session stage on; the tool's scope
  // points here.
  CallSession who;
  std::optional<std::uint64_t> expected_revision;
  LeaseSlot slot;
  std::shared_ptr<void> session_hold;
  std::optional<contract::CueHandle> cue;
  // launch_app: the pids that ran before the launch.
  std::optional<std::set<std::uint64_t>> running_before;
  // What the process-control admission proved (the tool's scope points here).
  std::optional<boost::json::value> process_fingerprint;
  // For a tool with an after_run hook: the arguments it ran with.
  std::optional<boost::json::value> ran_with;

  // The session the call's launched processes are recorded under: its
  // session key (the runtime's namespace without one), as the session
  // registry ends it.
  [[nodiscard]] const std::string& process_session() const { return who.id ? *who.id : runtime.prefix(); }
  [[nodiscard]] std::optional<std::string_view> session() const {
    return who.id ? std::optional<std::string_view>(*who.id) : std::nullopt;
  }
  // What the tool's protected-class operations are asked about: the
  // reviewed arguments and the session the call runs under.
  [[nodiscard]] HookRequest hook() const { return {reviewed, session()}; }
  [[nodiscard]] const DriverTool& tool() const { return *entry->tool; }
  [[nodiscard]] const ToolTraits& traits() const { return entry->traits; }
  [[nodiscard]] boost::json::object& object() { return arguments.get_object(); }
};

}  // namespace quv::engine
