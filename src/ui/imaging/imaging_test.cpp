/*
 * Checks the image reader, the Lanczos resizer and the shrinking step on pictures built by the
 * tests themselves. The helpers draw patterns, encode them in memory and assemble PNG chunks or
 * EXIF segments by hand, so the expected sizes, colours and errors can be worked out from the
 * code. Two tests use a temporary directory, one to write an OpenEXR file and one to exchange PNGs
 * with ImageMagick's convert command, which must be installed for that comparison.
 */
#include <gtest/gtest.h>

#include <ImfRgbaFile.h>
#include <unistd.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/proc.hpp"
#include "ui/imaging/lanczos.hpp"
#include "ui/imaging/reader.hpp"
#include "ui/imaging/shrink.hpp"

namespace velmoran::ui::imaging {
namespace {

namespace stdfs = std::filesystem;

// The process id keeps test processes running at once apart. Two of these alive in one process
// would share a directory, and the first destroyed would delete it for both, so a test creates
// just one.
struct TempDir {
  stdfs::path path = stdfs::temp_directory_path() / ("velmoran_imaging_" + std::to_string(::getpid()));
  TempDir() { stdfs::create_directories(path); }
  ~TempDir() { stdfs::remove_all(path); }
};

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ASSERT needs a function returning void. A failure here is recorded and leaves this helper, not
// the test that called it.
void run(std::vector<std::string> argv) {
  auto r = proc::run_capture(argv, std::chrono::seconds(60));
  ASSERT_TRUE(r.has_value()) << r.error().full();
  ASSERT_EQ(r->exit_code, 0) << argv[0] << ": " << r->output;
}

std::string png_bytes(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out.toStdString();
}

// A PNG chunk with its CRC (the table-less bitwise form is fine for tests).
std::string chunk(std::string_view type, std::string_view data) {
  // PNG stores its numbers with the highest byte first.
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string body = std::string(type) + std::string(data);
  // The CRC covers the type and the data but not the length field, so it runs over body.
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : body) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  // The length counts the data alone, without the four type bytes. The CRC is inverted at the end.
  return be32(std::uint32_t(data.size())) + body + be32(~crc);
}

TEST(ImageHeader, AHugePictureInATinyFileIsRefusedBeforeDecoding) {
  // 100,000 × 100,000 RGBA, 8 bits: 40 GB of pixels from a file of 60 bytes.
  std::string ihdr{0, 1, char(0x86), char(0xa0), 0, 1, char(0x86), char(0xa0), 8, 6, 0, 0, 0};
  // The length is passed because the data holds zero bytes, where a plain C string would end.
  const std::string idat("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");

  // At 4 bytes a pixel this needs 4 × 10^10 bytes, far above the default limit of 512 MiB.
  // read_image must give the same refusal because it starts with the header check.
  auto header = read_image_header(png);
  ASSERT_FALSE(header.has_value());
  EXPECT_TRUE(header.error().message.starts_with("the image is too large to decode")) << header.error().full();
  auto image = read_image(png);
  ASSERT_FALSE(image.has_value());
  EXPECT_TRUE(image.error().message.starts_with("the image is too large to decode"));

  // The header itself was read: with room enough, its size comes back.
  auto roomy = read_image_header(png, std::uint64_t(1) << 40);
  ASSERT_TRUE(roomy.has_value()) << roomy.error().full();
  EXPECT_EQ(roomy->format, "png");
  EXPECT_EQ(roomy->width, 100000u);
  EXPECT_EQ(roomy->height, 100000u);
}

TEST(ImageHeader, RefusesWhatIsNoImage) {
  for (std::string_view bytes : {std::string_view(""), std::string_view("plain text, not a picture")}) {
    auto header = read_image_header(bytes);
    ASSERT_FALSE(header.has_value());
    EXPECT_TRUE(header.error().message.starts_with("the image's format is not recognised"));
  }
  // A PNG cut off inside its header.
  QImage small(8, 8, QImage::Format_RGB32);
  small.fill(Qt::blue);
  // 20 bytes hold the 8-byte signature, the chunk's length and type, and the first 4 bytes of its
  // data, which are the width. The height is missing.
  EXPECT_FALSE(read_image_header(png_bytes(small).substr(0, 20)).has_value());
}

TEST(ImageRead, OrientationTurnsThePictureUpright) {
  // 40 × 20 with a red block at the top left, stored with EXIF orientation
  // 6, "turn 90° clockwise to show", which brings the block to the top right.
  QImage stored(40, 20, QImage::Format_RGB32);
  stored.fill(Qt::white);
  // The temporary painter ends with this statement, so the drawing is finished before the image is
  // saved.
  QPainter(&stored).fillRect(0, 0, 10, 10, Qt::red);
  QByteArray jpeg;
  {
    // The buffer writes into jpeg and is closed at the end of this block, before jpeg is read.
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(stored.save(&buffer, "JPEG", 95));
  }
  // An APP1 segment right after the start marker: "Exif", a big-endian
  // TIFF header and one IFD entry, Orientation (0x0112) = 6.
  const std::string exif("\xff\xe1\x00\x22" "Exif\0\0" "MM\0\x2a\0\0\0\x08" "\0\x01"
                         "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0" "\0\0\0\0", 36);
  // The first two bytes are the start marker. The segment's explicit length of 36 is the two
  // marker bytes plus the 0x22 = 34 that its own length field counts, and it is needed because the
  // text holds zero bytes.
  const std::string bytes = jpeg.left(2).toStdString() + exif + jpeg.mid(2).toStdString();

  auto header = read_image_header(bytes);
  ASSERT_TRUE(header.has_value()) << header.error().full();
  EXPECT_EQ(header->format, "jpeg");
  EXPECT_EQ(header->orientation, Orientation::rotated_90);
  // width stays as stored; the shown size has the sides exchanged.
  EXPECT_EQ(header->width, 40u);
  EXPECT_EQ(header->shown_width(), 20u);
  EXPECT_EQ(header->shown_height(), 40u);

  auto image = read_image(bytes);
  ASSERT_TRUE(image.has_value()) << image.error().full();
  ASSERT_EQ(image->size(), QSize(20, 40));
  // A clockwise quarter turn moves stored (x, y) to (19 - y, x). Shown (16, 3) is therefore stored
  // (3, 3), inside the red block, and shown (3, 3) is stored (3, 16), which is white. The bounds
  // are loose because JPEG changes colours slightly.
  EXPECT_GT(QColor(image->pixel(16, 3)).red(), 200);
  EXPECT_LT(QColor(image->pixel(16, 3)).green(), 80);
  EXPECT_GT(QColor(image->pixel(3, 3)).green(), 200);  // the top left is white now
}

TEST(ImageRead, OpenExrAsFloatRgba) {
  TempDir dir;
  const stdfs::path file = dir.path / "pixels.exr";
  {
    // The output file is finished by its destructor, so this block must close before read_file
    // runs.
    Imf::Rgba pixels[2 * 3];
    // Red counts up in halves, and alpha is 0.5 for even and 1 for odd pixels. A half float holds
    // all these values exactly, so they can be compared after the round trip.
    for (int i = 0; i < 6; ++i) pixels[i] = Imf::Rgba(float(i) * 0.5f, 2.f, 0.25f, i % 2 ? 1.f : 0.5f);
    Imf::RgbaOutputFile out(file.c_str(), 3, 2, Imf::WRITE_RGBA);
    out.setFrameBuffer(pixels, 1, 3);
    out.writePixels(2);
  }
  const std::string bytes = read_file(file);
  auto header = read_image_header(bytes);
  ASSERT_TRUE(header.has_value()) << header.error().full();
  EXPECT_EQ(header->format, "exr");
  EXPECT_EQ(header->width, 3u);
  EXPECT_EQ(header->height, 2u);

  auto image = read_image(bytes);
  ASSERT_TRUE(image.has_value()) << image.error().full();
  EXPECT_EQ(image->format(), QImage::Format_RGBA32FPx4_Premultiplied);
  // Row 1 begins at pixel 3, so x = 2 is pixel 5, with red 5 × 0.5 = 2.5, and x = 1 is pixel 4,
  // with alpha 0.5.
  const auto* row = reinterpret_cast<const float*>(image->constScanLine(1));
  EXPECT_FLOAT_EQ(row[4 * 2 + 0], 2.5f);  // pixel 5: values above 1 survive
  EXPECT_FLOAT_EQ(row[4 * 2 + 1], 2.f);
  EXPECT_FLOAT_EQ(row[4 * 2 + 3], 1.f);
  EXPECT_FLOAT_EQ(row[4 * 1 + 3], 0.5f);

  EXPECT_FALSE(read_image_header(bytes, 16).has_value());  // 16 bytes are not enough for six pixels
  // A truncated file must come back as an error result, not as an exception.
  EXPECT_FALSE(read_image(bytes.substr(0, bytes.size() / 2)).has_value());
}

// A picture with detail at every scale: rings, a diagonal gradient, text.
QImage test_pattern(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const double r = std::hypot(x - w / 2.0, y - h / 2.0);
      // The phase grows with the square of the radius, so the rings get finer outwards. In a 640 ×
      // 480 picture the corner is 400 pixels from the centre, where a ring is about 7 pixels wide.
      const int ring = int(127.5 + 127.5 * std::sin(r * r / 900.0));
      row[x] = qRgb(ring, (x * 255) / w, (y * 255) / h);
    }
  }
  QPainter p(&image);
  p.fillRect(w / 8, h / 8, w / 10, h / 10, Qt::black);
  return image;
}

TEST(Lanczos, MatchesImageMagickWithinAFewLevels) {
  TempDir dir;
  const QImage source = test_pattern(640, 480);
  const stdfs::path in = dir.path / "in.png", out = dir.path / "out.png";
  ASSERT_TRUE(source.save(QString::fromStdString(in.string())));
  // The first size shrinks both sides. The second keeps the width, so the vertical pass does the
  // work alone, and the third enlarges both sides.
  struct Size {
    int w, h;
  } sizes[] = {{157, 118}, {640, 200}, {1000, 750}};
  for (const auto s : sizes) {
    // The "!" makes convert use exactly this size instead of keeping the proportions.
    run({"convert", in.string(), "-filter", "Lanczos", "-resize", std::to_string(s.w) + "x" + std::to_string(s.h) + "!",
         out.string()});
    // The PNG may load in another format, and the loop below reads 32-bit pixels.
    const QImage theirs = QImage(QString::fromStdString(out.string())).convertToFormat(QImage::Format_RGB32);
    const QImage ours = resize_lanczos3(source, s.w, s.h);
    ASSERT_EQ(ours.size(), QSize(s.w, s.h));
    ASSERT_EQ(theirs.size(), QSize(s.w, s.h));
    // Ringing at a sharp corner is where the two differ most: ImageMagick
    // clamps between its passes. Elsewhere they agree to a level or two.
    double total = 0;
    int far = 0;
    for (int y = 0; y < s.h; ++y) {
      const auto* a = reinterpret_cast<const QRgb*>(ours.constScanLine(y));
      const auto* b = reinterpret_cast<const QRgb*>(theirs.constScanLine(y));
      for (int x = 0; x < s.w; ++x) {
        // The shifts pick blue, green and red; alpha is left out, which is why the totals below
        // count three values a pixel.
        for (int shift : {0, 8, 16}) {
          const int d = std::abs(int((a[x] >> shift) & 0xff) - int((b[x] >> shift) & 0xff));
          total += d;
          far += d > 3;
        }
      }
    }
    const double mean = total / (3.0 * s.w * s.h);
    EXPECT_LT(mean, 0.75) << s.w << "x" << s.h;
    // For 157 × 118 the bound is 55578 / 2000 = 27 channel values that may differ by more than 3.
    EXPECT_LT(far, 3 * s.w * s.h / 2000) << s.w << "x" << s.h;  // 0.05 %
  }
}

TEST(Lanczos, KeepsDepthFlatColourAndPremultipliedAlpha) {
  // A flat picture stays flat at any depth: the weights sum to one.
  QImage grey16(300, 200, QImage::Format_Grayscale16);
  for (int y = 0; y < 200; ++y) std::fill_n(reinterpret_cast<std::uint16_t*>(grey16.scanLine(y)), 300, 40000);
  QImage g = resize_lanczos3(grey16, 71, 33);
  EXPECT_EQ(g.format(), QImage::Format_Grayscale16);
  // Exact equality holds because the tiny float error in the weights disappears when the sample is
  // rounded.
  EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(g.constScanLine(20))[35], 40000);

  QImage hdr(64, 64, QImage::Format_RGBA32FPx4_Premultiplied);
  for (int y = 0; y < 64; ++y) {
    auto* row = reinterpret_cast<float*>(hdr.scanLine(y));
    // Red of 3 with an alpha of 1 would be cut to 1 if float colour were limited to its alpha.
    for (int x = 0; x < 64; ++x) row[4 * x] = 3.f, row[4 * x + 1] = 0.5f, row[4 * x + 2] = 0.f, row[4 * x + 3] = 1.f;
  }
  // One side shrinks and the other grows, so both kinds of weights are tested on float data, which
  // is not rounded; hence the tolerance below.
  QImage h = resize_lanczos3(hdr, 10, 200);
  EXPECT_NEAR(reinterpret_cast<const float*>(h.constScanLine(150))[4 * 5], 3.f, 1e-4);

  // Hard edges between opaque red and clear ring in colour; premultiplied,
  // no colour may rise above its alpha.
  QImage edge(90, 90, QImage::Format_ARGB32);
  edge.fill(Qt::transparent);
  QPainter(&edge).fillRect(30, 30, 30, 30, QColor(255, 0, 0));
  QImage e = resize_lanczos3(edge, 41, 41);
  EXPECT_EQ(e.format(), QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < 41; ++y) {
    for (int x = 0; x < 41; ++x) {
      const QRgb p = e.pixel(x, y);
      ASSERT_LE(qRed(p), qAlpha(p)) << x << "," << y;
    }
  }
  // Output pixel 20 is centred on 20.5 × 90 / 41 = 45 in the source, and the filter reaches about
  // 6.6 pixels either way, all inside the red square from 30 to 60. Pixel 2 is centred near 5.5
  // and reaches to about 12, so it sees clear pixels alone.
  EXPECT_EQ(qAlpha(e.pixel(20, 20)), 255);
  EXPECT_EQ(qAlpha(e.pixel(2, 2)), 0);

  // Growing a single pixel, and an empty size.
  QImage dot(1, 1, QImage::Format_RGB32);
  dot.fill(qRgb(10, 20, 30));
  // With one source pixel there is one weight, normalised to 1, so the colour is copied
  // everywhere.
  EXPECT_EQ(resize_lanczos3(dot, 5, 3).pixel(4, 2), qRgb(10, 20, 30));
  EXPECT_TRUE(resize_lanczos3(dot, 0, 3).isNull());
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A quality of -1
// asks Qt for the format's default.
std::string encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format, quality)) << format;
  return out.toStdString();
}

QImage noise(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  // A fixed seed gives the same pixels on each run. It must not be zero, since the shifts and xors
  // below would then yield zero forever.
  std::uint32_t state = 2463534242u;
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      // The top byte is set to opaque, and the low 24 bits of the state become the colour. Such
      // pixels hardly compress, which makes large files.
      row[x] = 0xff000000u | (state & 0xffffffu);
    }
  }
  return image;
}

// Four flat blocks: small as a PNG at any size.
QImage blocks(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.fillRect(0, 0, w / 2, h / 2, Qt::red);
  // Subtracting the half, instead of using it twice, covers the last column and row when a side is
  // odd.
  p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, Qt::blue);
  return image;
}

TEST(ShrinkImage, FitsTheModelsLimitsAndPassesWhatFitsThrough) {
  // Fitting 4000 × 3000 to a long side of 1568 gives 3000 × 1568 / 4000 = 1176. At that same size
  // the flat blocks are expected back as PNG and the noise as JPEG. The BMP keeps its size and
  // changes format. The last two cases must pass through whole: bytes that are no image, and a
  // real JPEG declared as text.
  const struct {
    const char* name;
    std::string bytes;
    std::string mime;
    bool unchanged;
    const char* format;  // of the result
    QSize size;
  } cases[] = {
      {"small png", encoded(test_pattern(1000, 800), "PNG"), "image/png", true, "png", {1000, 800}},
      {"large jpeg", encoded(blocks(4000, 3000), "JPEG", 90), "image/jpeg", false, "png", {1568, 1176}},
      {"large detailed jpeg", encoded(noise(4000, 3000), "JPEG", 90), "image/jpeg", false, "jpeg", {1568, 1176}},
      {"bmp", encoded(test_pattern(1200, 1200), "BMP"), "image/bmp", false, "png", {1200, 1200}},
      {"3 MiB png at the limit", encoded(noise(1568, 1568), "PNG"), "image/png", false, "jpeg", {1568, 1568}},
      {"no image", "plain text", "image/png", true, nullptr, {}},
      {"declared as no image", encoded(test_pattern(4000, 3000), "JPEG", 90), "text/plain", true, "jpeg", {4000, 3000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShrunkImage out = shrink_image(c.bytes, c.mime);
    // An unchanged result must match the input byte for byte and keep the declared type, so the
    // byte limit is not tested for it.
    if (c.unchanged) {
      EXPECT_EQ(out.bytes, c.bytes);
      EXPECT_EQ(out.mime, c.mime);
    } else {
      EXPECT_LE(out.bytes.size(), kModelImageBytes);
      EXPECT_EQ(out.mime, mime_of_format(c.format));
    }
    // A null format marks the case without an image, which has no header to read.
    if (!c.format) continue;
    auto header = read_image_header(out.bytes);
    ASSERT_TRUE(header) << header.error().full();
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(QSize(int(header->width), int(header->height)), c.size);
  }
}

TEST(ShrinkImage, AnImageTooBigInBytesIsTurnedUprightFirst) {
  // A 3000 × 1000 JPEG recorded as "turn 90° clockwise" comes out 523 × 1568.
  const std::string jpeg = encoded(noise(3000, 1000), "JPEG", 100);
  const std::string exif("\xff\xe1\x00\x22" "Exif\0\0" "MM\0\x2a\0\0\0\x08" "\0\x01"
                         "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0" "\0\0\0\0", 36);
  // The segment goes right after the two-byte start marker, as in the orientation test above.
  const ShrunkImage out = shrink_image(jpeg.substr(0, 2) + exif + jpeg.substr(2), "image/jpeg");
  auto header = read_image_header(out.bytes);
  ASSERT_TRUE(header) << header.error().full();
  // The turn must now be in the pixels, with no orientation left recorded; otherwise a viewer
  // would turn the picture a second time. Upright it is 1000 × 3000, and 1000 × 1568 / 3000 =
  // 522.7 rounds to 523.
  EXPECT_EQ(header->orientation, Orientation::normal);
  EXPECT_EQ(QSize(int(header->shown_width()), int(header->shown_height())), QSize(523, 1568));
}

}  // namespace
}  // namespace velmoran::ui::imaging
