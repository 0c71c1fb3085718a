/*
 * Turns a tool's raw result into the envelope a client receives. Error results are given a
 * structured object with an outcome key, and successes are held to the tool's output contract
 * where it publishes one. A success that breaks the contract is wrapped in an error that carries
 * the original along, because the tool may already have acted. Compiled validators are kept per
 * tool behind a mutex, failures included. Results from a daemon pass a schema comparison first and
 * then take the same path.
 */
#include "driver/mcp/result_envelope.hpp"

#include "base/log.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/engine/recovery_hint.hpp"
#include "driver/engine/tool.hpp"

namespace quv::mcp {

using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

constexpr std::string_view kLogTarget = "quv_driver_core::mcp_result";

void warn(std::string_view message, std::string_view tool) {
  velmoran::log::warn(kLogTarget, message, {{"tool", std::string(tool)}});
}

value output_mismatch(std::string_view tool, const value& result, std::string_view why) {
  return check_structured_output(result, "internal output mismatch for " + std::string(tool) + ": " + std::string(why));
}

// Why the structured content does not hold to the tool's contract, if so.
std::optional<std::string> contract_breach(std::string_view tool, const value& structured, OutputSchemaCache& cache) {
  // The entry comes back by value, so validation runs outside the cache's lock and moving the
  // message out leaves the cached one intact.
  auto entry = cache.lookup(tool);
  if (auto* error = std::get_if<std::string>(&entry)) return std::move(*error);
  const auto& validator = *std::get<0>(entry);
  if (!validator.is_valid(structured)) return "structured content does not match the advertised output schema";
  // A second gate after the schema: content the validator accepts can still be refused by the
  // typed reader, whose message is then the reason.
  auto typed = contract::read_typed_output(tool, structured);
  if (auto* refused = std::get_if<contract::TypedOutputRefused>(&typed)) return std::move(refused->message);
  return std::nullopt;
}

}  // namespace

value mcp_error_result(std::string_view message, object structured) {
  return object{{"content", array{object{{"text", message}, {"type", "text"}}}},
                {"isError", true},
                {"structuredContent", std::move(structured)}};
}

// A malformed result says nothing about whether the tool's side effects took place, so the state
// is given as unknown and the text warns against a blind retry.
value internal_error_result(std::string_view message) {
  return mcp_error_result(std::string(message) + "; the tool may have executed. Verify state before retrying.",
                          object{{"code", "tool_output_invalid"}, {"execution_state", "unknown"}});
}

// The error text comes first and the original content items follow, so a result with two items
// ends up with three. The original structured content is kept under "invalid_output", even if it
// is null. Other members are dropped, and a result that is no object leaves just the error.
value check_structured_output(const value& result, std::string_view message) {
  value replaced = internal_error_result(message);
  auto& out = replaced.get_object();
  const auto* r = result.if_object();
  if (const value* content = r ? r->if_contains("content") : nullptr; content && content->is_array()) {
    auto& items = out["content"].get_array();
    for (const auto& item : content->get_array()) items.push_back(item);
  }
  if (const value* structured = r ? r->if_contains("structuredContent") : nullptr) {
    out["structuredContent"].get_object()["invalid_output"] = *structured;
  }
  return replaced;
}

// The lock is held while the schema is fetched and compiled, so concurrent callers do not prepare
// the same tool twice. A missing or invalid schema is stored as its message and is not tried again
// on later lookups.
OutputSchemaCache::Entry OutputSchemaCache::lookup(std::string_view tool) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(tool); it != entries_.end()) return it->second;
  Entry prepared = std::string("advertised output schema unavailable");
  if (auto schema = advertised_(tool)) {
    auto compiled = contract::SchemaValidator::compile(*schema);
    if (compiled) {
      prepared = std::make_shared<const contract::SchemaValidator>(std::move(*compiled));
    } else {
      prepared = "invalid advertised output schema: " + compiled.error().message;
    }
  }
  return entries_.emplace(std::string(tool), std::move(prepared)).first->second;
}

// Includes tools whose schema was missing or did not compile, since they have entries too.
std::size_t OutputSchemaCache::preparations() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

OutputSchemaCache& output_schema_cache() {
  static OutputSchemaCache cache(&contract::tool_output_schema);
  return cache;
}

// Action tools and list_windows count as publishing a schema without a look at the published
// contracts.
bool publishes_output_schema(std::string_view tool) {
  if (contract::is_action_tool(tool) || tool == "list_windows") return true;
  const auto* entry = contract::find_published_contract(tool);
  return entry && entry->has_output_schema;
}

value shape_tool_result(std::string_view tool, value result, bool publishes_schema, OutputSchemaCache& cache) {
  auto* o = result.if_object();
  if (!o) {
    return internal_error_result("internal result mismatch for " + std::string(tool) + ": tool result is not an object");
  }
  // Only a boolean true marks an error; an isError of another type is handled as a success.
  if (const value* flag = o->if_contains("isError"); flag && flag->is_bool() && flag->get_bool()) {
    // Absent or null content becomes an empty object, and another non-object is wrapped: "boom"
    // turns into {"detail":"boom"}. The default code is then added unless an outcome key is
    // already there.
    value structured = o->contains("structuredContent") ? std::move((*o)["structuredContent"]) : value(nullptr);
    if (structured.is_null()) {
      structured = object{};
    } else if (!structured.is_object()) {
      structured = object{{"detail", std::move(structured)}};
    }
    if (!engine::has_outcome_key(structured.get_object())) structured.get_object()["code"] = "tool_invocation_failed";
    (*o)["structuredContent"] = std::move(structured);
    return result;
  }
  if (!publishes_schema) return result;
  const value* structured = o->if_contains("structuredContent");
  if (!structured || structured->is_null()) {
    warn("successful tool result declared an output schema but carried no structured content", tool);
    return output_mismatch(tool, result, "tool advertises an output schema but returned no structured content");
  }
  // Content with an outcome key is let through before the schema is consulted, even though the
  // result is not marked as an error.
  if (const auto* so = structured->if_object(); so && engine::has_outcome_key(*so)) return result;
  if (auto breach = contract_breach(tool, *structured, cache)) {
    warn("successful tool result carried structured content its output schema rejects", tool);
    return output_mismatch(tool, result, *breach);
  }
  return result;
}

value annotate_tool_result(std::string_view tool, value result) {
  return shape_tool_result(tool, std::move(result), publishes_output_schema(tool));
}

// Having no schema of our own for the tool counts as a mismatch, just as a differing one does.
std::optional<std::string> daemon_output_schema_mismatch(std::string_view tool, const value& daemon_schema) {
  auto ours = contract::tool_output_schema(tool);
  if (ours && engine::json_identical(*ours, daemon_schema)) return std::nullopt;
  return "incompatible daemon output schema for " + std::string(tool) + "; use matching proxy and daemon versions";
}

velmoran::Result<value> check_daemon_output_schema(std::string_view tool, value result,
                                                   const std::optional<value>& daemon_schema) {
  // A mismatch fails the call before the result is looked at. Without a daemon schema, a success
  // passes unvalidated, but error results are still shaped.
  if (daemon_schema) {
    if (auto mismatch = daemon_output_schema_mismatch(tool, *daemon_schema)) return velmoran::fail(std::move(*mismatch));
  }
  return shape_tool_result(tool, std::move(result), daemon_schema.has_value());
}

}  // namespace quv::mcp
