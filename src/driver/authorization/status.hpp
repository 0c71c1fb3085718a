#pragma once

// The authorization status report: one JSON object that tells an operator
// how this driver process is authorized (its startup mode and where it came
// from, the managed switch, both policies, the reviewed risk map and the
// adapter inventory, the environment's capability manifest, and the
// runtime ceiling with the trusted sessions it holds), keys in byte order
// at every level. Reading it changes nothing.

#include <boost/json/value.hpp>

namespace quv::authorization {

// Always an object: a failed source shows as a false "valid" flag, a null,
// or its text under "session_authorization_error".
boost::json::value authorization_status_report();

}  // namespace quv::authorization
