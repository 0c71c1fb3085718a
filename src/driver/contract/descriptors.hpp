#pragma once

// What the engine knows of a tool from its descriptor, how a contract entry
// becomes one for the tools whose documents are the live ones, and the
// adjustment of a tool's input document before it is shown or used to
// judge arguments.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "driver/contract/catalogue.hpp"

namespace quv::contract {

struct DriverToolDescriptor {
  std::string name;
  std::string description;
  boost::json::value input_schema;
  ToolAnnotations annotations;
  friend bool operator==(const DriverToolDescriptor&, const DriverToolDescriptor&) = default;
};

// Only an entry whose documents are the live ones may stand for its tool;
// a portable subset stops the program.
DriverToolDescriptor tool_descriptor_from_contract(ContractToolDescriptor entry);

// The descriptor of the contract-backed tool of exactly this name, built
// once for the process on first use and shared; none when the catalogue
// has no such entry (the tool's owner stops with its own text).
const DriverToolDescriptor* contract_tool_descriptor(std::string_view name);

// The nine tools whose calls may name the window revision they were
// planned from.
bool is_revision_checked_tool(std::string_view tool);

// The seven tools whose `target` is the contract's.
bool accepts_per_call_target(std::string_view tool);

// The published schema of a member the engine reads beside a tool's own:
// "session" or "ui_tree_revision".
const boost::json::object& engine_member_schema(std::string_view key);

// A copy of the document with, in its "properties": a `session` when the
// document is closed and has none; a `ui_tree_revision` for a
// revision-checked tool that has none; and the contract entry's `target`
// for a tool that takes it, replacing its own. None of them required.
// Anything without an object "properties" comes back as it is.
boost::json::value patch_live_input_schema(std::string_view tool, const boost::json::value& schema);

}  // namespace quv::contract
