#pragma once

// Golden images: a rendered picture compared with a stored one by
// ImageMagick (`compare -metric AE -fuzz 2%`), or written in its place when
// VELMORAN_UPDATE_GOLDENS is set.

#include <QImage>

#include <filesystem>

#include "base/result.hpp"

namespace velmoran::ui::testing {

// Fails with the number of differing pixels and where the diff was left.
Result<void> compare_with_golden(const QImage& image, const std::filesystem::path& golden);

}  // namespace velmoran::ui::testing
