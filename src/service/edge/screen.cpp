#include "service/edge/screen.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/async.hpp"
#include "base/json.hpp"

namespace velmoran::service::edge {

ScreenStore::Put ScreenStore::put(const std::string& thread, std::optional<Picture> picture) {
  std::lock_guard lock(mutex_);
  auto [it, created] = entries_.try_emplace(thread);
  if (picture) {
    it->second = Entry{std::move(*picture), ++counter_, nullptr};
  }
  return {it->second.frame, created};
}

bool ScreenStore::info(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(thread);
}

void ScreenStore::clear(const std::string& thread) {
  std::lock_guard lock(mutex_);
  entries_.erase(thread);
}

std::optional<ScreenStore::Latest> ScreenStore::latest(const std::string& thread) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(thread);
  if (it == entries_.end() || !it->second.picture) return std::nullopt;
  return Latest{it->second.frame, it->second.picture, it->second.base64};
}

void ScreenStore::keep_text(const std::string& thread, std::uint64_t frame, SharedText base64) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(thread);
  if (it != entries_.end() && it->second.frame == frame) it->second.base64 = std::move(base64);
}

namespace {

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

Result<Rgb> scale_to_fit(const Rgb& image, int limit) {
  const int longest = std::max(image.width, image.height);
  if (limit >= longest) return image;
  auto scaled_side = [&](int side) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(side) * limit / longest)));
  };
  Rgb out{scaled_side(image.width), scaled_side(image.height), {}};
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  if (!stbir_resize_uint8_generic(image.pixels.data(), image.width, image.height, 0, out.pixels.data(),
                                  out.width, out.height, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0,
                                  STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR,
                                  nullptr)) {
    return fail("can't scale the picture");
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
      auto next = scale_to_fit(image, limit);
      if (!next) return std::unexpected(next.error());
      scaled = std::move(*next);
      scaled_for = limit;
    }
    auto encoded = encode_jpeg(scaled, quality);
    if (!encoded) return encoded;
    jpeg = std::move(*encoded);
    if (jpeg.size() <= kScreenJpegLimit) break;
  }
  return jpeg;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

boost::asio::awaitable<ScreenSlice> answer_get_screen(ScreenStore& store, boost::asio::thread_pool& pool,
                                                      SliceCache& cache, const LogSink& log,
                                                      std::string thread_id, std::uint64_t frame,
                                                      std::uint64_t offset) {
  std::optional<SliceCache::Held> fresh;
  if (offset == 0) {
    if (auto latest = store.latest(thread_id)) {
      SharedText text = latest->base64;
      if (!text) {
        auto jpeg = co_await async::run_blocking(pool, [picture = latest->picture] { return screen_jpeg(*picture); });
        if (jpeg) {
          text = std::make_shared<const std::string>(base64_encode(*jpeg));
          store.keep_text(thread_id, latest->frame, text);
        } else {
          log(Level::warn, kScreenTarget, "a screen's picture can't be read: " + jpeg.error().full(),
              {{"thread", thread_id}});
        }
      }
      if (text) fresh = SliceCache::Held{thread_id, std::move(text), latest->frame};
    }
  }

  co_return take_slice(cache, offset == 0, std::move(fresh), std::move(thread_id), frame, offset);
}

std::string screen_reply_text(std::uint64_t reply_to, const ScreenSlice& slice) {
  json::Writer w(slice.data.size() + 160);
  w.begin_object();
  w.key("type");
  w.string("screen");
  w.key("reply_to");
  w.u64(reply_to);
  w.key("thread_id");
  w.string(slice.thread_id);
  w.key("frame");
  w.u64(slice.frame);
  w.key("mime_type");
  w.string("image/jpeg");
  w.key("total");
  w.u64(slice.total);
  w.key("offset");
  w.u64(slice.offset);
  w.key("data");
  w.string(slice.data);
  w.end_object();
  return std::move(w).str();
}

}  // namespace velmoran::service::edge
