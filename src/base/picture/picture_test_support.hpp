/*
 * Builds pictures from nothing but their dimensions and turns them into PNG, JPEG or BMP bytes, so
 * tests need no image files. The pixel makers are deterministic, which lets a test compare results
 * between runs. PNG and JPEG go through the library's own encoders, while the BMP is written byte
 * by byte here.
 */
#pragma once

// Test support: small pictures and their encodings, for the tests of what
// takes images in.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/picture/picture.hpp"

namespace velmoran::picture::testing {

// A smooth picture: its encodings are small, as photographs' are.
inline Picture gradient(int width, int height, int channels = 3) {
  Picture p{width, height, channels, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * channels)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Both ramps stay below 255 and each channel is shifted by 60, so the top left RGB pixel
        // is 0, 60, 120. The sum wraps at 256, which leaves a jump where it passes 255.
        p.pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] =
            static_cast<std::uint8_t>((x * 255 / width + y * 255 / height + c * 60) % 256);
      }
    }
  }
  return p;
}

inline Picture noise(int width, int height) {
  Picture p{width, height, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  // The fixed seed gives the same bytes on each run; such bytes hardly compress, which suits tests
  // that need a large encoding.
  std::mt19937 random(7);
  for (auto& b : p.pixels) b = static_cast<std::uint8_t>(random());
  return p;
}

inline std::string png_of(const Picture& p) { return encode_png(p, SIZE_MAX).value(); }
inline std::string jpeg_of(const Picture& p) { return encode_jpeg(to_rgb(p), 90).value(); }

// A 24-bit BMP, bottom-up rows padded to four bytes.
inline std::string bmp_of(const Picture& p) {
  // Rounds up to a multiple of four: 5 pixels take 15 bytes and are stored in 16. The padding
  // stays zero from the string's initial fill.
  const int row = (p.width * 3 + 3) / 4 * 4;
  std::string out(54 + static_cast<std::size_t>(row) * p.height, '\0');
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    // Lowest byte first, as BMP stores its integers.
    for (int k = 0; k < bytes; ++k) out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  out[0] = 'B';
  out[1] = 'M';
  put(2, static_cast<std::uint32_t>(out.size()), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, static_cast<std::uint32_t>(p.width), 4);
  // A positive height tells readers that the rows run bottom up, matching the loop below.
  put(22, static_cast<std::uint32_t>(p.height), 4);
  put(26, 1, 2);
  put(28, 24, 2);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // File row 0 takes the picture's last row. The factor of 3 means the picture must have three
      // channels.
      const std::uint8_t* px = &p.pixels[(static_cast<std::size_t>(p.height - 1 - y) * p.width + x) * 3];
      const std::size_t at = 54 + static_cast<std::size_t>(y) * row + x * 3;
      out[at] = static_cast<char>(px[2]);
      out[at + 1] = static_cast<char>(px[1]);
      out[at + 2] = static_cast<char>(px[0]);
    }
  }
  return out;
}

}  // namespace velmoran::picture::testing
