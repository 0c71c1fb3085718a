#pragma once

// Which protected capability classes a call touches and its risk class,
// from the tool name and the arguments alone. The reviewed risk map
// (authorization's) names every tool the driver offers; a name it does not
// know is unclassified, and the engine admits no unclassified call.

#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

#include "driver/contract/listing.hpp"

namespace quv::engine {

using contract::RiskClass;

struct Classification {
  std::vector<std::string_view> classes;  // in the order they are settled; no repeats
  RiskClass risk = RiskClass::unclassified;

  [[nodiscard]] bool has(std::string_view cls) const;
  // "r0" to "r4", or "unclassified".
  [[nodiscard]] std::string_view tier() const;
};

// The classes and the risk of one call; "run_actions" and "type_text_chars"
// are read as the tools they name.
Classification classify_call(std::string_view tool, const boost::json::value& arguments);

}  // namespace quv::engine
