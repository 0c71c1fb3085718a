// The background pattern against a numpy rendering of the same field,
// strokes and level lines, and the request's rounding and edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "base/proc.hpp"
#include "desktop/ambient/ambient.hpp"
#include "base/test_paths.hpp"

namespace velmoran::desktop::ambient {
namespace {

using namespace std::chrono_literals;
using services::Pattern;

// Checks the background pattern at three levels: whole images against an external Python
// reference, the rounding of requests to render sizes, and the field, stroke and contour functions
// called directly with edge-case input. The renderer returns pixels as four bytes in B, G, R, A
// order, and the comparisons rest on the fourth, which holds the coverage. The reference runs once
// for the whole table of cases, so its output must be read back in the order in which the cases
// were pushed.
std::vector<std::uint8_t> alpha_of(const AmbientImage& image) {
  std::vector<std::uint8_t> out(image.bgra.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = image.bgra[i * 4 + 3];
  return out;
}

// Four patterns, two scales and two times make 16 cases. Each adds five arguments after the
// interpreter and the script, so a single process start covers the whole table.
TEST(Ambient, EveryStyleMatchesTheNumpyReferenceWithinOneCoverageStep) {
  struct Case {
    Pattern pattern;
    float scale;
    double at_ms;
  };
  std::vector<Case> cases;
  std::vector<std::string> argv{"/usr/bin/python3", ::velmoran::test_support::source_dir() + "/tests/peers/ambient_oracle.py"};
  for (const auto pattern : {Pattern::Hatching, Pattern::Contours, Pattern::Spring, Pattern::Halftone}) {
    for (const float scale : {1.f, 1.5f}) {
      for (const double at : {0.0, 30 * 60000.0}) {
        cases.push_back({pattern, scale, at});
        // The oracle receives these five by position: pattern name, width, height, scale, time.
        // The 128 and 64 must stay equal to the size given to render_ambient_pattern below, or the
        // two sides draw different canvases.
        for (std::string arg : {std::string(services::pattern_name(pattern)), std::string("128"), std::string("64"),
                                std::to_string(scale), std::to_string(at)}) {
          argv.push_back(std::move(arg));
        }
      }
    }
  }
  // One limit of 120 seconds covers all 16 renderings together.
  auto oracle = proc::run_capture(argv, 120s);
  ASSERT_TRUE(oracle) << oracle.error().full();
  ASSERT_EQ(oracle->exit_code, 0) << oracle->output;
  std::istringstream lines(oracle->output);
  for (const auto& c : cases) {
    const std::string what = std::string(services::pattern_name(c.pattern)) + " at scale " + std::to_string(c.scale) +
                             ", " + std::to_string(c.at_ms) + " ms";
    std::uint32_t w = 0, h = 0;
    std::string hex;
    // Each case is answered by width, height and one unbroken hex string. Stream extraction skips
    // whitespace, so line breaks between them do not matter, but a missing field fails here with
    // the case's name.
    ASSERT_TRUE(lines >> w >> h >> hex) << what;
    const auto image = render_ambient_pattern({128, 64, c.scale, 0x123456ff, c.pattern}, c.at_ms);
    ASSERT_TRUE(image) << what;
    ASSERT_EQ(image->width, w) << what;
    ASSERT_EQ(image->height, h) << what;
    const auto alpha = alpha_of(*image);
    // Two hex digits stand for one pixel: a 128 by 64 image has 8192 pixels and needs 16384
    // digits. Checking this first keeps substr and stoi in the loop within the string.
    ASSERT_EQ(hex.size(), alpha.size() * 2) << what;
    std::size_t inked = 0, off = 0;
    for (std::size_t i = 0; i < alpha.size(); ++i) {
      const int want = std::stoi(hex.substr(i * 2, 2), nullptr, 16);
      inked += want > 0;
      // A difference of one level out of 255 is allowed, for rounding between the two
      // implementations. Both values are compared as int, so the subtraction can go below zero.
      if (std::abs(want - int(alpha[i])) > 1) ++off;
    }
    EXPECT_EQ(off, 0u) << what;
    // Two blank images would agree on every pixel, so the reference must also have drawn something
    // for the match to mean anything.
    EXPECT_GT(inked, 0u) << what << ": the reference draws something";
    // Every pixel carries the colour; only the alpha varies.
    EXPECT_EQ(image->bgra[0], 0x56);
    EXPECT_EQ(image->bgra[1], 0x34);
    EXPECT_EQ(image->bgra[2], 0x12);
  }
}

// 1000 rounds up to 16 * 64 = 1024 and 700 to 11 * 64 = 704. The scale enters only when rendering:
// 1024 * 1.5 = 1536 and 704 * 1.5 = 1056 device pixels.
TEST(Ambient, RequestsRoundUpTo64AndTheImageIsAtDeviceScale) {
  const services::BackgroundConfig full{Pattern::Contours, services::Reach::Full};
  const auto request = ambient_request(1000, 700, 1.5f, 0xffffff4d, full, false, 240, 1);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->width, 1024u);
  EXPECT_EQ(request->height, 704u);
  const auto image = render_ambient_pattern(*request, 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1536u);
  EXPECT_EQ(image->height, 1056u);
  EXPECT_EQ(image->bgra.size(), 1536u * 1056u * 4);

  const services::BackgroundConfig edge{Pattern::Contours, services::Reach::Edge};
  // With Reach::Edge the width follows the 240 wide sidebar, not the window: 240 rounds up to 4 *
  // 64 = 256.
  EXPECT_EQ(ambient_request(1000, 700, 1, 0, edge, false, 240, 1)->width, 256u);
  EXPECT_EQ(ambient_request(1000, 700, 1, 0, edge, true, 240, 1)->width, 1024u) << "the first run fills the window";
  EXPECT_FALSE(ambient_request(1000, 700, 1, 0, {Pattern::Off, services::Reach::Full}, false, 240, 1));
  // Off is refused twice, by the request above and by the renderer itself when handed such a
  // request directly.
  EXPECT_FALSE(render_ambient_pattern({64, 64, 1, 0xffffffff, Pattern::Off}, 0));
  EXPECT_EQ(ambient_extent(0), 0u);
  EXPECT_EQ(ambient_extent(65), 128u);
  // An extent too large for 32 bits stops at the largest value instead of wrapping, and NaN, which
  // compares false with everything, must come out as 0.
  EXPECT_EQ(ambient_extent(1e12), 4294967295u);
  EXPECT_EQ(ambient_extent(std::nan("")), 0u);
}

TEST(Ambient, FieldPhasesStrokesAndColoursAtTheirEdges) {
  // 30 minutes in, the 60-minute wave is half way round and the 120-minute one a quarter.
  const auto at = [](double ms) { return sample_wave_field(1, 1, 1, 2.8f, ms, nullptr, 64)[0]; };
  EXPECT_NEAR(at(0), 0, 1e-6);
  const double half = 30 * 60000.0;
  // At 30 minutes the 160-minute wave is at 0.375π and gives 0.924, the bare 0.8 is a sine at its
  // peak, 0.6 * sin(π/3) gives 0.520 and the last term is practically 0, about 2.243 in all.
  const double want = std::sin(2 * std::numbers::pi * half / (160 * 60000.0)) * 1.0 + 0.8 + 0.6 * std::sin(std::numbers::pi / 3) +
                      0.4 * std::sin(std::numbers::pi);
  EXPECT_NEAR(at(half), want, 1e-5);
  // 1440 minutes hold a whole number of rounds of the 60, 120 and 160-minute waves (24, 12 and 9),
  // so a day later the field must have the same value.
  EXPECT_NEAR(at(-half), at(-half + 1440 * 60000.0), 1e-4) << "phases before the epoch wrap into [0, 2π)";

  // Strokes off the canvas, or of NaN, touch nothing; a zero-length one is a round dot.
  CoverageMask mask{8, 8, std::vector<std::uint8_t>(64, 0)};
  stroke_segment(mask, -1e30f, -1e30f, 1e30f, -1e30f, 0.5f);
  stroke_segment(mask, std::nanf(""), 2, 3, 4, 0.5f);
  stroke_segment(mask, 100, 100, 200, 200, 2);
  EXPECT_EQ(std::count(mask.cover.begin(), mask.cover.end(), 0), 64);
  // The point (4, 4) is the corner shared by pixels 3 and 4 in both directions, so the dot covers
  // (3, 3) and (4, 4) alike, while pixel (0, 0) is out of its reach.
  stroke_segment(mask, 4, 4, 4, 4, 1.5f);
  EXPECT_EQ(mask.cover[3 * 8 + 3], 255);
  EXPECT_EQ(mask.cover[0], 0);
  EXPECT_EQ(mask.cover[3 * 8 + 3], mask.cover[4 * 8 + 4]);

  // A field without spread has no level line.
  CoverageMask flat{12, 12, std::vector<std::uint8_t>(144, 0)};
  // Nine samples are the corners of a 2 by 2 grid of cells. Equal values leave no range to place
  // levels in, and NaN gives no usable range either.
  draw_contours(flat, std::vector<float>(9, 0.5f), 2, 2, 0.2f, 1);
  draw_contours(flat, std::vector<float>(9, std::nanf("")), 2, 2, 0.2f, 1);
  EXPECT_EQ(std::count(flat.cover.begin(), flat.cover.end(), 0), 144);

  // Alpha 0 is a transparent image; one time gives one image.
  const auto clear = render_ambient_pattern({64, 64, 1, 0xffffff00, Pattern::Halftone}, 5);
  ASSERT_TRUE(clear);
  // Starting at 3 and stepping by 4 visits the alpha byte of each pixel.
  for (std::size_t i = 3; i < clear->bgra.size(); i += 4) ASSERT_EQ(clear->bgra[i], 0);
  const AmbientRequest dots{64, 64, 1, 0xffffff4d, Pattern::Halftone};
  EXPECT_EQ(render_ambient_pattern(dots, 1234)->bgra, render_ambient_pattern(dots, 1234)->bgra);
  // An hour apart the images must differ, which shows that the time really reaches the halftone
  // pattern.
  EXPECT_NE(render_ambient_pattern(dots, 0)->bgra, render_ambient_pattern(dots, 3600000)->bgra);
}

}  // namespace
}  // namespace velmoran::desktop::ambient
