/*
 * Turns a thread's newest screen picture into base64 JPEG text and hands it out in slices. A
 * request at offset 0 looks in the store, encodes the picture on the blocking executor if no text
 * is kept yet, and puts the result into the connection's cache. Later offsets never touch the
 * store, so a newer picture can't mix into a transfer under way.
 */
#include "service/edge/screen.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/picture/picture.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::service::edge {

namespace {

// The size that fits within limit x limit, keeping the aspect ratio; a
// picture that fits already keeps its own.
std::pair<int, int> fitted_size(int width, int height, int limit) {
  const int longest = std::max(width, height);
  if (limit >= longest) return {width, height};
  const auto side = [&](int v) {
    // 1920x1080 at limit 1280 gives 1280x720. The floor of 1 keeps a very thin picture from
    // rounding to nothing: 3000x1 at limit 640 would have height 0.
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(v) * limit / longest)));
  };
  return {side(width), side(height)};
}

// Under the cache's lock: a request at offset 0 replaces what is held; the
// slice is given only of the held picture, and the last slice lets it go.
ScreenSlice take_slice(SliceCache& cache, bool replace, std::optional<SliceCache::Held> fresh,
                       std::string thread_id, std::uint64_t frame, std::uint64_t offset) {
  // Starts out as the empty answer, with frame and total 0, which the early returns below give
  // back unchanged.
  ScreenSlice slice{std::move(thread_id), 0, 0, offset, {}};
  std::lock_guard lock(cache.mutex);
  // An empty `fresh` clears the cache too, so a thread without a picture does not leave an older
  // one behind.
  if (replace) cache.held = std::move(fresh);
  if (!cache.held) return slice;
  const auto& held = *cache.held;
  const std::size_t total = held.text->size();
  // The frame number is compared at later offsets only; at offset 0 the client can't know it yet.
  if (held.thread_id != slice.thread_id || offset >= total || (offset != 0 && frame != held.frame)) {
    return slice;
  }
  slice.frame = held.frame;
  slice.total = total;
  slice.data = held.text->substr(offset, kScreenSliceChars);
  // A text of 40000 characters goes out as 16384, 16384 and 7232, and the third slice ends here.
  // `held` refers into the cache, so it must not be used after the reset.
  if (offset + kScreenSliceChars >= total) cache.held.reset();
  return slice;
}

}  // namespace

Result<std::vector<std::uint8_t>> screen_jpeg(std::span<const std::uint8_t> picture) {
  const std::string_view bytes(reinterpret_cast<const char*>(picture.data()), picture.size());
  const auto format = picture::recognise_picture(bytes);
  if (!format) return fail("can't decode the picture: not a picture format it knows");
  auto decoded = picture::decode_picture(bytes, *format);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const picture::Picture image = picture::to_rgb(*decoded);
  decoded->pixels.clear();

  // Pairs of longest side and JPEG quality, tried in order until one fits the limit. If none does,
  // the last and smallest attempt is returned although it is over.
  static constexpr std::array<std::pair<int, int>, 4> kLadder{{{1280, 70}, {1280, 45}, {960, 45}, {640, 40}}};
  std::string jpeg;
  std::pair<int, int> scaled_to{0, 0};
  picture::Picture scaled;
  for (auto [limit, quality] : kLadder) {
    const auto size = fitted_size(image.width, image.height, limit);
    // Rungs with the same size reuse the scaled picture: 800x600 stays as it is for the first
    // three and is resized for 640 alone.
    if (size != scaled_to) {
      const bool same = size == std::pair(image.width, image.height);
      scaled = same ? image : picture::resize_triangle(image, size.first, size.second);
      scaled_to = size;
    }
    auto encoded = picture::encode_jpeg(scaled, quality);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    jpeg = std::move(*encoded);
    if (jpeg.size() <= kScreenJpegLimit) break;
  }
  return std::vector<std::uint8_t>(jpeg.begin(), jpeg.end());
}

boost::asio::awaitable<ScreenSlice> answer_get_screen(ScreenStore& store, boost::asio::any_io_executor blocking,
                                                      SliceCache& cache, const LogSink& log, std::string thread_id,
                                                      std::uint64_t frame, std::uint64_t offset) {
  std::optional<SliceCache::Held> fresh;
  if (offset == 0) {
    if (auto latest = store.latest(thread_id)) {
      SharedText text = latest->base64;
      if (!text) {
        // The job holds its own pointer to the picture, so the bytes stay valid if the store gets
        // a newer one during the wait.
        auto transcode = [picture = latest->picture] { return screen_jpeg(*picture); };
        // An encoding that never finished (it threw) is no picture either,
        // and nothing to warn about: the answer is still an empty slice.
        auto job = co_await async::run_blocking_checked(blocking, "encode the screen", std::move(transcode));
        if (job && *job) {
          text = std::make_shared<const std::string>(text::base64_encode(**job));
          store.keep_text(thread_id, latest->frame, text);
        } else if (job) {
          log(log::Level::warn, kScreenTarget, "a screen's picture can't be read: " + job->error().full(),
              {{"thread", thread_id}});
        }
      }
      if (text) fresh = SliceCache::Held{thread_id, std::move(text), latest->frame};
    }
  }

  co_return take_slice(cache, offset == 0, std::move(fresh), std::move(thread_id), frame, offset);
}

}  // namespace velmoran::service::edge
