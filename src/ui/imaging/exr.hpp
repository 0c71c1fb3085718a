#pragma once

// OpenEXR, which the Qt plugins do not read: half or float channels read
// as 32-bit float RGBA, alpha premultiplied as the format stores it.

#include <QImage>

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "ui/imaging/reader.hpp"

namespace velmoran::ui::imaging {

bool is_exr(std::string_view bytes);
Result<ImageHeader> read_exr_header(std::string_view bytes, std::uint64_t allocation_limit);
Result<QImage> read_exr(std::string_view bytes, std::uint64_t allocation_limit);

}  // namespace velmoran::ui::imaging
