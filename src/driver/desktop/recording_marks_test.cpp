// The cursor trace and the click marker that recordings keep.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <regex>

#include "base/fs.hpp"
#include "base/picture/picture.hpp"
#include "base/test_support.hpp"
#include "driver/desktop/click_marker.hpp"
#include "driver/desktop/cursor_sampler.hpp"

namespace quv::desktop {
namespace {

namespace picture = velmoran::picture;

velmoran::proc::Fd create(const std::filesystem::path& path) {
  return velmoran::proc::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}
std::string text_of(const std::filesystem::path& path) { return velmoran::fs::read_file(path)->value_or(""); }

TEST(CursorSampler, OneSecondIsAboutThirtyExactLines) {
  velmoran::test_support::TempDir dir;
  const auto path = dir.path() / "cursor.jsonl";
  std::atomic<int> reads{0};
  const auto start = std::chrono::steady_clock::now();
  auto sampler = start_cursor_sampler(create(path), start, [&]() -> std::optional<std::pair<std::int32_t, std::int32_t>> {
    // Every fourth read fails and is skipped; a monitor left of and above
    // the primary one gives negative pixels.
    if (++reads % 4 == 0) return std::nullopt;
    return std::pair{-1919, -4};
  });
  ASSERT_TRUE(sampler);
  // Wait for thirty reads, however long a loaded machine makes them take.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return reads.load() >= 30; }, std::chrono::seconds(60)));
  const auto count = stop_cursor_sampler(**sampler);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stop_cursor_sampler(**sampler), 0u);
  const std::string text = text_of(path);
  const std::regex line(R"(\{"t_ms":\d+\.000,"x":-1919\.00,"y":-4\.00\})");
  std::size_t lines = 0;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    EXPECT_TRUE(std::regex_match(text.substr(at, end - at), line)) << text.substr(at, end - at);
  }
  EXPECT_EQ(lines, count);
  EXPECT_TRUE(text.ends_with("\n"));
  // Reads are paced a period apart, a quarter of them skipped; a loaded
  // machine only makes the pauses longer, so the time taken bounds the reads.
  EXPECT_GE(reads.load(), 30);
  EXPECT_LE(reads.load(), elapsed / std::chrono::milliseconds(33) + 1)
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  EXPECT_EQ(count, static_cast<std::uint64_t>(reads.load() - reads.load() / 4));
  // The first sample is taken as the thread starts.
  EXPECT_LT(std::stoi(text.substr(std::string_view(R"({"t_ms":)").size())), 200) << text.substr(0, 40);
}

TEST(CursorSampler, AStopEndsTheWaitAndAnUnreadablePointerWritesNothing) {
  velmoran::test_support::TempDir dir;
  const auto path = dir.path() / "cursor.jsonl";
  // Stopped just after a read, a sampler that waited out its period would
  // take some 33 ms; the quickest of five stops tells, however loaded the
  // machine is for some of them.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> read{false};
    auto sampler = start_cursor_sampler(create(path), std::chrono::steady_clock::now(), [&] {
      read = true;
      return std::optional<std::pair<std::int32_t, std::int32_t>>();
    });
    ASSERT_TRUE(sampler);
    ASSERT_TRUE(
        velmoran::time::poll_until([&] { return read.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(1)));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_cursor_sampler(**sampler), 0u);
    quickest = std::min(quickest, std::chrono::steady_clock::now() - asked);
  }
  EXPECT_LT(quickest, std::chrono::milliseconds(30));
  EXPECT_EQ(text_of(path), "");
  EXPECT_EQ(cursor_sample_line(std::chrono::milliseconds(33), 1919, -4), "{\"t_ms\":33.000,\"x\":1919.00,\"y\":-4.00}\n");
}

std::string png_of(int width, int height, int channels) {
  picture::Picture p{width, height, channels,
                     std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * channels), 40)};
  return *picture::encode_png(p, SIZE_MAX);
}

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
Rgba pixel(const picture::Picture& p, int x, int y) {
  const auto* q = &p.pixels[static_cast<std::size_t>((y * p.width + x) * 4)];
  return {q[0], q[1], q[2], q[3]};
}

TEST(ClickMarker, DrawsCrossAndRingSizedByTheWidth) {
  const Rgba red{255, 26, 26, 242}, ground{40, 40, 40, 255};
  // 1920 wide: ring radius 24, arms 48, stroke 4 (rows -2..2), 288 ring points.
  auto marked = mark_click_point(png_of(1920, 400, 3), 960.7, 200.2);
  ASSERT_TRUE(marked) << marked.error().full();
  auto p = picture::decode_picture(*marked, picture::PictureFormat::png);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->channels, 4);  // RGB in, RGBA out
  EXPECT_EQ(pixel(*p, 960 + 48, 200), red);
  EXPECT_EQ(pixel(*p, 960 - 48, 202), red);
  EXPECT_EQ(pixel(*p, 960 + 49, 200), ground);
  EXPECT_EQ(pixel(*p, 960 + 47, 203), ground);
  EXPECT_EQ(pixel(*p, 962, 200 - 48), red);
  EXPECT_EQ(pixel(*p, 963, 200 - 48), ground);
  EXPECT_EQ(pixel(*p, 960 + 24 + 3, 200 + 2), red);  // the ring's first point, its stroke and the pixel right of it
  EXPECT_EQ(pixel(*p, 960 + 30, 200 + 10), ground);
  std::size_t painted = 0;
  for (int y = 0; y < p->height; ++y) {
    for (int x = 0; x < p->width; ++x) painted += pixel(*p, x, y) == red;
  }
  EXPECT_GT(painted, 2u * 97 * 5);
  EXPECT_LT(painted, 2u * 97 * 5 + 288 * 10);

  // At the corner the marks pile up on the border.
  auto corner = mark_click_point(png_of(200, 100, 4), 0, 0);
  ASSERT_TRUE(corner);
  auto c = picture::decode_picture(*corner, picture::PictureFormat::png);
  EXPECT_EQ(pixel(*c, 0, 0), red);
  EXPECT_EQ(pixel(*c, 12, 0), red);
  EXPECT_EQ(pixel(*c, 13, 0), (Rgba{40, 40, 40, 40}));
}

TEST(ClickMarker, Refusals) {
  const std::string rgb = png_of(200, 100, 3);
  for (const auto& [x, y] : {std::pair{200.0, 5.0}, std::pair{5.0, -1.0}, std::pair{std::nan(""), 5.0},
                             std::pair{5.0, std::numeric_limits<double>::infinity()}}) {
    auto r = mark_click_point(rgb, x, y);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "click point is outside the retained image");
  }
  auto grey = mark_click_point(png_of(20, 20, 1), 1, 1);
  ASSERT_FALSE(grey);
  EXPECT_EQ(grey.error().full(), "unsupported color type for crosshair: Grayscale");
  // The same image at 16 bits per channel: its header says so.
  std::string deep = rgb;
  deep[24] = 16;
  auto sixteen = mark_click_point(deep, 1, 1);
  ASSERT_FALSE(sixteen);
  EXPECT_TRUE(sixteen.error().full().starts_with("unsupported color type for crosshair: ")) << sixteen.error().full();
  EXPECT_EQ(mark_click_point("not a png at all, really not", 1, 1).error().full(), "not a PNG: signature mismatch");
}

}  // namespace
}  // namespace quv::desktop
