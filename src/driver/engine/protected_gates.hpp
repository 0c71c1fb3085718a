#pragma once

// The engine's consent steps for a call's protected classes: for each class
// the exact resource and the sentence put to a person (or the refusal),
// handed to the runtime's consent store and host.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "driver/engine/classification.hpp"
#include "driver/engine/consent.hpp"
#include "driver/engine/services.hpp"

namespace quv::engine {

struct CallScope;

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
  const ConsentKey& key;
};

// The consent and scope steps of the call's protected classes, in their
// order: a refusal, or nothing.
boost::asio::awaitable<std::optional<ToolResult>> admit_protected(ProtectedCall& call);

}  // namespace quv::engine
