#include "driver/contract/listing.hpp"

#include <algorithm>
#include <array>

#include "driver/contract/deprecations.hpp"
#include "driver/contract/typed_inputs.hpp"

namespace quv::contract {

namespace {

constexpr std::string_view kRemovalDate = "2026-11-26";

constexpr std::array<ToolDeprecation, 3> kDeprecations = {{
    {"replay_trajectory",
     "call the recorded steps yourself with run_steps (replay clicks blindly from old "
     "coordinates; keep start_recording for recording)"},
    {"install_ffmpeg",
     "install ffmpeg with your package manager (brew install ffmpeg, winget install Gyan.FFmpeg, "
     "or apt/dnf/pacman install ffmpeg)"},
    {"get_accessibility_tree",
     "list_windows and list_apps for what is open, and get_window_state for one window's "
     "accessibility tree"},
}};

std::string guide_call(std::string_view topic) {
  return "`get_guide({topic:\"" + std::string(topic) + "\"})`";
}

std::optional<std::string> guide_hint(std::string_view tool) {
  struct Hint {
    std::string_view tool, label, topic;
  };
  static constexpr std::array<Hint, 7> kHints = {{
      {"drag", "Limits and fallbacks", "drag"},
      {"run_steps", "Batching rules", "batching"},
      {"run_script", "Batching rules", "batching"},
      {"invoke_menu", "Menu paths and refusals", "menus"},
      {"browser_prepare", "Setup and recovery", "browser"},
      {"get_browser_state", "Setup and recovery", "browser"},
      {"check_permissions", "How to get them granted", "permissions"},
  }};
  if (tool == "click" || tool == "type_text" || tool == "press_key") {
    return "Several known actions: one `run_steps` (" + guide_call("batching") + ").";
  }
  for (const auto& h : kHints) {
    if (h.tool == tool) return std::string(h.label) + ": " + guide_call(h.topic) + ".";
  }
  return std::nullopt;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view risk_class_name(RiskClass c) {
  static constexpr std::array<std::string_view, 6> kNames = {"r0", "r1", "r2",
                                                             "r3", "r4", "unclassified"};
  return kNames[static_cast<std::size_t>(c)];
}

std::string_view enforcement_name(RiskEnforcement e) {
  static constexpr std::array<std::string_view, 3> kNames = {"active", "metadata_only",
                                                             "not_exposed"};
  return kNames[static_cast<std::size_t>(e)];
}

bool numeric_property(const boost::json::value& schema, std::string_view pointer) {
  boost::system::error_code ec;
  const auto* type = schema.find_pointer(pointer, ec);
  return type && type->is_string() && (type->get_string() == "number" || type->get_string() == "integer");
}

}  // namespace

const ToolDeprecation* deprecation_of(std::string_view tool) {
  auto at = std::find_if(kDeprecations.begin(), kDeprecations.end(),
                         [&](const ToolDeprecation& d) { return d.tool == tool; });
  return at == kDeprecations.end() ? nullptr : &*at;
}

std::vector<std::string> tool_capabilities(std::string_view tool, const boost::json::value& schema,
                                           std::vector<std::string> ids) {
  boost::system::error_code ec;
  const auto* mode = schema.find_pointer("/properties/delivery_mode", ec);
  if (mode && mode->is_object() && !contains(ids, "input.delivery_mode")) {
    ids.emplace_back("input.delivery_mode");
  }
  if (tool == "scroll" && numeric_property(schema, "/properties/x/type") &&
      numeric_property(schema, "/properties/y/type")) {
    ids.emplace_back("input.scroll.coordinates");
  }
  return ids;
}

boost::json::object risk_document(const ToolRiskProfile& risk) {
  return {{"class", risk_class_name(risk.risk_class)},
          {"enforcement", enforcement_name(risk.enforcement)},
          {"operation_sensitive", risk.operation_sensitive},
          {"version", "1"}};
}

namespace {

std::string composed_description(const DriverToolDescriptor& d) {
  if (const auto* deprecated = deprecation_of(d.name)) {
    return "DEPRECATED, removed in the first release after " + std::string(kDeprecationRemovalDay) +
           ". Instead: " + std::string(deprecated->replacement) + ". " + d.description;
  }
  if (auto hint = guide_hint(d.name)) return d.description + " " + *hint;
  return d.description;
}

// Members inserted in byte order of their keys, as every object the engine
// builds is written.
boost::json::object listing_entry(const ListingContext& context, const DriverToolDescriptor& d) {
  boost::json::value schema = d.input_schema;
  boost::json::array capabilities;
  for (auto& id : tool_capabilities(d.name, schema, context.capability_ids(d.name))) capabilities.emplace_back(id);
  ToolRiskProfile risk = context.risk_profile(d.name);
  boost::json::object entry;
  entry["annotations"] = {{"destructiveHint", d.annotations.destructive},
                          {"idempotentHint", d.annotations.idempotent},
                          {"openWorldHint", d.annotations.open_world},
                          {"readOnlyHint", d.annotations.read_only}};
  entry["capabilities"] = std::move(capabilities);
  if (const auto* deprecated = deprecation_of(d.name)) {
    entry["deprecated"] = {{"removal_after", kRemovalDate},
                           {"replacement", deprecated->replacement}};
  }
  entry["description"] = composed_description(d);
  entry["inputSchema"] = std::move(schema);
  entry["name"] = d.name;
  if (auto output = tool_output_schema(d.name)) entry["outputSchema"] = std::move(*output);
  entry["risk"] = risk_document(risk);
  return entry;
}

}  // namespace

std::vector<boost::json::object> list_tools_for_caller(const ToolTableView& table,
                                                       const ListingContext& context) {
  std::vector<boost::json::object> entries;
  for (const auto& name : table.names) {
    if (!policy::tool_visible_under_policies(context.policies, name)) continue;
    if (const auto* d = table.descriptor(name)) entries.push_back(listing_entry(context, *d));
  }
  return entries;
}

boost::json::value tool_list_document(const ToolTableView& table, const ListingContext& context) {
  boost::json::array tools;
  for (auto& entry : list_tools_for_caller(table, context)) tools.emplace_back(std::move(entry));
  return boost::json::object{{"capability_version", "1"},
                             {"enforcement_adapters", context.enforcement_adapters()},
                             {"schema_version", "1"},
                             {"tools", std::move(tools)}};
}

}  // namespace quv::contract
