#include "service/state/screen_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velmoran::service {
namespace {

Picture picture(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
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

}  // namespace
}  // namespace velmoran::service
