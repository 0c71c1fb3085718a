#pragma once

// What the root's steps name it by: its context.

#include "ui/app.hpp"

namespace velmoran::desktop::app {

class Velmoran;
using RootCx = ui::Context<Velmoran>;

}  // namespace velmoran::desktop::app
