/*
 * Supplies tool descriptors built from the contract catalogue and adjusts a tool's own input
 * schema before use. Descriptors are built on demand, kept in a process-wide map behind a mutex
 * and handed out as shared pointers. The adjustment works on a copy: it takes the engine's members
 * from a schema generated once from `EngineMembers`, and `target` from the tool's catalogue entry.
 * Two fixed name lists decide which tools gain which member.
 */
#include "driver/contract/descriptors.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "driver/contract/conventions.hpp"

namespace quv::contract {

DriverToolDescriptor tool_descriptor_from_contract(ContractToolDescriptor entry) {
  // Any fidelity other than `canonical_runtime` stops here, before the entry's members are moved
  // out.
  if (entry.schema_fidelity != SchemaFidelity::canonical_runtime) {
    contract_stop("portable subset contracts cannot replace live runtime schemas");
  }
  return {std::move(entry.name), std::move(entry.description), std::move(entry.input_schema),
          entry.annotations};
}

const DriverToolDescriptor* contract_tool_descriptor(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<const DriverToolDescriptor>, std::less<>> built;
  // The lock is held across lookup and construction, so callers racing on a new name still get one
  // descriptor. Entries are never removed, which keeps the returned pointers valid while the map
  // grows.
  std::lock_guard lock(mutex);
  if (auto at = built.find(name); at != built.end()) return at->second.get();
  const auto* entry = find_contract_tool(name);
  // A miss is not stored, so an unknown name is looked up in the catalogue again on each call.
  if (!entry) return nullptr;
  // The catalogue entry is copied into the by-value parameter and stays intact. A name whose entry
  // is a portable subset, such as "click", stops the program here and does not return null.
  auto descriptor = std::make_unique<const DriverToolDescriptor>(tool_descriptor_from_contract(*entry));
  return built.emplace(std::string(name), std::move(descriptor)).first->second.get();
}

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view tool) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

// The members the engine reads from a live input beside the tool's own, for
// their schemas.
struct EngineMembers {
  std::optional<std::string> session;
  std::optional<std::uint64_t> ui_tree_revision;
  static constexpr std::string_view json_name = "EngineMembers";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      optional("session", &EngineMembers::session)
          .describe("For multi-call work, prefer a short public session label and repeat it on every call that "
                    "accepts it."),
      optional("ui_tree_revision", &EngineMembers::ui_tree_revision)
          .with_schema(&nonnegative_integer_schema)
          .describe("The `ui_tree_revision` of the get_window_state read this action was planned from. The "
                    "action is refused with `stale_revision`, before any input is delivered, when a later read of "
                    "the same window saw the tree change or the driver has no revision for the window. It covers "
                    "changes a read has observed: the driver does not watch the window between reads.")};
};

// Gives a pointer into the catalogue entry, or null as soon as a step is missing: the entry, an
// object schema, an object "properties", or `target` itself.
const boost::json::value* contract_target_property(std::string_view tool) {
  const auto* entry = find_contract_tool(tool);
  const auto* schema = entry ? entry->input_schema.if_object() : nullptr;
  const auto* properties = schema ? schema->if_contains("properties") : nullptr;
  if (!properties || !properties->is_object()) return nullptr;
  return properties->get_object().if_contains("target");
}

}  // namespace

const boost::json::object& engine_member_schema(std::string_view key) {
  static const boost::json::value schema = input_schema_for<EngineMembers>(false);
  // `at` throws for a key that `EngineMembers` does not declare.
  return schema.at("properties").at(key).as_object();
}

bool is_revision_checked_tool(std::string_view tool) {
  static constexpr std::array<std::string_view, 9> kTools = {
      "drag",      "click",   "scroll",      "hotkey",      "type_text",
      "press_key", "set_value", "right_click", "double_click"};
  return one_of(kTools, tool);
}

bool accepts_per_call_target(std::string_view tool) {
  static constexpr std::array<std::string_view, 7> kTools = {
      "drag", "click", "scroll", "hotkey", "type_text", "press_key", "move_cursor"};
  return one_of(kTools, tool);
}

boost::json::value patch_live_input_schema(std::string_view tool, const boost::json::value& schema) {
  boost::json::value patched = schema;
  auto* root = patched.if_object();
  if (!root) return patched;
  const auto* additional = root->if_contains("additionalProperties");
  // Only a literal false closes a document. An absent value, true or a schema such as {} leaves it
  // open, and an open document gains no `session`.
  bool closed = additional && additional->is_bool() && !additional->get_bool();
  auto* found = root->if_contains("properties");
  auto* properties = found ? found->if_object() : nullptr;
  if (!properties) return patched;
  if (closed && !properties->contains("session")) properties->emplace("session", engine_member_schema("session"));
  // Unlike `session`, this does not depend on the document being closed.
  if (is_revision_checked_tool(tool) && !properties->contains("ui_tree_revision")) {
    properties->emplace("ui_tree_revision", engine_member_schema("ui_tree_revision"));
  }
  if (accepts_per_call_target(tool)) {
    // Assignment, not `emplace`, because the contract's `target` must win over one the tool
    // already has.
    if (const auto* target = contract_target_property(tool)) (*properties)["target"] = *target;
  }
  return patched;
}

}  // namespace quv::contract
