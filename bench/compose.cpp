// What the composer costs: a pasted 4000 × 3000 JPEG made fit for a model
// against ImageMagick's Lanczos resize of the same file (with the PSNR of
// ours against its output), and saving a draft per keystroke with three
// 2 MB images attached against text alone. One run each, ratios printed.

#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/proc.hpp"
#include "bench_support.hpp"
#include "desktop/services/cache.hpp"
#include "ui/imaging/reader.hpp"
#include "ui/imaging/shrink.hpp"

namespace {

using namespace velmoran;
namespace stdfs = std::filesystem;

// Red draws rings around the centre that get narrower outwards: at a corner r is 2500, the phase r
// * r / 40000 is about 156 radians, and one ring spans about 50 pixels. Green and blue are plain
// ramps from 0 to 254 across and down, so the picture has both fine and smooth parts.
std::string photo_jpeg() {
  QImage img(4000, 3000, QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const double r = std::hypot(x - 2000.0, y - 1500.0);
      row[x] = qRgb(int(127.5 + 127.5 * std::sin(r * r / 40000.0)), (x * 255) / 4000, (y * 255) / 3000);
    }
  }
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "JPEG", 90);
  return out.toStdString();
}

// Peak signal-to-noise ratio in dB over all three channels; higher means closer. A mean squared
// error of 6.5 gives 10 * log10(65025 / 6.5), about 40 dB. Pictures of different sizes give 0, and
// identical ones give 99 in place of a division by zero.
double psnr(const QImage& a_in, const QImage& b_in) {
  // Both sides become three bytes a pixel, which the loop over width * 3 bytes relies on.
  const QImage a = a_in.convertToFormat(QImage::Format_RGB888), b = b_in.convertToFormat(QImage::Format_RGB888);
  if (a.size() != b.size()) return 0;
  double sum = 0;
  // Goes through constScanLine for each row because QImage may pad rows at their end.
  for (int y = 0; y < a.height(); ++y) {
    const uchar* pa = a.constScanLine(y);
    const uchar* pb = b.constScanLine(y);
    for (int x = 0; x < a.width() * 3; ++x) sum += double(pa[x] - pb[x]) * double(pa[x] - pb[x]);
  }
  const double mse = sum / (double(a.width()) * a.height() * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main() {
  const stdfs::path dir = stdfs::temp_directory_path() / ("velmoran_bench_compose_" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  const std::string jpeg = photo_jpeg();
  // The temporary stream closes at the end of the statement, so the file is complete before
  // convert opens it.
  std::ofstream(dir / "in.jpg", std::ios::binary) << jpeg;

  // Declared outside the timed lambda so that the last result is still there for the comparison.
  ui::imaging::ShrunkImage shrunk;
  const double ours = bench::median_ms(5, [&] { shrunk = ui::imaging::shrink_image(jpeg, "image/jpeg"); });
  const stdfs::path theirs_file = dir / "out.png";
  // Resizes to fit within the box and keeps the proportions: 4000x3000 becomes 1568x1176. The exit
  // status is dropped here; an output that can't be read is caught below. The time includes
  // starting the process and its file reads and writes.
  const double theirs = bench::median_ms(5, [&] {
    (void)proc::run_capture({"convert", (dir / "in.jpg").string(), "-filter", "Lanczos", "-resize", "1568x1568",
                             theirs_file.string()},
                            std::chrono::minutes(2));
  });
  auto our_image = ui::imaging::read_image(shrunk.bytes);
  auto their_image = ui::imaging::read_image(read_all(theirs_file));
  if (our_image && their_image) {
    std::printf("shrink_image 4000x3000 jpeg -> %dx%d %s: ours %.1f ms, convert %.1f ms: %.2fx (aim <= 1x), "
                "PSNR %.1f dB (aim >= 40)\n",
                our_image->width(), our_image->height(), shrunk.mime.c_str(), ours, theirs, ours / theirs,
                psnr(*our_image, *their_image));
  } else {
    std::printf("shrink_image: ours %.1f ms; ImageMagick's output did not read\n", ours);
  }

  auto cache = desktop::services::open_cache(dir / "desktop.db");
  if (!cache) return 1;
  desktop::services::Draft with_images{"", 0, 0, false, {}};
  for (std::uint32_t n = 1; n <= 3; ++n) {
    // Three separate 2097152-byte buffers filled with b, c and d, so no two images have the same
    // content. The bytes are filler, not real PNG data.
    with_images.images.push_back({n, "image/png", std::make_shared<const std::string>(std::string(2u << 20, char('a' + n)))});
  }
  desktop::services::Draft text_only{"", 0, 0, false, {}};
  std::string typed = "a message typed one key at a time ";
  // Saves the whole draft after each added character, with the caret at the end. The draft is not
  // reset between runs, so each run makes it 34 characters longer; both drafts grow alike, which
  // keeps the two timings comparable.
  const auto keystrokes = [&](desktop::services::Draft& d, const std::string& thread) {
    for (char c : typed) {
      d.text += c;
      d.selection_start = d.selection_end = d.text.size();
      (void)cache->save_draft_rows("local", thread, d);
    }
  };
  (void)cache->save_draft_rows("local", "images", with_images);  // the paste itself
  // Dividing by the number of characters typed turns the time of a run into the time of one save.
  const double images_ms = bench::median_ms(5, [&] { keystrokes(with_images, "images"); }) / double(typed.size());
  const double text_ms = bench::median_ms(5, [&] { keystrokes(text_only, "text"); }) / double(typed.size());
  std::printf("save_draft per keystroke: three 2 MB images %.3f ms, text alone %.3f ms: %.2fx (aim <= 1.2x)\n",
              images_ms, text_ms, images_ms / text_ms);
  stdfs::remove_all(dir);
}
