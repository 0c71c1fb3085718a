#include "driver/input/readers.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"
#include "driver/contract/conventions.hpp"

namespace quv::input {

using boost::json::object;
using engine::member;

namespace {

constexpr std::string_view kMissingPid = "Missing required integer field: pid";

const value* present(const value& arguments, std::string_view key) {
  const value* v = member(arguments, key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

std::optional<std::string> string_arg(const value& arguments, std::string_view key) {
  const value* v = present(arguments, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::expected<std::string, ToolResult> get_string_arg(const value& arguments, std::string_view key) {
  auto text = string_arg(arguments, key);
  if (!text) return std::unexpected(engine::tool_error_result("Missing required string field: " + std::string(key)));
  return std::move(*text);
}

std::string string_arg_or(const value& arguments, std::string_view key, std::string_view fallback) {
  return string_arg(arguments, key).value_or(std::string(fallback));
}

std::optional<double> number_arg(const value& arguments, std::string_view key) {
  const value* v = present(arguments, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

std::optional<std::uint64_t> unsigned_arg(const value& arguments, std::string_view key) {
  const value* v = present(arguments, key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::uint64_t unsigned_arg_or(const value& arguments, std::string_view key, std::uint64_t fallback) {
  return unsigned_arg(arguments, key).value_or(fallback);
}

bool flag_arg(const value& arguments, std::string_view key) {
  const value* v = present(arguments, key);
  return v && v->is_bool() && v->get_bool();
}

std::vector<std::string> string_list_arg(const value& arguments, std::string_view key) {
  std::vector<std::string> out;
  const value* v = present(arguments, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

std::expected<std::int64_t, ToolResult> integer_arg(const value& arguments) {
  const value* v = present(arguments, "pid");
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::unexpected(engine::tool_error_result(std::string(kMissingPid)));
}

std::expected<std::uint32_t, ToolResult> pid_arg(const value& arguments) {
  const auto pid = unsigned_arg(arguments, "pid");
  if (!pid) return std::unexpected(engine::tool_error_result(std::string(kMissingPid)));
  if (*pid > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(engine::tool_error_result(fmt::format("Field pid is out of range for u32: {}", *pid)));
  }
  return static_cast<std::uint32_t>(*pid);
}

DeliveryChoice delivery_mode_arg(const value& arguments) {
  const value* v = member(arguments, "delivery_mode");
  if (!v || !v->is_string() || v->get_string().size() != 10) return DeliveryChoice::unspecified;
  const std::string folded = velmoran::text::ascii_lower(v->get_string());
  if (folded == "background") return DeliveryChoice::background;
  if (folded == "foreground") return DeliveryChoice::foreground;
  return DeliveryChoice::unspecified;
}

ToolResult text_result(std::string text) { return engine::text_tool_result(std::move(text)); }

std::expected<LegacyClickInput, ToolResult> parse_legacy_click(const value& arguments) {
  object kept;
  if (const auto* o = arguments.if_object()) {
    for (std::string_view key : {"x", "y", "target", "scope", "session", "button", "count"}) {
      if (const auto* v = o->if_contains(key)) kept[key] = *v;
    }
  }
  auto read = contract::read_tree<LegacyClickInput>(value(std::move(kept)));
  if (read) return std::move(*read);
  const std::string reason = read.error().message;
  ToolResult r = engine::tool_error_result("click: invalid arguments: " + reason);
  r.structured = object{{"code", "invalid_arguments"}, {"tool", "click"}, {"detail", reason}};
  return std::unexpected(std::move(r));
}

velmoran::Result<std::optional<contract::ActionTarget>> parse_action_target_value(const value& v) {
  if (v.is_null()) return std::optional<contract::ActionTarget>();
  auto read = contract::read_tree<contract::ActionTarget>(v);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<contract::ActionTarget>(std::move(*read));
}

const contract::PublishedContractEntry& typed_input_entry(std::string_view tool) {
  const auto* entry = contract::find_published_contract(tool);
  if (!entry) contract::contract_stop("typed tool input is indexed in the published contract");
  return *entry;
}

}  // namespace quv::input
