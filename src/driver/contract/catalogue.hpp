#pragma once

// The contract's tools as far as their results go: for each tool whose
// structured result is typed here, its published output document and its
// output check; which tools answer with an action result; and the output
// schema offered to clients for any tool name.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quv::contract {

// Nothing when a tool's structured result passes, else the text saying why not.
using OutputCheck = std::optional<std::string> (*)(const boost::json::value&);

struct ContractToolEntry {
  std::string_view name;
  std::optional<boost::json::value> output_schema;
  OutputCheck output_check = nullptr;
};

// Built once, on first use, from any thread; sorted by name, read-only after.
const std::vector<ContractToolEntry>& contract_tool_catalogue();

// The entry of exactly this name, if any.
const ContractToolEntry* find_contract_tool(std::string_view name);

// True for the twenty action tools whose structured result is an action
// result (names compared exactly).
bool returns_action_result(std::string_view tool);

// The output schema clients are offered for a tool: its own document (the
// action result's for the action tools), or any object that carries a
// `refusal`, `status` or `code` member. None for a tool without a document.
std::optional<boost::json::value> tool_output_schema(std::string_view tool);

}  // namespace quv::contract
