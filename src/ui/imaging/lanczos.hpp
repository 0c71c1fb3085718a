#pragma once

// Resizing with a Lanczos filter of radius 3 (a windowed sinc: sharp, with
// little aliasing when shrinking), in two separable passes whose weights
// are computed once per output row and column.

#include <QImage>

namespace velmoran::ui::imaging {

// The image at width × height. Grey, RGB and RGBA of 8 or 16 bits and
// 32-bit float RGBA keep their depth; alpha is filtered premultiplied, so
// the result of an image with alpha is premultiplied. Other formats are
// converted to 8-bit first. A null image for an empty size.
QImage resize_lanczos3(const QImage& image, int width, int height);

}  // namespace velmoran::ui::imaging
