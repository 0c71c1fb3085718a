#pragma once

// What every control of the root's views hands its element: the click
// and pick handlers (root_click.hpp) and the root model they run on.

#include "desktop/shell/root_click.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/menu.hpp"
