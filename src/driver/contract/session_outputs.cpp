#include "driver/contract/session_outputs.hpp"

namespace quv::contract {

CaptureScopeState build_capture_scope_state(std::string session, CaptureScope scope,
                                            bool desktop_authorized) {
  return {std::move(session), scope,
          scope == CaptureScope::desktop ? EffectiveScope::desktop : EffectiveScope::window,
          desktop_authorized, desktop_authorized};
}

boost::json::value capture_scope_refusal_details(std::string session, CaptureScope scope,
                                                 bool desktop_authorized, std::string_view code) {
  boost::json::value details =
      json::to_value_of(build_capture_scope_state(std::move(session), scope, desktop_authorized));
  details.as_object()["code"] = code;
  return details;
}

Result<StartSessionOutput> read_start_session_output(const boost::json::value& value) {
  return read_tree<StartSessionOutput>(value);
}

boost::json::value write_start_session_output(const StartSessionOutput& output) {
  return json::to_value_of(output);
}

std::optional<std::string> check_start_session_output(const boost::json::value& output) {
  return reader_check<StartSessionOutput>(output);
}

boost::json::value start_session_output_schema() {
  return output_schema_for<StartSessionOutput>(true, false);
}

boost::json::object inactive_schema() { return {{"const", false}}; }

std::optional<std::string> check_get_session_output(const boost::json::value& output) {
  return reader_check<SessionOutput>(output);
}

std::optional<std::string> check_list_sessions_output(const boost::json::value& output) {
  return reader_check<ListSessionsOutput>(output);
}

std::optional<std::string> check_end_session_output(const boost::json::value& output) {
  auto ended = read_tree<EndSessionOutput>(output);
  if (!ended) return ended.error().message;
  if (ended->active) return "active must be false";
  return std::nullopt;
}

boost::json::value get_session_output_schema() { return output_schema_for<SessionOutput>(true, false); }

boost::json::value list_sessions_output_schema() {
  return output_schema_for<ListSessionsOutput>(true, false);
}

boost::json::value end_session_output_schema() {
  return output_schema_for<EndSessionOutput>(true, false);
}

}  // namespace quv::contract

namespace velmoran::json {

using quv::contract::StartSessionOutput;

bool Codec<StartSessionOutput>::read(View v, StartSessionOutput& out, std::string& err) {
  if (!v.is_object()) {
    err = invalid_type(describe(v), std::string("struct ") + std::string(StartSessionOutput::json_name));
    return false;
  }
  // Its own members first (the state's are unknown to it and skipped), then
  // the state from the members left.
  return read_fields(Source{v}, out, err) && read_fields(Source{v}, out.state, err);
}

boost::json::value Codec<StartSessionOutput>::tree(const StartSessionOutput& v) {
  boost::json::value t = to_value_of(v.state);
  auto& o = t.as_object();
  o["active"] = v.active;
  o["revived"] = v.revived;
  if (v.cursor_motion) o["cursor_motion"] = to_value_of(*v.cursor_motion);
  return t;
}

boost::json::object SchemaOf<StartSessionOutput>::get() {
  boost::json::object own = detail::record_schema<StartSessionOutput>();
  boost::json::object s = schema_of<quv::contract::CaptureScopeState>();
  auto& properties = s["properties"].as_object();
  for (auto& p : own["properties"].as_object()) properties[p.key()] = std::move(p.value());
  auto& required = s["required"].as_array();
  for (auto& r : own["required"].as_array()) required.push_back(std::move(r));
  s["description"] = StartSessionOutput::json_description;
  return s;
}

}  // namespace velmoran::json
