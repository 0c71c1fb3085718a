#pragma once

// A host's model as the composer's tests list it.

#include <string>
#include <utility>
#include <vector>

#include "protocol/service_records.hpp"

namespace velmoran::desktop::composer::testing {

inline protocol::ModelInfo model(std::string id, std::string name, std::vector<std::string> efforts = {}) {
  protocol::ModelInfo m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.efforts = std::move(efforts);
  return m;
}

}  // namespace velmoran::desktop::composer::testing
