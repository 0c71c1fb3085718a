#pragma once

// The short form of a count the panes show: "999", "1.5k", "52k", "2.5M".

#include "desktop/perf/overlay.hpp"

namespace velmoran::desktop::shell {

using perf::format_count;

}  // namespace velmoran::desktop::shell
