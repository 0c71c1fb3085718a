#pragma once

// The release notes, shown once on the first start after an upgrade: the
// cache keeps the version that last started ("last_version").

#include <string_view>

#include "desktop/input/select.hpp"
#include "desktop/services/cache.hpp"
#include "desktop/services/config.hpp"
#include "desktop/widgets/modal.hpp"
#include "ui/element.hpp"

namespace velmoran::desktop::app {

// This program's notes, markdown, newest release first.
extern const std::string_view kChangelog;

// Whether this start follows an older build on this cache; it records this
// build's version. A fresh cache (an empty key-value table) shows nothing.
bool show_changelog_if_new(services::DesktopCache& cache);

// The notes' modal, selectable, in the code font the settings name; a
// press on its backdrop goes to `backdrop`.
ui::AnyElement render_changelog(const services::Config& settings, const input::SharedSelection& selection,
                                widgets::DismissHandler backdrop);

}  // namespace velmoran::desktop::app
