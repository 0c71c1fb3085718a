#pragma once

// A cursor's motion settings as tools change and report them: the numbers
// kept in their ranges, a style, timing and effects selection applied with
// its refusal texts, the JSON form with the effects the style resolves to,
// and the settings that apply to a session's cursor.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "driver/contract/cursor_outputs.hpp"
#include "driver/cursor/overlay/commands.hpp"

namespace quv::cursor::overlay {

// Each number inside its range (bounds included).
MotionConfig clamp_motion(MotionConfig m);

// `style`, `timing` and `effects` of `selection` laid over `base`; the
// first refusal's text, with nothing applied.
velmoran::Result<MotionConfig> apply_cursor_motion_selection(MotionConfig base,
                                                                      const boost::json::value& selection);

contract::CursorMotionOutput cursor_motion_output(const MotionConfig& m);

// The motion of the overlay's cursor for `label`, else of "default", else
// the built-in one. Never makes a cursor.
MotionConfig cursor_registry_entry(std::string_view label);

}  // namespace quv::cursor::overlay
