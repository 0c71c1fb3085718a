#pragma once

// The composer's own update context, for the parts it owns to name
// without its whole header.

#include "ui/app.hpp"

namespace velmoran::desktop::composer {

class ComposerPane;
using ComposerCx = ui::Context<ComposerPane>;

}  // namespace velmoran::desktop::composer
