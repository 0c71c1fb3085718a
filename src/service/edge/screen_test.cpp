#include "service/edge/screen.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdint>
#include <vector>

#include "base/text.hpp"

namespace velmoran::service::edge {
namespace {

Picture picture(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A PNG, as the driver's screenshots come: smooth, or noise that JPEG can't shrink.
std::vector<std::uint8_t> png(int width, int height, bool noisy) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    rgb[i] = noisy ? static_cast<std::uint8_t>(seed >> 24) : static_cast<std::uint8_t>((i / 3) % width * 255 / width);
  }
  std::vector<std::uint8_t> out;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::uint8_t*>(data);
        static_cast<std::vector<std::uint8_t>*>(context)->insert(static_cast<std::vector<std::uint8_t>*>(context)->end(),
                                                                 bytes, bytes + size);
      },
      &out, width, height, 3, rgb.data(), width * 3);
  return out;
}

TEST(ScreenStore, NumbersAreServiceWideAndChangeOnlyWithAPicture) {
  ScreenStore store;
  const auto a = picture({1});
  EXPECT_EQ(store.put("t1", std::nullopt).frame, 0u);
  EXPECT_TRUE(store.put("t2", std::nullopt).created);
  EXPECT_TRUE(store.info("t1"));
  EXPECT_FALSE(store.latest("t1"));

  std::vector<std::uint64_t> numbers;
  for (int i = 0; i < 3; ++i) {
    numbers.push_back(store.put("t1", a).frame);
    numbers.push_back(store.put("t2", a).frame);
  }
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  const auto again = store.put("t1", std::nullopt);
  EXPECT_EQ(again.frame, 5u);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(store.latest("t2")->frame, 6u);

  store.clear("t1");
  store.clear("never");
  EXPECT_FALSE(store.info("t1"));
  EXPECT_TRUE(store.put("t1", std::nullopt).created);
}

TEST(ScreenStore, KeepsTheJpegTextOnlyWithItsOwnPicture) {
  ScreenStore store;
  store.put("t", picture({1}));
  auto text = std::make_shared<const std::string>("abc");
  store.keep_text("t", 1, text);
  EXPECT_EQ(store.latest("t")->base64, text);
  store.put("t", picture({2}));
  store.keep_text("t", 1, text);  // made of the older picture
  EXPECT_EQ(store.latest("t")->base64, nullptr);
}

TEST(ScreenJpeg, SizeLadder) {
  struct Case {
    int width, height;
    bool noisy;
    int out_width, out_height;
  };
  const Case cases[] = {
      {1920, 1080, false, 1280, 720},  // scaled at the first try
      {1000, 500, false, 1000, 500},   // small enough already
      {800, 600, true, 640, 480},      // too big until the last try
  };
  for (const auto& c : cases) {
    auto jpeg = screen_jpeg(png(c.width, c.height, c.noisy));
    ASSERT_TRUE(jpeg) << jpeg.error().full();
    int w = 0, h = 0, channels = 0;
    ASSERT_TRUE(stbi_info_from_memory(jpeg->data(), static_cast<int>(jpeg->size()), &w, &h, &channels));
    EXPECT_EQ(std::pair(w, h), std::pair(c.out_width, c.out_height)) << c.width << "x" << c.height;
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    if (!c.noisy) {
      EXPECT_LE(jpeg->size(), kScreenJpegLimit);
    }
  }
}

TEST(ScreenJpeg, BytesThatAreNoImageFailWithTheDecodersReason) {
  auto jpeg = screen_jpeg(std::vector<std::uint8_t>{'n', 'o', 'p', 'e'});
  ASSERT_FALSE(jpeg);
  EXPECT_TRUE(jpeg.error().full().starts_with("can't decode the picture: ")) << jpeg.error().full();
}

TEST(ScreenJpeg, Base64IsStandardWithPadding) {
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x00, 'a'};
  EXPECT_EQ(text::base64_encode(bytes), "+/8AYQ==");
  EXPECT_EQ(text::base64_encode(std::span<const std::uint8_t>{}), "");
}

}  // namespace
}  // namespace velmoran::service::edge
