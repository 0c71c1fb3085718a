#pragma once

// People's pictures as the leaderboard and the forge account show them:
// the pictures by address, and the disc drawn for a person.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ui/element.hpp"
#include "ui/image.hpp"

namespace velmoran::desktop::shell {

// Pictures by address: null while one downloads, and after it failed.
using PictureMap = std::map<std::string, std::shared_ptr<ui::RenderImage>, std::less<>>;

// The first character of a name in upper case (all of its case mapping).
std::string initial_of(std::string_view name);

// A person `size` px across: the picture cut to a circle, or the name's
// first letter on a disc of `colour` (a leaderboard row, the forge account).
ui::AnyElement avatar(const std::shared_ptr<ui::RenderImage>& picture, std::string_view name, ui::Rgba colour,
                      float size);

}  // namespace velmoran::desktop::shell
