#pragma once

// The release notes, shown once on the first start after an upgrade: the
// cache keeps the version that last started ("last_version").

#include <string_view>

#include "desktop/services/cache.hpp"

namespace velmoran::desktop::app {

// This program's notes, markdown, newest release first.
extern const std::string_view kChangelog;

// Whether this start follows an older build on this cache; it records this
// build's version. A fresh cache (an empty key-value table) shows nothing.
bool show_changelog_if_new(services::DesktopCache& cache);

}  // namespace velmoran::desktop::app
