/*
 * Passes id requests on to the shared random hex generator.
 */
#include "agent/session/ids.hpp"

#include "base/ids.hpp"

namespace velmoran::agent::session {

std::string new_id(std::size_t length) { return ids::random_hex_id(length); }

}  // namespace velmoran::agent::session
