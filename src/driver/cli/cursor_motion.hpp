#pragma once

// `quv-driver cursor motion`: its options checked and turned into the
// arguments of set_agent_cursor_motion.

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "driver/cli/options.hpp"

namespace quv::cli {

inline constexpr std::string_view kCursorMotionUsage =
    "Usage: quv-driver cursor motion --session <label> [--style <name>] [--timing "
    "native|fitts|fixed|relaxed|steady|calm|deliberate] [--effects trail=on,glow=off,...] [--glide-ms <ms>]";

// The arguments object, or the first option's fault.
velmoran::Result<boost::json::object> cursor_motion_arguments(const Args& args);

}  // namespace quv::cli
