#include "driver/mcp/skill_resources.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "driver/mcp/dispatch.hpp"
#include "driver/mcp/meta.hpp"
#include "driver/skills/catalogue.hpp"

namespace quv::mcp {

using boost::json::array;
using boost::json::object;
using boost::json::value;

std::string instructions_text(const skills::SkillPlatform& platform, bool run_script_offered) {
  std::string step4 =
      "4. Act through `run_steps({steps:[{tool,args}],observe:{}})`, even for one step, batching actions: stops at "
      "the first failure, returns what changed.";
  if (run_script_offered) step4 += " Loops, branches or retries: one `run_script` call.";
  const std::string_view lines[] = {
      "quv-driver: background GUI automation. No shell: for non-GUI outcomes use an app API/SDK, CLI or filesystem "
      "and read the result back there.",
      "",
      "1. `list_windows({app:\"Name\"})` or `launch_app` for `pid` and `window_id`.",
      "2. Read narrowly: `get_window_state` with `query:\"Save\"`. Re-read with `since:\"latest\"`.",
      platform.act_line,
      step4,
      "5. Verify at checkpoints, not after every action: `verify_state(pid, window_id, expect)`. `unknown` and "
      "`effect:\"unverifiable\"` are not success.",
      "",
      "Use the narrowest semantic route first: `set_window_frame` plus `list_windows` for geometry, typed browser "
      "tools for pages. Stay in the background; `delivery_mode:\"foreground\"` only if refused/unverifiable.",
      "",
      "Chrome/Edge/Brave page: `get_browser_state({pid, window_id})`, its `detail.next_call` (`browser_prepare`) if "
      "refused, then `browser_click`/`browser_type`/`browser_pointer` (hover, drag); never desktop pointer tools.",
      "",
      "`start_session` is optional; repeat a short `session` label on every call that accepts it.",
      "",
      platform.guides_line,
  };
  std::string text;
  for (const auto& line : lines) {
    if (&line != &lines[0]) text += '\n';
    text += line;
  }
  return text;
}

namespace {

// The checks every catalogue read makes before its own: an object (or
// nothing) as params, and no continuation cursor, since the lists are whole.
std::optional<Response> common_refusal(const Request& request) {
  const value* params = request.params ? &*request.params : nullptr;
  if (params && !params->is_null() && !params->is_object()) {
    return invalid_params_response(request, "params must be an object");
  }
  if (params && params->is_object() && params->get_object().contains("cursor")) {
    return invalid_params_response(request, "this resource catalog has no continuation cursor");
  }
  return std::nullopt;
}

// The `uri` member of the params when it is a string.
const boost::json::string* uri_of(const Request& request) {
  const value* params = request.params ? &*request.params : nullptr;
  const value* uri = params && params->is_object() ? params->get_object().if_contains("uri") : nullptr;
  return uri && uri->is_string() ? &uri->get_string() : nullptr;
}

}  // namespace

std::optional<Response> list_skill_resources(const Request& request) {
  const std::string& method = request.method;
  if (method == "ping") return result_response(id_of(request), object{});
  if (method == "server/discover") {
    value init = server_instructions();
    auto& o = init.get_object();
    return result_response(id_of(request), object{{"capabilities", std::move(o["capabilities"])},
                                                  {"instructions", std::move(o["instructions"])},
                                                  {"supportedVersions", array{kPerRequestVersion}}});
  }
  if (method != "skills/list" && method != "skills/get" && method != "resources/list" && method != "resources/read") {
    return std::nullopt;
  }
  if (auto refused = common_refusal(request)) return refused;
  if (method == "resources/read") {
    // The documents themselves answer: the catalogue is not needed here.
    const auto* uri = uri_of(request);
    if (!uri) return invalid_params_response(request, "uri must be a string");
    const std::string_view text = *uri;
    const auto* doc = text.starts_with(skills::kSkillUriPrefix)
                          ? skills::find_skill_document(text.substr(skills::kSkillUriPrefix.size()))
                          : nullptr;
    if (!doc) return invalid_params_response(request, "unknown resource URI");
    return result_response(id_of(request),
                           object{{"contents", array{object{{"mimeType", "text/markdown"},
                                                            {"text", doc->text},
                                                            {"uri", *uri}}}}});
  }
  const auto& catalog = skills::skill_catalog();
  if (method == "resources/list") return result_response(id_of(request), object{{"resources", catalog.resources}});
  if (method == "skills/list") return result_response(id_of(request), object{{"skills", array{catalog.skill}}});
  const auto* uri = uri_of(request);
  if (!uri) return invalid_params_response(request, "uri must be a string");
  if (*uri != skills::kSkillUri) return invalid_params_response(request, "unknown skill URI");
  return result_response(id_of(request), object{{"skill", catalog.skill}});
}

}  // namespace quv::mcp
