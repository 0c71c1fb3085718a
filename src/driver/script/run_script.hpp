#pragma once

// The run_script tool: checks the call, starts the engine thread, answers
// the script's driver calls one at a time until the run ends, bounds all of
// it by the call's deadline, and returns the run as one result.

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/engine/registry_slot.hpp"
#include "driver/engine/tool.hpp"
#include "driver/script/engine.hpp"

namespace quv::script {

const engine::ToolDescriptor& run_script_descriptor();

struct RunScriptParts {
  std::shared_ptr<engine::ToolRegistrySlot> slot;
  // Extra natives every engine gets (see EngineConfig); tests only.
  std::vector<std::pair<std::string, std::function<void()>>> natives;
  // The clock a run's deadline and waits are on; none: the steady clock on
  // the call's executor. Tests move one by hand.
  std::shared_ptr<velmoran::time::Clock> clock;
};
std::unique_ptr<engine::DriverTool> make_run_script_tool(RunScriptParts parts);

}  // namespace quv::script
