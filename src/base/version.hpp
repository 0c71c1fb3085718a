#pragma once

#include <string_view>

namespace velmoran {

// The release version of this build's programs: logged at start-up, sent in
// `hello`, and what the update check compares against.
inline constexpr std::string_view kVersion = "0.0.12";

}  // namespace velmoran
