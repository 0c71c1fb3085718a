#include "driver/frontends/proxy_tools.hpp"

#include "driver/contract/catalogue.hpp"
#include "driver/contract/listing.hpp"
#include "driver/engine/classification.hpp"
#include "driver/mcp/meta.hpp"
#include "driver/mcp/result_envelope.hpp"
#include "driver/pipe/client.hpp"

namespace quv::frontends {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using velmoran::fail;

namespace {

const value* member(const value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool hint(const object& entry, std::string_view key) {
  const value* v = entry.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

value mcp_tool_entry(const object& entry) {
  const std::string name(entry.at("name").get_string());
  object out;
  const value* input = entry.if_contains("input_schema");
  out["inputSchema"] = input ? *input : value(object{{"properties", object{}}, {"type", "object"}});
  out["annotations"] = object{{"destructiveHint", hint(entry, "destructive")},
                              {"idempotentHint", hint(entry, "idempotent")},
                              {"openWorldHint", hint(entry, "open_world")},
                              {"readOnlyHint", hint(entry, "read_only")}};
  if (const value* caps = entry.if_contains("capabilities"); caps && caps->is_array()) {
    out["capabilities"] = *caps;
  } else {
    array ids;
    for (const auto& id : contract::tool_capabilities(name, out["inputSchema"], contract::capability_for_tool(name))) {
      ids.emplace_back(id);
    }
    out["capabilities"] = std::move(ids);
  }
  if (const value* deprecated = entry.if_contains("deprecated")) out["deprecated"] = *deprecated;
  const value* description = entry.if_contains("description");
  out["description"] = description ? *description : value("");
  out["name"] = name;
  if (const value* output = entry.if_contains("output_schema")) out["outputSchema"] = *output;
  const value* risk = entry.if_contains("risk");
  out["risk"] = risk ? *risk : value(contract::risk_document(engine::describe_tool_risk(name)));
  return out;
}

const value* first_named(const ProxyToolList& list, std::string_view name) {
  const value* tools = member(list.document, "tools");
  if (!tools || !tools->is_array()) return nullptr;
  return mcp::advertised_tool(tools->get_array(), name);
}

}  // namespace

velmoran::Result<ProxyToolList> proxy_tool_list(const std::string& socket, const pipe::DaemonResponse& answer) {
  if (!answer.ok) {
    return fail("daemon refused tool list on " + socket + ": " + answer.error.value_or("(no error message)"));
  }
  if (!answer.result) return fail("daemon list response missing `result` field");
  const value* tools = member(*answer.result, "tools");
  if (!tools || !tools->is_array()) return fail("daemon list response missing `tools` array");
  for (const auto& entry : tools->get_array()) {
    const value* name = member(entry, "name");
    if (!name || !name->is_string()) return fail("daemon tool entry missing name");
    if (const value* advertised = member(entry, "output_schema")) {
      if (auto mismatch = mcp::daemon_output_schema_mismatch(name->get_string(), *advertised)) {
        return fail(std::move(*mismatch));
      }
    }
  }
  array entries;
  for (const auto& entry : tools->get_array()) entries.push_back(mcp_tool_entry(entry.get_object()));
  const value* capability = member(*answer.result, "capability_version");
  const value* schema = member(*answer.result, "schema_version");
  const value* owner = member(*answer.result, "tool_observation_owner");
  ProxyToolList list;
  list.document = object{{"capability_version", capability ? *capability : value("1")},
                         {"schema_version", schema ? *schema : value("1")},
                         {"tools", std::move(entries)}};
  list.observation_owner = owner && owner->is_string() && owner->get_string() == "daemon";
  return list;
}

velmoran::Result<ProxyToolList> load_daemon_tool_list(const std::string& socket, const std::string& session_id) {
  pipe::DaemonRequest request{"list"};
  request.session_id = session_id;
  auto answer = pipe::send_daemon_request(socket, request);
  if (!answer) return std::unexpected(answer.error());
  return proxy_tool_list(socket, *answer);
}

bool tool_list_has(const ProxyToolList& list, std::string_view name) {
  return name == "run_actions" || name == "type_text_chars" || tool_list_advertises(list, name);
}

bool tool_list_advertises(const ProxyToolList& list, std::string_view name) {
  return first_named(list, name) != nullptr;
}

std::optional<value> tool_output_schema(const ProxyToolList& list, std::string_view name) {
  const value* entry = first_named(list, name);
  if (!entry && name == "type_text_chars") entry = first_named(list, "type_text");
  if (!entry && name == "run_actions") entry = first_named(list, "run_steps");
  const value* schema = entry ? member(*entry, "outputSchema") : nullptr;
  if (!schema) return std::nullopt;
  return *schema;
}

}  // namespace quv::frontends
