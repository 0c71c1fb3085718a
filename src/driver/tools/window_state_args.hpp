#pragma once

// The arguments of a window-state read, looked up in the raw arguments
// with the read's own defaults and bounds: phase one (the window) before
// any job starts, phase two after the window checks, so a bad window is
// reported first.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/tools/window_state_view.hpp"

namespace quv::tools {

struct WindowTarget {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  bool display_only = false;
};

struct WindowStateOptions {
  bool observation_only = false;
  bool non_registering = false;
  std::uint32_t max_image_dimension = 0;  // 0: native size
  bool full_output = false;
  TreeFormat tree_format = TreeFormat::markdown;
  std::optional<std::string> since;
  bool verbose = false;
  bool include_tree = true;
  std::optional<std::string> query;
  bool query_set = false;
  std::optional<std::string> session_key;  // the call's, from its scope
  std::optional<std::string> screenshot_out_file;
  std::uint64_t max_elements = 250;
  std::uint64_t max_depth = 25;
  std::optional<std::uint64_t> max_depth_passed;
  std::uint64_t timeout_ms = 1000;
  std::optional<bool> include_screenshot;
  bool capture = true;
  bool tree_off = false;
};

// The refusal's text on failure.
velmoran::Result<WindowTarget> read_window_target(const boost::json::value& arguments);
// `observation_only`: the read serves another tool's checks (the call's scope says so).
velmoran::Result<WindowStateOptions> read_window_state_options(const boost::json::value& arguments,
                                                               const WindowTarget& target,
                                                               const engine::CaptureSettings& settings,
                                                               bool observation_only);

}  // namespace quv::tools
