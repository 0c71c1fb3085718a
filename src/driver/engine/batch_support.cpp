#include "driver/engine/batch_support.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/unicode/unicode.hpp"

namespace quv::engine {

namespace text = velmoran::text;
using boost::json::object;
using boost::json::value;

std::optional<std::string> first_result_text(const ToolResult& result) {
  for (const auto& item : result.content) {
    if (item.text && !text::is_blank(*item.text)) return std::string(text::trim(*item.text));
  }
  return std::nullopt;
}

std::vector<std::string> step_tool_key_candidates(const object& step) {
  std::vector<std::string> out;
  bool has_tool = step.contains("tool");
  for (const auto& m : step) {
    std::string_view key = m.key();
    if (key == "tool" || key == "args" || key == "expect" || key == "wait_for" || key == "timeout_ms") continue;
    if (m.value().is_null()) continue;
    if (has_tool && m.value().is_object() && m.value().get_object().empty()) continue;
    out.emplace_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_stale_element_failure(const ToolResult& result) {
  auto stale_code = [](std::string_view code) {
    return code == "stale_element_token" || code == "element_outside_target_window";
  };
  if (result.structured) {
    const value* code = nullptr;
    if (const auto* o = result.structured->if_object(); o && o->contains("code")) {
      code = o->if_contains("code");
    } else {
      boost::system::error_code ec;
      code = result.structured->find_pointer("/refusal/code", ec);
    }
    if (code && code->is_string() && stale_code(code->get_string())) return true;
  }
  auto first = first_result_text(result);
  if (!first) return false;
  for (std::string_view needle : {"element_outside_target_window", "element_token is stale", "-25202"}) {
    if (first->find(needle) != std::string::npos) return true;
  }
  return false;
}

std::vector<const value*> skip_zero_size_frames(const boost::json::array& entries) {
  auto side = [](const object& frame, std::string_view short_name, std::string_view long_name) -> const value* {
    if (const auto* v = frame.if_contains(short_name)) return v;
    return frame.if_contains(long_name);
  };
  auto empty = [](const value* v) { return v && v->is_number() && v->to_number<double>() <= 0; };
  std::vector<const value*> out;
  for (const auto& entry : entries) {
    const value* frame = entry.is_object() ? entry.get_object().if_contains("frame") : nullptr;
    if (frame && frame->is_object() &&
        (empty(side(frame->get_object(), "w", "width")) || empty(side(frame->get_object(), "h", "height")))) {
      continue;
    }
    out.push_back(&entry);
  }
  return out;
}

bool app_name_matches(const value& name, std::string_view query) {
  if (!name.is_string()) return false;
  std::string have = text::unicode_full_lower(text::trim(name.get_string()));
  std::string want = text::unicode_full_lower(text::trim(query));
  return have.find(want) != std::string::npos;
}

std::vector<std::int64_t> find_running_app_pids(const boost::json::array& apps, std::string_view query) {
  std::vector<std::int64_t> out;
  for (const auto& app : apps) {
    const auto* o = app.if_object();
    if (!o) continue;
    const auto* bundle = o->if_contains("bundle_id");
    const auto* name = o->if_contains("name");
    bool matches = (bundle && bundle->is_string() && text::ascii_iequals(bundle->get_string(), query)) ||
                   (name && app_name_matches(*name, query));
    if (!matches) continue;
    const auto* pid = o->if_contains("pid");
    if (pid && pid->is_int64() && pid->get_int64() > 0) out.push_back(pid->get_int64());
    if (pid && pid->is_uint64() && pid->get_uint64() > 0 &&
        pid->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out.push_back(static_cast<std::int64_t>(pid->get_uint64()));
    }
  }
  return out;
}

}  // namespace quv::engine
