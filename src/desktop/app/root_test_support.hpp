#pragma once

// The one way tests and benches of the whole root reach it: the root model,
// its regions and the steps that span its panes.

#include "desktop/app/thread_panes.hpp"
#include "desktop/thread/thread_root.hpp"
#include "desktop/app/velmoran.hpp"
