// Capture ids: the one textual form, and what does not parse.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/capture.hpp"
#include "driver/contract/conventions.hpp"

namespace quv::contract {
namespace {

constexpr std::string_view kWellFormed = "capture_0123456789abcdefABCDEF0123456789_00000000000000ff";

TEST(CaptureId, ParsesOnlyTheFiftySevenCharacterForm) {
  auto id = parse_capture_id(kWellFormed);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->id_bytes[0], 0x01);
  EXPECT_EQ(id->id_bytes[8], 0xAB);
  EXPECT_EQ(id->id_suffix, 0xffu);
  EXPECT_EQ(format_capture_id(*id), "capture_0123456789abcdefabcdef0123456789_00000000000000ff");
  EXPECT_EQ(parse_capture_id(format_capture_id(*id)), id);

  std::string text(kWellFormed);
  const std::string refused[] = {
      "",
      text.substr(0, 56),
      text + "0",
      "Capture_" + text.substr(8),
      text.substr(0, 40) + "-" + text.substr(41),
      text.substr(0, 10) + "g" + text.substr(11),
      text.substr(0, 50) + " " + text.substr(51),
      text.substr(0, 9) + "_" + text.substr(10),
  };
  for (const auto& t : refused) {
    auto r = parse_capture_id(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().message, kCaptureIdInvalid) << t;
  }
}

}  // namespace
}  // namespace quv::contract
