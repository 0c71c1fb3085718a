#include "driver/history/tools.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/results.hpp"

namespace quv::history {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

constexpr std::string_view kDeprecated =
    "Deprecated, removal planned in the release after 26 Nov 2026. Do not call this unless the user asks about "
    "Computer History. ";

// The query's table, for its schema; the tool reads the members with its own
// texts.
struct QueryInput {
  std::optional<std::int64_t> limit;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> since_sequence, until_sequence;
  static constexpr std::string_view json_name = "QueryInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = QueryInput;
  static constexpr auto json_fields = std::tuple{
      contract::optional("limit", &S::limit).with_schema(+[] { return contract::bounded_integer_schema(1, 200); }),
      contract::optional("session_id", &S::session_id).with_schema(+[] {
        boost::json::object s = contract::nonempty_string_schema();
        s["maxLength"] = 128;
        return s;
      }),
      contract::optional("since_sequence", &S::since_sequence).with_schema(&contract::positive_integer_schema),
      contract::optional("until_sequence", &S::until_sequence).with_schema(&contract::positive_integer_schema)};
};

template <class T>
boost::json::value history_input_schema() {
  return contract::input_schema_for<T>(false, contract::EmptyRequired::left_out, contract::Inner::as_declared);
}

engine::ToolDescriptor history_query_descriptor() {
  engine::ToolDescriptor d;
  d.name = "history_query";
  d.description = std::string(kDeprecated) +
                  "Reads metadata-only encrypted local history (opt-in); omits screen and page content, geometry, "
                  "and inferred user intent. Results may enter model context. Requires the existing permission "
                  "and capability-manifest checks for this exact operation. This read does not enable, pause, "
                  "resume, disable, or delete history.";
  d.input_schema = history_input_schema<QueryInput>();
  d.annotations = {true, false, false, false};
  return d;
}

engine::ToolDescriptor history_status_descriptor() {
  engine::ToolDescriptor d;
  d.name = "history_status";
  d.description = std::string(kDeprecated) +
                  "Reports whether the opt-in encrypted local history is admitted, enabled, healthy, paused, or "
                  "dropping events. Metadata-only; never returns history entries, screen or page content, "
                  "geometry, or inferred user intent, and does not change history lifecycle state.";
  d.input_schema = history_input_schema<contract::NoArguments>();
  d.annotations = {true, false, true, false};
  return d;
}

ToolResult coded(std::string text, std::string_view code) {
  ToolResult r = engine::tool_error_result(std::move(text));
  r.structured = object{{"code", code}};
  return r;
}

class StatusTool final : public engine::DriverTool {
 public:
  explicit StatusTool(std::shared_ptr<HistoryStore> store) : store_(std::move(store)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor d = history_status_descriptor();
    return d;
  }
  boost::asio::awaitable<ToolResult> invoke(const engine::CallScope&, value) const override {
    ToolResult r = engine::text_tool_result("Computer History status returned as structured metadata.");
    r.structured = history_status_value(store_->history_status_snapshot());
    co_return r;
  }

 private:
  std::shared_ptr<HistoryStore> store_;
};

class QueryTool final : public engine::DriverTool {
 public:
  explicit QueryTool(std::shared_ptr<HistoryStore> store) : store_(std::move(store)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor d = history_query_descriptor();
    return d;
  }
  boost::asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    auto query = read_history_query(arguments);
    if (!query) co_return coded("history_query arguments are invalid", "invalid_history_query");
    if (query->since_sequence && query->until_sequence && *query->since_sequence > *query->until_sequence) {
      co_return coded("since_sequence must not exceed until_sequence", "invalid_history_query_range");
    }
    auto events = store_->record_access_event(*query, false);
    if (!events) {
      const std::string_view code = health_error_code(events.error());
      co_return coded("Computer History query refused: " + std::string(code), code);
    }
    ToolResult r = engine::text_tool_result("Returned " + std::to_string(events->size()) +
                                            " encrypted Computer History metadata event(s).");
    value v = history_events_value(*events);
    v.as_object()["model_context_disclosure"] = true;
    r.structured = std::move(v);
    co_return r;
  }

 private:
  std::shared_ptr<HistoryStore> store_;
};

bool unsigned_value(const value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return true;
  if (v.is_uint64()) out = v.get_uint64();
  else if (v.is_int64() && v.get_int64() >= 0) out = static_cast<std::uint64_t>(v.get_int64());
  else return false;
  return true;
}

bool text_value(const value& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

}  // namespace

std::optional<HistoryQuery> read_history_query(const value& arguments) {
  HistoryQuery q;
  if (arguments.is_null()) return q;
  if (const auto* a = arguments.if_array()) {
    if (a->size() > 4) return std::nullopt;
    bool ok = true;
    if (a->size() > 0) ok = ok && unsigned_value((*a)[0], q.limit);
    if (a->size() > 1) ok = ok && text_value((*a)[1], q.session_id);
    if (a->size() > 2) ok = ok && unsigned_value((*a)[2], q.since_sequence);
    if (a->size() > 3) ok = ok && unsigned_value((*a)[3], q.until_sequence);
    if (!ok) return std::nullopt;
    return q;
  }
  const auto* o = arguments.if_object();
  if (!o) return std::nullopt;
  for (const auto& m : *o) {
    const std::string_view key = m.key();
    bool ok = true;
    if (key == "limit") ok = unsigned_value(m.value(), q.limit);
    else if (key == "session_id") ok = text_value(m.value(), q.session_id);
    else if (key == "since_sequence") ok = unsigned_value(m.value(), q.since_sequence);
    else if (key == "until_sequence") ok = unsigned_value(m.value(), q.until_sequence);
    else ok = key.starts_with("_") || key == "session";
    if (!ok) return std::nullopt;
  }
  return q;
}

value history_events_value(const std::vector<HistoryEvent>& events) {
  array list;
  list.reserve(events.size());
  for (const auto& e : events) list.push_back(history_event_value(e));
  return object{{"events", std::move(list)}, {"metadata_only", true}};
}

std::unique_ptr<engine::DriverTool> make_history_status_tool(std::shared_ptr<HistoryStore> store) {
  return std::make_unique<StatusTool>(std::move(store));
}

std::unique_ptr<engine::DriverTool> make_history_query_tool(std::shared_ptr<HistoryStore> store) {
  return std::make_unique<QueryTool>(std::move(store));
}

}  // namespace quv::history
