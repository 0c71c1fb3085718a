#pragma once

// The `cursor` section of config.json as set_config writes it: the saved
// motion for new sessions, the badge mode, and the float, halo and rotate
// switches. Each writer checks its keys, rewrites the file, then hands the
// new setting to the running overlay; the section as get_config reports it.

#include <boost/json/object.hpp>

#include "base/result.hpp"

namespace quv::config {

// Each says whether the arguments held a key of its own, or gives the text
// the call fails with.
using WriterResult = velmoran::Result<bool>;

// Every "cursor.motion" and "cursor.motion.*" key, in byte order.
WriterResult write_motion_keys(const boost::json::object& arguments);
// "cursor.badges".
WriterResult write_badge_mode(const boost::json::object& arguments);
// "cursor.float", "cursor.rotate", "cursor.halo"; the retired "cursor.marks"
// is only checked, and alone counts as no known key.
WriterResult write_cursor_options(const boost::json::object& arguments);

// {"badges", "float", "halo", "motion", "rotate"} as saved, defaults filled.
boost::json::object saved_cursor_section();

}  // namespace quv::config
