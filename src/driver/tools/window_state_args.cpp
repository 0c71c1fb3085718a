#include "driver/tools/window_state_args.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "driver/engine/exact_paths.hpp"

namespace quv::tools {

using boost::json::value;

namespace {

const value* member(const value& arguments, std::string_view key) {
  return arguments.is_object() ? arguments.get_object().if_contains(key) : nullptr;
}

// A non-negative JSON integer.
std::optional<std::uint64_t> whole(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

bool is_true(const value* v) { return v && v->is_bool() && v->get_bool(); }
bool is_false(const value* v) { return v && v->is_bool() && !v->get_bool(); }

std::optional<std::string> string_arg(const value& arguments, std::string_view key) {
  const auto* v = member(arguments, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

velmoran::Result<WindowTarget> read_window_target(const value& arguments) {
  WindowTarget target;
  if (is_true(member(arguments, "display_only"))) {
    if (!is_false(member(arguments, "include_accessibility_tree"))) {
      return velmoran::fail("display_only requires include_accessibility_tree:false");
    }
    target.display_only = true;
  }
  const auto pid = whole(member(arguments, "pid"));
  if (!pid) return velmoran::fail("Missing required integer field pid.");
  target.pid = static_cast<std::uint32_t>(*pid);
  const auto window = whole(member(arguments, "window_id"));
  if (!window) {
    return velmoran::fail(
        "Missing required integer field window_id. Use `list_windows` to enumerate the target app's windows, or read "
        "`launch_app`'s `windows` array.");
  }
  target.window_id = *window;
  return target;
}

velmoran::Result<WindowStateOptions> read_window_state_options(const value& arguments,
                                                               const WindowTarget& target,
                                                               const engine::CaptureSettings& settings,
                                                               bool observation_only) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  WindowStateOptions o;
  if (const auto* v = member(arguments, "max_image_dimension")) {
    const auto n = whole(v);
    if (!n || *n > kU32) return velmoran::fail("max_image_dimension must be an integer between 0 and 4294967295.");
    o.max_image_dimension = static_cast<std::uint32_t>(*n);
  } else {
    o.max_image_dimension = settings.max_image_dimension;
    if (const auto legacy = whole(member(arguments, "max_dimension")); legacy && *legacy <= kU32) {
      const auto m = static_cast<std::uint32_t>(std::max<std::uint64_t>(*legacy, 1));
      if (o.max_image_dimension == 0 || o.max_image_dimension > m) o.max_image_dimension = m;
    }
  }
  o.full_output = is_true(member(arguments, "full_output"));
  const auto* format = member(arguments, "tree_format");
  if (!format || format->is_null()) {
    o.tree_format = o.full_output ? TreeFormat::both : TreeFormat::markdown;
  } else if (format->is_string()) {
    const std::string_view f = format->get_string();
    if (f == "markdown") o.tree_format = TreeFormat::markdown;
    else if (f == "elements") o.tree_format = TreeFormat::elements;
    else if (f == "both") o.tree_format = TreeFormat::both;
    else return velmoran::fail("tree_format must be one of \"markdown\", \"elements\", \"both\"; got \"" + std::string(f) + "\".");
  } else {
    return velmoran::fail("tree_format must be one of \"markdown\", \"elements\", \"both\".");
  }
  if (const auto* since = member(arguments, "since"); since && !since->is_null()) {
    if (!since->is_string()) return velmoran::fail("since must be a snapshot_id string from an earlier get_window_state.");
    const std::string_view trimmed = velmoran::text::trim(since->get_string());
    const std::string lower = velmoran::text::ascii_lower(trimmed);
    if (!trimmed.empty() && lower != "null" && lower != "none") o.since = std::string(trimmed);
  }
  o.verbose = is_true(member(arguments, "verbose"));
  if (o.full_output) o.since.reset();
  o.include_tree = !is_false(member(arguments, "include_accessibility_tree"));
  o.query = string_arg(arguments, "query");
  o.screenshot_out_file = string_arg(arguments, "screenshot_out_file");
  if (o.screenshot_out_file) {
    auto file = engine::resolve_output_file(*o.screenshot_out_file);
    if (!file) return velmoran::fail("screenshot_out_file: " + file.error().message + ".");
    o.screenshot_out_file = std::move(*file);
  }
  o.observation_only = observation_only;
  o.non_registering = target.display_only || o.observation_only;
  o.query_set = o.query && !velmoran::text::is_blank(*o.query);
  if (const auto n = whole(member(arguments, "max_elements"))) {
    o.max_elements = std::max<std::uint64_t>(*n, o.query_set ? 5000 : 1);
  } else {
    o.max_elements = o.query_set || o.non_registering || o.full_output ? 5000 : 250;
  }
  if (const auto n = whole(member(arguments, "max_depth"))) {
    o.max_depth = std::max<std::uint64_t>(*n, 1);
    o.max_depth_passed = *n;
  }
  if (const auto n = whole(member(arguments, "timeout_ms"))) o.timeout_ms = std::clamp<std::uint64_t>(*n, 100, 120000);
  if (const auto* shot = member(arguments, "include_screenshot"); shot && shot->is_bool()) {
    o.include_screenshot = shot->get_bool();
  }
  o.tree_off = is_false(member(arguments, "include_accessibility_tree"));
  o.capture = o.include_screenshot != false || o.screenshot_out_file.has_value();
  if (!o.capture && o.tree_off) {
    return velmoran::fail(
        "Nothing to return: both include_accessibility_tree:false and include_screenshot:false. Set at least one to "
        "true, or pass screenshot_out_file to force a capture.");
  }
  return o;
}

}  // namespace quv::tools
