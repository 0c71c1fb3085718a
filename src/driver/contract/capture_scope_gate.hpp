#pragma once

// The deprecated session capture scope as a gate on one call: a session in
// desktop scope refuses tools that work on one window, a session in auto or
// window scope refuses tools that work on the whole desktop. The gate reads
// the session's recorded scope through the lookup it is given and changes
// nothing.

#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "driver/contract/target.hpp"

namespace quv::contract {

// What the capture-scope table holds for a session label.
struct SessionCaptureScope {
  bool desktop_capture_authorized = false;  // true exactly for a recorded desktop scope
  CaptureScope scope = CaptureScope::auto_;
};

using CaptureScopeLookup = std::function<std::optional<SessionCaptureScope>(std::string_view label)>;

struct CaptureScopeRefusal {
  std::string message;
  std::string code;  // "desktop_scope_disabled" or "window_scope_disabled"
  bool desktop_capture_authorized = false;
  CaptureScope capture_scope = CaptureScope::auto_;
};

// Whether the gate looks at calls of the tool at all: the session tools
// and the tools it has no class for pass it untouched.
bool capture_scope_gated(std::string_view tool);

// Nothing when the call may go on. Only the `session` member names the
// session; tool names compare exactly.
std::optional<CaptureScopeRefusal> capture_scope_gate(std::string_view tool, const boost::json::value& arguments,
                                                      const CaptureScopeLookup& lookup);

}  // namespace quv::contract
