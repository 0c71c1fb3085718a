#pragma once

// The one name space of a runtime's sessions: the session registry ends
// them under it, and consent grants are keyed by it, so ending a session
// finds its grants.

#include <string>
#include <string_view>

namespace quv::authorization {

// "__quv_runtime_<id>:".
inline std::string runtime_session_namespace(std::string_view runtime_id) {
  std::string out = "__quv_runtime_";
  out.append(runtime_id);
  out += ':';
  return out;
}

}  // namespace quv::authorization
