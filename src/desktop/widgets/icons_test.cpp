/*
 * Tests the icon table from three sides. Each drawing goes through the external rsvg-convert
 * program in two colours and is compared pixel by pixel, the asset source is asked for good and
 * bad names, and a test window is measured and read back at two UI scales. The first test needs
 * rsvg-convert to be runnable on the machine: a failed conversion fails the test rather than
 * skipping it.
 */
#include "desktop/widgets/icons.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::widgets {
namespace {

namespace stdfs = std::filesystem;

// librsvg's own converter draws it at 24 x 24 under a style sheet.
QImage drawn(const stdfs::path& svg, const stdfs::path& sheet, const stdfs::path& png) {
  // The sheet sets the CSS `color` of the root element, which is what currentColor in the drawing
  // resolves to.
  auto ran = proc::run_capture({"rsvg-convert", "-w", "24", "-h", "24", "-s", sheet.string(), "-o", png.string(),
                                svg.string()},
                               std::chrono::seconds(30));
  // A converter that could not be run or that reported failure gives a null image, and the caller
  // then fails with the icon's name.
  if (!ran || ran->exit_code != 0) return {};
  // This format is not premultiplied by alpha, so a half-covered edge pixel of a red drawing still
  // reads as strong red with a lower alpha.
  return QImage(QString::fromStdString(png.string())).convertToFormat(QImage::Format_ARGB32);
}

// An icon that follows its given colour has the same alpha in both pictures and is pure red in one
// and pure blue in the other. A part painted in a fixed black would have no red in the first
// picture and be missing from the red count.
TEST(Icons, EveryIconDrawsOnTheTwentyFourGridInTheColourItIsGivenAlone) {
  // Compared as a whole with the table, so order and count matter too.
  const std::vector<std::string_view> names{
      "archive", "archive-restore", "arrow-down", "arrow-up", "chart-no-axes-combined", "check", "chevron-down",
      "chevron-left", "chevron-right", "chevron-up", "circle-arrow-down", "circle-check", "circle-help", "circle-x",
      "claude", "copy", "corner-down-right", "crown", "ellipsis", "folder", "git-branch", "git-fork", "hourglass",
      "list", "logs", "message-circle-question", "minus", "moon", "network", "openai", "panel-left-close",
      "panel-left-open", "panel-right-close", "panel-right-open", "pencil", "pin", "play", "plus", "pointer",
      "pointer-outline", "server", "settings", "sparkles", "square", "square-outline", "trash-2", "triangle-alert", "x"};
  std::vector<std::string_view> ours;
  for (const auto& icon : icons()) ours.push_back(icon.name);
  EXPECT_EQ(ours, names);

  test_support::TempDir dir;
  const auto red = dir.path() / "red.css", blue = dir.path() / "blue.css";
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the converter reads it.
  std::ofstream(red) << "svg { color: #ff0000; }\n";
  std::ofstream(blue) << "svg { color: #0000ff; }\n";
  for (const auto& icon : icons()) {
    const std::string name(icon.name);
    EXPECT_NE(icon.svg.find("viewBox=\"0 0 24 24\""), std::string_view::npos) << name;
    const auto svg = dir.path() / (name + ".svg");
    std::ofstream(svg) << icon.svg;
    const QImage a = drawn(svg, red, dir.path() / (name + "-red.png"));
    const QImage b = drawn(svg, blue, dir.path() / (name + "-blue.png"));
    // Stops the test here, because the loops below read pixels that a null image does not have.
    ASSERT_FALSE(a.isNull() || b.isNull()) << name << " does not draw";
    int inked = 0, same_alpha = 0, red_ink = 0, blue_ink = 0;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 24; ++x) {
        const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
        if (qAlpha(p) == 0) continue;
        ++inked;
        same_alpha += qAlpha(p) == qAlpha(q);
        red_ink += qRed(p) > 0 && qBlue(p) == 0;
        blue_ink += qBlue(q) > 0 && qRed(q) == 0;
      }
    }
    EXPECT_GT(inked, 12) << name << " draws (almost) nothing";
    EXPECT_EQ(same_alpha, inked) << name << ": the two colours give two shapes";
    EXPECT_EQ(red_ink, inked) << name << " paints in a colour of its own";
    EXPECT_EQ(blue_ink, inked) << name << " paints in a colour of its own";
  }
}

// The misses cover a wrong extension, a path with no name in it and a wrong letter case.
TEST(Icons, TheSourceServesIconsByPathOrName) {
  IconAssets assets;
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"icons/check.svg", "check"}, {"check", "check"}, {"icons/x.svg", "x"},
      {"icons/check.png", std::nullopt}, {"icons/.svg", std::nullopt}, {"Check", std::nullopt},
  };
  for (auto [path, icon] : cases) {
    auto loaded = assets.load(path);
    ASSERT_TRUE(loaded) << path;
    if (!icon) {
      EXPECT_FALSE(*loaded) << path;
      continue;
    }
    // The iterator outlives the temporary span because a span does not own its elements: it points
    // into the static table.
    auto wanted = std::ranges::find(icons(), *icon, &Icon::name);
    ASSERT_TRUE(*loaded) << path;
    EXPECT_EQ(**loaded, wanted->svg) << path;
  }
  const auto listed = assets.list("anything");
  // Must stop on failure, since front() and back() need a list that is not empty.
  ASSERT_EQ(listed.size(), 48u);
  EXPECT_EQ(listed.front(), "archive.svg");
  EXPECT_EQ(listed.back(), "x.svg");
}

// Each mark gets a wrapper with an id, by which the test asks for its bounds. Aligning to the
// start keeps the shorter wrappers from being stretched to the 16 px of the tallest.
struct Marks {
  ui::AnyElement render(ui::Window&, ui::Context<Marks>&) {
    return ui::div()
        .flex_row()
        .items_start()
        .child(ui::div().id("check").child(render_icon("check", ui::Rgba::hexa(0xff000080))))
        .child(ui::div().id("unknown").child(render_icon("no-such-icon", ui::kBlack)))
        .child(ui::div().id("dot").child(status_dot(ui::kBlack)))
        .child(ui::div().id("running").child(thread_status_icon(ThreadStatus::Running)));
  }
};

TEST(Icons, MarksTakeTheUiScale) {
  for (float scale : {1.f, 1.25f}) {
    set_ui_scale(scale);
    ui::testing::TestAppContext cx;
    // Installed before the window opens, so that its first frame already finds the drawings.
    cx.app().set_asset_source(std::make_unique<IconAssets>());
    auto opened = cx.open_window<Marks>([](ui::Window&, ui::Context<Marks>&) { return Marks{}; });
    auto& w = opened.window;
    EXPECT_EQ(w.element_bounds("check")->size, (ui::Size{14 * scale, 14 * scale}));
    EXPECT_EQ(w.element_bounds("unknown")->size, (ui::Size{14 * scale, 14 * scale})) << "an unknown icon keeps its room";
    EXPECT_EQ(w.element_bounds("dot")->size, (ui::Size{7 * scale, 7 * scale}));
    EXPECT_EQ(w.element_bounds("running")->size, (ui::Size{16 * scale, 16 * scale}));
    // The check is drawn in its colour, half transparent; the unknown icon not at all.
    const QImage image = w.render_to_image();
    const auto check = *w.element_bounds("check");
    const auto unknown = *w.element_bounds("unknown");
    bool tinted = false, blank = true;
    // Whole pixels only: at scale 1.25 the box is 17.5 px wide and 17 are read.
    for (int y = 0; y < int(14 * scale); ++y) {
      for (int x = 0; x < int(14 * scale); ++x) {
        const QRgb p = image.pixel(int(check.left()) + x, int(check.top()) + y);
        // Alpha 0x80 is about one half, so red over white keeps red at 255 and brings green down
        // to about 127, inside the range of 100 to 200. One such pixel is enough, whereas a single
        // pixel that is not white clears `blank`.
        tinted |= qRed(p) > 200 && qGreen(p) > 100 && qGreen(p) < 200;
        blank &= image.pixel(int(unknown.left()) + x, int(unknown.top()) + y) == qRgb(255, 255, 255);
      }
    }
    EXPECT_TRUE(tinted) << "a half-transparent red on white";
    EXPECT_TRUE(blank);
  }
  // Undoes the 1.25 of the last round for later tests.
  set_ui_scale(1);
}

}  // namespace
}  // namespace velmoran::desktop::widgets
