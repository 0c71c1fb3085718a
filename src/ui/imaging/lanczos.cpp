/*
 * Resizes an image with a separable Lanczos filter. resize_lanczos3 converts the source to a
 * format the filter can work in and picks the sample type and channel count for the resize
 * template. That template computes the weights for both axes, splits the output rows into bands
 * and, within a band, filters source rows across and then sums them down. Samples stay in float
 * between the passes and are rounded and limited at the end.
 */
#include "ui/imaging/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <type_traits>
#include <vector>

#include "base/threads.hpp"

namespace velmoran::ui::imaging {
namespace {

constexpr double kRadius = 3;

// The product of sinc(x) and sinc(x / 3), zero from the radius outwards. It goes negative between
// lobes, about -0.135 at 1.5, which sharpens edges and also causes ringing.
double lanczos3(double x) {
  x = std::abs(x);
  // At zero the formula below would be 0 / 0; its limit is 1.
  if (x < 1e-8) return 1;
  if (x >= kRadius) return 0;
  const double px = std::numbers::pi * x;
  return kRadius * std::sin(px) * std::sin(px / kRadius) / (px * px);
}

// For each output sample, the first input sample it reads and its weights.
struct Taps {
  std::vector<int> first;
  int count = 0;                // weights per output sample (padded with zeros)
  std::vector<float> weights;  // count per output sample
};

Taps taps_for(int in, int out) {
  const double scale = double(in) / out;
  const double stretch = std::max(scale, 1.0);  // widen the kernel when shrinking
  const double support = kRadius * stretch;
  Taps t;
  // Enough samples to cover the support on both sides, but no more than there are. From 640 to 157
  // the scale is 4.08 and the support 12.2, so 13 * 2 + 1 = 27.
  t.count = std::min(in, int(std::ceil(support)) * 2 + 1);
  t.first.resize(std::size_t(out));
  t.weights.assign(std::size_t(out) * std::size_t(t.count), 0.f);
  std::vector<double> w(std::size_t(t.count));
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    int lo = int(std::floor(centre - support));
    // At the borders the window slides inward so that it reads existing samples. The weights below
    // are computed from the real positions, so the slide does not shift the picture.
    lo = std::clamp(lo, 0, in - t.count);
    double sum = 0;
    for (int k = 0; k < t.count; ++k) {
      // Pixel centres lie at + 0.5 in both grids, which keeps the picture from moving by part of a
      // pixel.
      w[std::size_t(k)] = lanczos3((lo + k + 0.5 - centre) / stretch);
      sum += w[std::size_t(k)];
    }
    t.first[std::size_t(i)] = lo;
    float* dst = &t.weights[std::size_t(i) * std::size_t(t.count)];
    // Dividing by the sum keeps flat areas flat, also at borders where part of the kernel falls
    // outside the image.
    for (int k = 0; k < t.count; ++k) dst[k] = float(sum != 0 ? w[std::size_t(k)] / sum : 0);
  }
  return t;
}

template <class T>
T to_sample(float v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v;
  } else {
    constexpr float top = float(std::numeric_limits<T>::max());
    // Adding a half before the cut to an integer rounds to nearest. For 8 bits, 254.6 becomes 255,
    // and ringing to -3 or 260 ends at 0 or 255.
    return T(std::clamp(v + 0.5f, 0.f, top));
  }
}

// Keeps premultiplied colour no larger than its alpha after ringing.
template <class T, int C>
void clamp_to_alpha(T* px, bool premultiplied) {
  if constexpr (C == 4 && !std::is_floating_point_v<T>) {  // float colour may pass 1: light beyond white
    if (premultiplied) {
      for (int c = 0; c < 3; ++c) px[c] = std::min(px[c], px[3]);
    }
  }
}

// Runs f(begin, end) over [0, n) on a few threads when the work is large.
template <class F>
void in_bands(int n, std::size_t work, F f) {
  const unsigned threads = work < (1u << 20) ? 1u : std::min(threads::processors(), 8u);
  if (threads == 1) return f(0, n);
  // Rounded up so the bands cover all rows, which can leave fewer bands than threads: 10 rows on 8
  // threads give a step of 2 and 5 bands. n must be above zero, or the step would be zero.
  const int step = (n + int(threads) - 1) / int(threads);
  const unsigned bands = unsigned((n + step - 1) / step);
  // The lambda refers to variables of this call, so it must not run after in_bands returns.
  threads::run_shares("lanczos", bands, [&](unsigned band) {
    const int b = int(band) * step;
    f(b, std::min(n, b + step));
  });
}

template <class T, int C>
void resize(const QImage& src, QImage& dst, bool premultiplied) {
  const int sw = src.width(), sh = src.height(), dw = dst.width(), dh = dst.height();
  const Taps tx = taps_for(sw, dw), ty = taps_for(sh, dh);
  const std::size_t row_len = std::size_t(dw) * C;
  // Output rows in bands; each band filters the source rows it needs
  // across, once, into a ring of float rows (ringing below zero or past the
  // top stays until the end), then down.
  in_bands(dh, std::size_t(sh) * row_len * std::size_t(tx.count), [&](int y0, int y1) {
    // An output row reads ty.count consecutive source rows, which fall into different slots modulo
    // that number, so none overwrites another still needed. With 27 slots, source row 30 replaces
    // row 3. The ring belongs to one band, so bands share no scratch memory.
    const std::size_t ring_rows = std::size_t(ty.count);
    std::vector<float> ring(ring_rows * row_len);
    std::vector<int> held(ring_rows, -1);
    std::vector<float> in_row(std::size_t(sw) * C), acc(row_len);
    auto across = [&](int sy) -> const float* {
      float* out = &ring[std::size_t(sy) % ring_rows * row_len];
      // Neighbouring output rows read mostly the same source rows, so a row still held is not
      // filtered again.
      if (held[std::size_t(sy) % ring_rows] == sy) return out;
      held[std::size_t(sy) % ring_rows] = sy;
      const T* in = reinterpret_cast<const T*>(src.constScanLine(sy));
      for (int i = 0; i < sw * C; ++i) in_row[std::size_t(i)] = float(in[i]);
      for (int x = 0; x < dw; ++x) {
        const float* w = &tx.weights[std::size_t(x) * std::size_t(tx.count)];
        const float* s = &in_row[std::size_t(tx.first[std::size_t(x)]) * C];
        float sum[C] = {};
        for (int k = 0; k < tx.count; ++k) {
          for (int c = 0; c < C; ++c) sum[c] += w[k] * s[k * C + c];
        }
        for (int c = 0; c < C; ++c) out[std::size_t(x) * C + std::size_t(c)] = sum[c];
      }
      return out;
    };
    for (int y = y0; y < y1; ++y) {
      std::fill(acc.begin(), acc.end(), 0.f);
      const float* w = &ty.weights[std::size_t(y) * std::size_t(ty.count)];
      for (int k = 0; k < ty.count; ++k) {
        const float* in = across(ty.first[std::size_t(y)] + k);
        const float wk = w[k];
        for (std::size_t i = 0; i < row_len; ++i) acc[i] += wk * in[i];
      }
      T* out = reinterpret_cast<T*>(dst.scanLine(y));
      for (std::size_t i = 0; i < row_len; ++i) out[i] = to_sample<T>(acc[i]);
      // Runs once the whole row is rounded, because colour is compared with the final alpha.
      for (int x = 0; x < dw; ++x) clamp_to_alpha<T, C>(&out[x * C], premultiplied);
    }
  });
}

// The format the filter works in for an image of this format.
QImage::Format working_format(QImage::Format f, bool alpha) {
  // Straight alpha becomes premultiplied, since averaging it directly would let the colour of
  // clear pixels bleed into visible ones. Half floats widen to 32 bits.
  switch (f) {
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
    case QImage::Format_RGB888:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied: return f;
    case QImage::Format_RGBA64: return QImage::Format_RGBA64_Premultiplied;
    case QImage::Format_RGBX16FPx4: return QImage::Format_RGBX32FPx4;
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBA32FPx4: return QImage::Format_RGBA32FPx4_Premultiplied;
    default: return alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
  }
}

}  // namespace

QImage resize_lanczos3(const QImage& image, int width, int height) {
  if (width <= 0 || height <= 0 || image.isNull()) return {};
  const QImage::Format format = working_format(image.format(), image.hasAlphaChannel());
  const QImage src = image.format() == format ? image : image.convertToFormat(format);
  QImage dst(width, height, format);
  if (dst.isNull()) return {};
  // Asked of src, not image, because the conversion may have premultiplied the colour.
  const bool premultiplied = src.pixelFormat().premultiplied() == QPixelFormat::Premultiplied;
  switch (format) {
    case QImage::Format_Grayscale8: resize<std::uint8_t, 1>(src, dst, false); break;
    case QImage::Format_Grayscale16: resize<std::uint16_t, 1>(src, dst, false); break;
    case QImage::Format_RGB888: resize<std::uint8_t, 3>(src, dst, false); break;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64_Premultiplied: resize<std::uint16_t, 4>(src, dst, premultiplied); break;
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied: resize<float, 4>(src, dst, premultiplied); break;
    default: resize<std::uint8_t, 4>(src, dst, premultiplied); break;
  }
  return dst;
}

}  // namespace velmoran::ui::imaging
