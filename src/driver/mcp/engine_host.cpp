#include "driver/mcp/engine_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/json_tree.hpp"
#include "driver/authorization/risk.hpp"
#include "driver/contract/listing.hpp"
#include "driver/engine/admission.hpp"
#include "driver/engine/runtime.hpp"
#include "driver/mcp/result_envelope.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::mcp {

using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

bool names_own_process(const value* pid) {
  const auto own = static_cast<std::int64_t>(::getpid());
  if (!pid) return false;
  if (pid->is_int64()) return pid->get_int64() == own;
  return pid->is_uint64() && pid->get_uint64() == static_cast<std::uint64_t>(own);
}

// A content item with its members in the order MCP documents them, any
// other member after them in byte order.
void write_content_item(velmoran::json::Writer& w, const value& item) {
  const auto* o = item.if_object();
  if (!o) {
    velmoran::json::write_sorted(w, item);
    return;
  }
  static constexpr std::string_view kOrder[] = {"type", "text", "data", "mimeType", "annotations"};
  w.begin_object();
  for (auto name : kOrder) {
    if (const value* member = o->if_contains(name)) {
      w.key(name);
      velmoran::json::write_sorted(w, *member);
    }
  }
  std::vector<std::string_view> rest;
  for (const auto& member : *o) {
    if (std::find(std::begin(kOrder), std::end(kOrder), member.key()) == std::end(kOrder)) rest.push_back(member.key());
  }
  std::sort(rest.begin(), rest.end());
  for (auto name : rest) {
    w.key(name);
    velmoran::json::write_sorted(w, o->at(name));
  }
  w.end_object();
}

}  // namespace

value tool_result_json(const engine::ToolResult& result) {
  array content;
  for (const auto& item : result.content) {
    if (item.text) {
      content.push_back(object{{"text", *item.text}, {"type", "text"}});
    } else {
      content.push_back(item.other);
    }
  }
  object out{{"content", std::move(content)}};
  if (result.is_error) out["isError"] = *result.is_error;
  if (result.structured) out["structuredContent"] = *result.structured;
  return out;
}

value sorted_tool_result_json(const engine::ToolResult& result) {
  value out = tool_result_json(result);
  velmoran::json::sort_keys(out);
  return out;
}

std::string write_call_tool_result(const engine::ToolResult& result) {
  velmoran::json::Writer w(256);
  w.begin_object();
  w.key("content");
  w.begin_array();
  for (const auto& item : result.content) {
    if (item.text) {
      w.begin_object();
      w.key("type");
      w.string("text");
      w.key("text");
      w.string(*item.text);
      w.end_object();
    } else {
      write_content_item(w, item.other);
    }
  }
  w.end_array();
  if (result.is_error) {
    w.key("isError");
    w.boolean(*result.is_error);
  }
  if (result.structured) {
    w.key("structuredContent");
    velmoran::json::write_sorted(w, *result.structured);
  }
  w.end_object();
  return std::move(w).str();
}

value EngineToolHost::list_tools() {
  const auto& registry = runtime_->registry();
  contract::ToolTableView table{registry.names(), [&](std::string_view name) -> const engine::ToolDescriptor* {
                                  const auto* entry = registry.find(name);
                                  return entry ? &entry->live : nullptr;
                                }};
  contract::ListingContext context{runtime_->policies(), &engine::describe_tool_risk,
                                   &authorization::enforcement_adapter_inventory};
  return contract::tool_list_document(table, context);
}

std::optional<std::string> own_process_refusal(std::string_view name, const object& arguments) {
  if (!engine::guards_own_process(policy::canonical_tool_name(name))) return std::nullopt;
  const value* target = arguments.if_contains("target");
  const object* target_object = target ? target->if_object() : nullptr;
  if (names_own_process(arguments.if_contains("pid")) ||
      (target_object && names_own_process(target_object->if_contains("pid")))) {
    return "Permission denied: Quv Driver refuses operations that target its own process";
  }
  return std::nullopt;
}

ToolAnswer engine_tool_answer(const engine::ToolResult& result, bool sorted) {
  using Kind = engine::FrontEndRefusal::Kind;
  if (const auto& refused = result.front_end_refusal) {
    if (refused->kind == Kind::unknown_tool) return UnknownTool{};
    if (refused->kind == Kind::policy) return mcp_error_result(refused->text, object{{"code", "permission_denied"}});
  }
  return sorted ? sorted_tool_result_json(result) : tool_result_json(result);
}

bool EngineToolHost::has_tool(std::string_view name) { return runtime_->registry().find(name) != nullptr; }

bool EngineToolHost::advertises_tool(std::string_view name) {
  return has_tool(name) && policy::tool_visible_under_policies(runtime_->policies(), name);
}

boost::asio::awaitable<ToolAnswer> EngineToolHost::invoke_tool(std::string name, value arguments,
                                                              engine::CallOptions options) {
  auto result = co_await engine::call_tool(runtime_, std::move(name), std::move(arguments), std::move(options));
  if (!result) co_return velmoran::fail("runtime has been shut down");
  co_return engine_tool_answer(*result, false);
}

}  // namespace quv::mcp
