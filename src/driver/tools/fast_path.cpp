#include "driver/tools/fast_path.hpp"

#include <boost/json/object.hpp>

#include "driver/engine/driver_config.hpp"

namespace quv::tools {

using boost::json::object;
using boost::json::value;

void write_fast_path_delta(engine::ToolResult& result, value delta) {
  if (!result.structured || !result.structured->is_object()) result.structured = object{};
  auto& o = result.structured->get_object();
  auto* member = o.if_contains("fast_path");
  if (!member || !member->is_object()) {
    o["fast_path"] = object{{"mode", engine::fast_path_name_value()}};
    member = o.if_contains("fast_path");
  }
  member->get_object()["delta"] = std::move(delta);
}

void fold_fast_path_reread(engine::ToolResult& result, engine::ToolResult reread) {
  if (reread.error()) {
    write_fast_path_delta(result, object{{"error", true}});
    return;
  }
  const auto copied = [&](std::string_view key) -> value {
    if (!reread.structured || !reread.structured->is_object()) return nullptr;
    const auto* v = reread.structured->get_object().if_contains(key);
    return v ? *v : value(nullptr);
  };
  value delta = object{{"snapshot_id", copied("snapshot_id")}, {"since_status", copied("since_status")}};
  for (auto& item : reread.content) result.content.push_back(std::move(item));
  write_fast_path_delta(result, std::move(delta));
}

}  // namespace quv::tools
