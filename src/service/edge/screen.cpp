#include "service/edge/screen.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <stb_image.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::service::edge {

namespace {

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// One axis of a triangle-filter resample: for each output position, the
// input positions it reads and their weights. Shrinking widens the filter by
// the ratio, so every input pixel contributes.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
};

Taps triangle_taps(int in, int out) {
  const double ratio = static_cast<double>(in) / out;
  const double spread = std::max(ratio, 1.0);
  Taps taps;
  taps.first.resize(static_cast<std::size_t>(out));
  taps.weights.resize(static_cast<std::size_t>(out));
  for (int o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * ratio;
    const int left = std::clamp(static_cast<int>(std::floor(centre - spread)), 0, in - 1);
    const int right = std::clamp(static_cast<int>(std::ceil(centre + spread)), left + 1, in);
    std::vector<float> w;
    double sum = 0;
    for (int i = left; i < right; ++i) {
      const double x = std::abs((i + 0.5 - centre) / spread);
      const double v = x < 1.0 ? 1.0 - x : 0.0;
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    for (auto& v : w) v = sum > 0 ? static_cast<float>(v / sum) : 1.0f / static_cast<float>(w.size());
    taps.first[static_cast<std::size_t>(o)] = left;
    taps.weights[static_cast<std::size_t>(o)] = std::move(w);
  }
  return taps;
}

// Scales the picture to fit within limit x limit, keeping its aspect ratio;
// a picture that fits already is left as it is.
Rgb scale_to_fit(const Rgb& image, int limit) {
  const int longest = std::max(image.width, image.height);
  if (limit >= longest) return image;
  auto scaled_side = [&](int side) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(side) * limit / longest)));
  };
  const int w = scaled_side(image.width);
  const int h = scaled_side(image.height);
  const Taps across = triangle_taps(image.width, w);
  const Taps down = triangle_taps(image.height, h);

  // Rows first (input height x output width), then columns.
  std::vector<float> rows(static_cast<std::size_t>(image.height) * w * 3);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
    float* dst = rows.data() + static_cast<std::size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x) {
      const auto& weights = across.weights[static_cast<std::size_t>(x)];
      const int first = across.first[static_cast<std::size_t>(x)];
      float acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < weights.size(); ++k) {
        const std::uint8_t* px = src + static_cast<std::size_t>(first + static_cast<int>(k)) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += weights[k] * px[c];
      }
      for (int c = 0; c < 3; ++c) dst[x * 3 + c] = acc[c];
    }
  }
  Rgb out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y) {
    const auto& weights = down.weights[static_cast<std::size_t>(y)];
    const int first = down.first[static_cast<std::size_t>(y)];
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * w * 3;
    for (int i = 0; i < w * 3; ++i) {
      float acc = 0;
      for (std::size_t k = 0; k < weights.size(); ++k) {
        acc += weights[k] * rows[static_cast<std::size_t>(first + static_cast<int>(k)) * w * 3 + i];
      }
      dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Rgb& image, int quality) {
  tjhandle encoder = tjInitCompress();
  if (!encoder) return fail("can't start the jpeg encoder");
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(encoder, image.pixels.data(), image.width, 0, image.height, TJPF_RGB, &data,
                             &size, TJSAMP_420, quality, 0);
  Result<std::vector<std::uint8_t>> out =
      rc == 0 ? Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(data, data + size))
              : fail(fmt::format("can't encode the picture: {}", tjGetErrorStr2(encoder)));
  tjFree(data);
  tjDestroy(encoder);
  return out;
}

// Under the cache's lock: a request at offset 0 replaces what is held; the
// slice is given only of the held picture, and the last slice lets it go.
ScreenSlice take_slice(SliceCache& cache, bool replace, std::optional<SliceCache::Held> fresh,
                       std::string thread_id, std::uint64_t frame, std::uint64_t offset) {
  ScreenSlice slice{std::move(thread_id), 0, 0, offset, {}};
  std::lock_guard lock(cache.mutex);
  if (replace) cache.held = std::move(fresh);
  if (!cache.held) return slice;
  const auto& held = *cache.held;
  const std::size_t total = held.text->size();
  if (held.thread_id != slice.thread_id || offset >= total || (offset != 0 && frame != held.frame)) {
    return slice;
  }
  slice.frame = held.frame;
  slice.total = total;
  slice.data = held.text->substr(offset, kScreenSliceChars);
  if (offset + kScreenSliceChars >= total) cache.held.reset();
  return slice;
}

}  // namespace

Result<std::vector<std::uint8_t>> screen_jpeg(std::span<const std::uint8_t> picture) {
  if (picture.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("can't decode the picture: it is too large");
  }
  Rgb image;
  int channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> decoded(
      stbi_load_from_memory(picture.data(), static_cast<int>(picture.size()), &image.width, &image.height,
                            &channels, 3),
      stbi_image_free);
  if (!decoded) return fail(fmt::format("can't decode the picture: {}", stbi_failure_reason()));
  image.pixels.assign(decoded.get(), decoded.get() + static_cast<std::size_t>(image.width) * image.height * 3);
  decoded.reset();

  static constexpr std::array<std::pair<int, int>, 4> kLadder{{{1280, 70}, {1280, 45}, {960, 45}, {640, 40}}};
  std::vector<std::uint8_t> jpeg;
  int scaled_for = 0;
  Rgb scaled;
  for (auto [limit, quality] : kLadder) {
    if (limit != scaled_for) {
      scaled = scale_to_fit(image, limit);
      scaled_for = limit;
    }
    auto encoded = encode_jpeg(scaled, quality);
    if (!encoded) return encoded;
    jpeg = std::move(*encoded);
    if (jpeg.size() <= kScreenJpegLimit) break;
  }
  return jpeg;
}

boost::asio::awaitable<ScreenSlice> answer_get_screen(ScreenStore& store, boost::asio::any_io_executor blocking,
                                                      SliceCache& cache, const LogSink& log, std::string thread_id,
                                                      std::uint64_t frame, std::uint64_t offset) {
  std::optional<SliceCache::Held> fresh;
  if (offset == 0) {
    if (auto latest = store.latest(thread_id)) {
      SharedText text = latest->base64;
      if (!text) {
        auto transcode = [picture = latest->picture] { return screen_jpeg(*picture); };
        auto jpeg = co_await async::run_blocking(blocking, std::move(transcode));
        if (jpeg) {
          text = std::make_shared<const std::string>(text::base64_encode(*jpeg));
          store.keep_text(thread_id, latest->frame, text);
        } else {
          log(log::Level::warn, kScreenTarget, "a screen's picture can't be read: " + jpeg.error().full(),
              {{"thread", thread_id}});
        }
      }
      if (text) fresh = SliceCache::Held{thread_id, std::move(text), latest->frame};
    }
  }

  co_return take_slice(cache, offset == 0, std::move(fresh), std::move(thread_id), frame, offset);
}

}  // namespace velmoran::service::edge
