/*
 * Exercises image detection, the PNG item check and the inlining of pictures, from raw bytes to
 * the notes the model reads. Pictures are mostly built in memory by the support helpers, patched
 * at fixed offsets where a header has to claim something else, and passed to inline_image. The
 * results are measured with size_of, which reads the size back from the encoded bytes. Two tests
 * also need ImageMagick on the machine: one runs identify on the output, the other makes its GIF
 * with convert.
 */
#include "agent/tools/images.hpp"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "base/picture/picture.hpp"
#include "base/picture/picture_test_support.hpp"
#include "base/test_support.hpp"

namespace velmoran::agent::tools {
namespace {

using namespace velmoran::picture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using picture::testing::bmp_of;
using picture::testing::gradient;
using picture::testing::jpeg_of;
using picture::testing::noise;
using picture::testing::png_of;

// A JPEG whose EXIF data says how to turn it (APP1 right after SOI).
std::string with_orientation(const std::string& jpeg, int orientation) {
  // The length 26 is given because the block holds zero bytes, which would otherwise end the
  // string at the first one.
  std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\0\0\0\0\0\0\0", 26);
  tiff[19] = static_cast<char>(orientation);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = "\xFF\xE1";
  // A JPEG segment's length counts its own two bytes but not the marker, high byte first: the
  // payload is 6 + 26 = 32 bytes, so 34 is written as 0x00 0x22.
  app1 += static_cast<char>((payload.size() + 2) >> 8);
  app1 += static_cast<char>((payload.size() + 2) & 0xFF);
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

PictureSize size_of(const std::string& bytes) { return picture_size(bytes, *recognise_picture(bytes)).value(); }

TEST(DetectImageMime, ByTheFirstBytes) {
  const std::string png = png_of(gradient(4, 4));
  std::string animated = png;
  // Offset 33 is just after the 8-byte signature and the 25-byte IHDR chunk, so acTL comes before
  // the pixel data. The literal is split after \x08 because the hex escape would otherwise take in
  // the a and c of acTL.
  animated.insert(33, std::string("\0\0\0\x08" "acTL\0\0\0\x01\0\0\0\0" "CRC!", 20));
  std::string bmp = bmp_of(gradient(2, 2));
  std::string two_planes = bmp;
  two_planes[26] = 2;
  struct Case {
    std::string bytes;
    std::optional<std::string_view> mime;
  };
  // Literals with zero bytes inside are given a length so that they are not cut short. The BMP of
  // 29 bytes ends one byte before its bit depth does, at bytes 28 and 29.
  const Case cases[] = {
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8\xFF\xE0 rest", "image/jpeg"},
      {"\xFF\xD8\xFF\xF7 rest", std::nullopt},
      {png, "image/png"},
      {png.substr(0, 40), "image/png"},  // cut before the pixel data
      {animated, std::nullopt},
      {std::string("\x89PNG\r\n\x1A\n\0\0\0\x0CIHDR", 16), std::nullopt},
      {"GIF89a....", "image/gif"},
      {"GIF87a", "image/gif"},
      {"GIF88a....", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {bmp, "image/bmp"},
      {two_planes, std::nullopt},
      {bmp.substr(0, 29), std::nullopt},
      {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_image_mime(c.bytes), c.mime) << c.bytes.substr(0, 12);
}

// The type is matched exactly, capitals included, and a missing "data" does not matter.
TEST(PngImageContent, OnlyAnImageItemOfTypePng) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"type":"image","mimeType":"image/png","data":"YWJj"})", true},
      {R"({"type":"image","mimeType":"image/png"})", true},
      {R"({"type":"image","mimeType":"image/jpeg","data":"YWJj"})", false},
      {R"({"type":"text","mimeType":"image/png","text":"x"})", false},
      {R"({"type":"image","mimeType":"IMAGE/PNG"})", false},
      {R"({"type":"image","mimeType":["image/png"]})", false},
      {R"({"mimeType":"image/png"})", false},
      {R"(["image","image/png"])", false},
      {R"("image/png")", false},
  };
  for (const auto& [text, accepted] : cases) {
    const boost::json::value item = boost::json::parse(text);
    const auto* found = png_image_content(item);
    EXPECT_EQ(found != nullptr, accepted) << text;
    if (found) {
      // The pointer must lead into `item` itself, not to a copy.
      EXPECT_EQ(found, item.if_object()) << text;
    }
  }
}

TEST(InlineImage, PicturesWithinTheLimitsPassAsTheyAre) {
  const std::string png = png_of(gradient(1000, 800));
  auto out = inline_image(png, "image/png");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/png");
  // Compared inside EXPECT_TRUE so that a failure does not print the binary data.
  EXPECT_TRUE(out->data == png);
  EXPECT_THAT(out->notes, IsEmpty());

  const std::string jpeg = jpeg_of(gradient(40, 30));
  out = inline_image(jpeg, " IMAGE/JPG ; q=1");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/jpeg");
  EXPECT_TRUE(out->data == jpeg);

  // Not a picture, but declared as one that may be sent: sent as it is.
  out = inline_image("not a picture", "image/png");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, "not a picture");
  EXPECT_EQ(inline_image("not a picture", "image/bmp").error().message,
            "[Image omitted: could not be converted to a supported inline image format.]");
}

TEST(InlineImage, LargePicturesAreScaledToTheLongestSideAllowed) {
  test_support::TempDir dir;
  const std::string jpeg = jpeg_of(gradient(4000, 3000));
  auto out = inline_image(jpeg, "image/jpeg");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_THAT(out->notes, ElementsAre("[Image: original 4000x3000, displayed at 2000x1500. Multiply coordinates by "
                                      "2.00 to map to original image.]"));
  // ImageMagick reads the result as the format and size it claims.
  const auto file = dir.path() / "out";
  // The unnamed stream is destroyed at the end of this statement, which writes the file out and
  // closes it before identify opens it.
  std::ofstream(file, std::ios::binary) << out->data;
  std::FILE* identify = ::popen(("identify -format '%m %wx%h' " + file.string()).c_str(), "r");
  ASSERT_NE(identify, nullptr);
  char said[64] = {};
  const std::size_t n = std::fread(said, 1, sizeof said - 1, identify);
  ::pclose(identify);
  EXPECT_EQ(std::string(said, n), (out->mime == "image/png" ? "PNG" : "JPEG") + std::string(" 2000x1500"));
}

TEST(InlineImage, OtherFormatsAreConvertedWithANote) {
  // A small BMP is converted, not scaled.
  auto out = inline_image(bmp_of(gradient(300, 200)), "image/bmp");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->mime == "image/png" || out->mime == "image/jpeg");
  EXPECT_EQ(out->notes, (std::vector<std::string>{"[Image converted from image/bmp to " + out->mime + ".]"}));
  EXPECT_EQ(size_of(out->data).width, 300);

  // A wide GIF is scaled; the side that shrinks to 66.7 pixels rounds to 67.
  test_support::TempDir dir;
  const auto gif = dir.path() / "wide.gif";
  ASSERT_EQ(std::system(("convert -size 3000x100 gradient:red-blue " + gif.string()).c_str()), 0);
  std::ifstream in(gif, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  out = inline_image(bytes, "image/gif");
  ASSERT_TRUE(out) << out.error().message;
  // A GIF may be sent as it is, but a scaled one has been encoded anew; the notes below mention
  // the scaling and not the change of type.
  EXPECT_NE(out->mime, "image/gif");
  const auto size = size_of(out->data);
  EXPECT_EQ(size.width, 2000);
  EXPECT_EQ(size.height, 67);
  EXPECT_THAT(out->notes, ElementsAre("[Image: original 3000x100, displayed at 2000x67. Multiply coordinates by 1.50 "
                                      "to map to original image.]"));
}

TEST(InlineImage, TheRecordedOrientationIsApplied) {
  // Orientation 6 is a quarter turn, so the stored 3000x1000 is shown as 1000x3000. The limit
  // applies to the turned picture: 3000 goes down to 2000 and 1000 to 666.7, rounded to 667.
  const std::string turned = with_orientation(jpeg_of(gradient(3000, 1000)), 6);
  auto out = inline_image(turned, "image/jpeg");
  ASSERT_TRUE(out) << out.error().message;
  const auto size = size_of(out->data);
  EXPECT_EQ(size.width, 667);
  EXPECT_EQ(size.height, 2000);
  EXPECT_THAT(out->notes, ElementsAre("[Image: original 1000x3000, displayed at 667x2000. Multiply coordinates by "
                                      "1.50 to map to original image.]"));

  // Turning a picture by each orientation moves its corner pixel where EXIF says.
  Picture p{2, 3, 1, {1, 2, 3, 4, 5, 6}};
  // The picture has rows 1 2, 3 4 and 5 6, one byte a pixel. Orientations 2 to 4 keep it two wide;
  // 5 to 8 swap the sides, so 6 gives the rows 5 3 1 and 6 4 2.
  EXPECT_EQ(turn_upright(p, 2).pixels, (std::vector<std::uint8_t>{2, 1, 4, 3, 6, 5}));
  EXPECT_EQ(turn_upright(p, 3).pixels, (std::vector<std::uint8_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(turn_upright(p, 4).pixels, (std::vector<std::uint8_t>{5, 6, 3, 4, 1, 2}));
  EXPECT_EQ(turn_upright(p, 5).pixels, (std::vector<std::uint8_t>{1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(turn_upright(p, 6).pixels, (std::vector<std::uint8_t>{5, 3, 1, 6, 4, 2}));
  EXPECT_EQ(turn_upright(p, 7).pixels, (std::vector<std::uint8_t>{6, 4, 2, 5, 3, 1}));
  EXPECT_EQ(turn_upright(p, 8).pixels, (std::vector<std::uint8_t>{2, 4, 6, 1, 3, 5}));
  EXPECT_EQ(turn_upright(p, 6).width, 3);
}

TEST(InlineImage, APictureThatDoesNotCompressIsSentAsJpeg) {
  // Its PNG is far over the limit, and is given up once past the JPEG's size.
  auto out = inline_image(png_of(noise(2000, 2000)), "image/png");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->mime, "image/jpeg");
  EXPECT_LE(out->data.size(), kMaxInlineBytes);
  // A side of exactly 2000 is within the limit, so nothing is scaled and no note is due, though
  // the PNG became a JPEG.
  EXPECT_EQ(size_of(out->data).width, 2000);
  EXPECT_THAT(out->notes, IsEmpty());
}

TEST(InlineImage, PicturesTooLargeToDecodeAreRefusedUnread) {
  // A PNG header that claims 20000 x 20000 pixels, and nothing behind it.
  std::string png = png_of(gradient(1, 1));
  // Width is at bytes 16 to 19 and height at 20 to 23, high byte first: 0x00004E20 is 20000. That
  // makes 400,000,000 pixels, over the 134,217,728 of kMaxDecodedPixels.
  png[16] = png[20] = 0;
  png[17] = png[21] = 0;
  png[18] = png[22] = 0x4E;
  png[19] = png[23] = 0x20;
  const auto out = inline_image(png, "image/png");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "[Image omitted: could not be converted to a supported inline image format.]");
}

}  // namespace
}  // namespace velmoran::agent::tools
