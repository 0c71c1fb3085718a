/*
 * Exercises the overlay in three groups: the built-in and installed themes, the drawing routines,
 * and the badge's layout and content. Theme tests build small themes in memory and either write
 * them to a temporary folder, for the loader to find through the environment variable, or draw
 * them directly. Drawing tests paint on a private cairo image surface and read single pixels back,
 * so their coordinates are chosen to fall clearly inside or outside a shape. Badge tests compare
 * the numbers of the computed layout and draw nothing. The theme cache and the badge mode outlive
 * a single test, so ids and modes set in one can be seen by the next in the same process.
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/test_support.hpp"
#include "driver/cursor/overlay/badge.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"
#include "driver/cursor/overlay/render_state.hpp"
#include "driver/cursor/overlay/theme_draw.hpp"
#include "driver/cursor/overlay/themes.hpp"

namespace quv::cursor::overlay {
namespace {

namespace fs = std::filesystem;
using theme::Rgba;

// A square of one colour per frame, filling the canvas around the hotspot.
theme::CursorTheme frames_theme(std::string id, int count) {
  // The frame number can be read back from the red channel: frame 7 is red 70. Counts up to 26
  // keep the colours distinct; frame 26 would be 260, which wraps to 4 in a byte.
  theme::CursorTheme t;
  t.id = std::move(id);
  t.name = t.version = t.author = t.license = "x";
  t.profile = "dev";
  t.hotspot_x = t.hotspot_y = 64;
  auto& idle = t.animations["idle"];
  for (int i = 0; i < count; ++i) {
    theme::VectorCommand c;
    // Centred on the hotspot and as large as the 128-unit canvas, so the pixel under the hotspot
    // is covered whatever the frame.
    c.shapes = {theme::RectangleShape{{64, 64}, {128, 128}, 0}};
    c.fill = Rgba{static_cast<std::uint8_t>(i * 10), 0, 0, 255};
    idle.frames.push_back({c});
  }
  // Frame 3 shows red 30, which tells the still frame apart from the first one; shorter themes
  // fall back to frame 0, as the index must name an existing frame.
  idle.still_frame = count > 3 ? 3 : 0;
  t.animations["click"] = idle;
  return t;
}

void write_theme(const fs::path& dir, std::string_view file, const theme::CursorTheme& t) {
  const auto bytes = theme::write_theme_artifact(t);
  std::ofstream(dir / file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
}

// The red byte at the centre of a 64 px surface the frame was drawn on.
int red_at_centre(const CursorTheme& t, ThemeAnimationState state, ThemeTint tint = {}) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(s);
  // The routine turns the canvas by angle − π/4, so π/4 draws it upright. At scale 1 the canvas is
  // 42 px wide, and with the hotspot at (32, 32) the square covers 11 to 53 on both axes.
  draw_theme_frame(cr, t, state, 32, 32, M_PI / 4, 1, 1, tint, 0, 0);
  cairo_destroy(cr);
  // Pending drawing must reach the image memory before the bytes are read directly.
  cairo_surface_flush(s);
  const auto* px = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s));
  // The stride is in bytes and may include padding, so it is divided by the 4 bytes of a pixel to
  // step whole rows.
  const std::uint32_t p = px[32 * (cairo_image_surface_get_stride(s) / 4) + 32];
  cairo_surface_destroy(s);
  // ARGB32 keeps red in bits 16 to 23, multiplied by alpha. The value is the plain colour only
  // where the paint is opaque; an untouched pixel reads 0.
  return static_cast<int>((p >> 16) & 0xFF);
}

TEST(DefaultTheme, HoldsTheTwelveActionsAroundTheArrow) {
  const auto& t = *default_cursor_theme();
  EXPECT_EQ(t.id, "quv.default");
  EXPECT_EQ(t.name, "Quv Default");
  EXPECT_EQ(t.profile, "quv-driver-actions-v2");
  EXPECT_EQ(t.version, "2.0.0");
  EXPECT_EQ(t.author, "Quv");
  EXPECT_EQ(t.license, "MIT");
  EXPECT_EQ(t.hotspot_x, 55);
  EXPECT_EQ(t.hotspot_y, 30);
  // Each row gives the frame count, the still frame's index and the number of commands that every
  // frame of the action must have.
  struct Row {
    const char* name;
    std::size_t frames, still, commands;
  };
  std::size_t frames = 0;
  for (const Row& r : {Row{"idle", 1, 0, 10}, Row{"observe", 48, 8, 16}, Row{"click", 20, 8, 16},
                       Row{"drag", 48, 8, 16}, Row{"scroll", 48, 8, 16}, Row{"text", 48, 8, 16},
                       Row{"key", 48, 8, 16}, Row{"navigate", 48, 8, 16}, Row{"app", 48, 8, 16},
                       Row{"transfer", 48, 8, 16}, Row{"record", 48, 8, 18}, Row{"system", 48, 8, 16}}) {
    const auto& a = t.animations.at(r.name);
    EXPECT_EQ(a.frames.size(), r.frames) << r.name;
    EXPECT_EQ(a.still_frame, r.still) << r.name;
    for (const auto& frame : a.frames) EXPECT_EQ(frame.size(), r.commands) << r.name;
    frames += a.frames.size();
  }
  EXPECT_EQ(t.animations.size(), 12u);
  // One idle frame, 20 for click and 48 for each of the ten others: 1 + 20 + 480 = 501.
  EXPECT_EQ(frames, 501u);
  for (const auto& [name, a] : t.animations) {
    for (const auto& frame : a.frames) {
      for (const auto& c : frame) {
        // Fill and stroke are both optional, so each is viewed as an optional colour and absent
        // ones are skipped. The first permitted colour equals kThemeAccent, the value that tinting
        // replaces; a slightly different blue would keep its own colour on a tinted cursor.
        for (const auto& paint : {c.fill, c.stroke ? std::optional<Rgba>(c.stroke->colour) : std::nullopt}) {
          if (paint) {
            EXPECT_TRUE(*paint == (Rgba{94, 192, 232, 255}) || *paint == (Rgba{255, 255, 255, 255})) << name;
          }
        }
        if (c.stroke) {
          // Packs both style codes into one number, so a failure prints the pair: cap 2 and join 2
          // give 22.
          EXPECT_EQ(c.stroke->cap * 10 + c.stroke->join, 22) << name;
        }
      }
    }
  }
}

// The resting cursor: one closed arrow under eight faint accent strokes,
// the accent fill and the white outline, all about the canvas centre.
TEST(DefaultTheme, TheIdleFrameIsTheGlowingArrow) {
  const auto& idle = default_cursor_theme()->animations.at("idle").frames.at(0);
  ASSERT_EQ(idle.size(), 10u);
  // All ten commands must carry this same outline; they differ only in paint, width and opacity.
  // The first vertex is the theme's hotspot, (55, 30), so the arrow's tip is the point that lands
  // on the pointer position.
  const std::vector<theme::Point> vertices{{55, 30},         {39.96f, 36.23f}, {40.2f, 96.98f}, {52.07f, 102.36f},
                                           {67.37f, 86.65f}, {78.91f, 81.27f}, {93.52f, 79.14f}, {97.02f, 66.58f}};
  const std::vector<theme::Point> in{{0, 0}, {1.8f, -7.86f}, {0, 0}, {-6.15f, 5.21f},
                                     {0, 0}, {-4.44f, 0.51f},  {0, 0}, {5.55f, 5.21f}};
  const std::vector<theme::Point> out{{-5.89f, -4.27f}, {0, 0}, {0.08f, 8.54f}, {0, 0},
                                      {3.25f, -3.07f},  {0, 0}, {7.95f, -1.36f}, {0, 0}};
  const Rgba accent{94, 192, 232, 255}, white{255, 255, 255, 255};
  // The glow goes from wide and faint to narrow and stronger. Order matters because painting is
  // source-over: the strokes come first, the fill at index 8 covers their inner part, and the
  // outline at index 9 lies on top.
  const float widths[] = {44, 36, 29, 23, 18, 14, 10, 7};
  const float opacities[] = {0.02f, 0.024f, 0.03f, 0.038f, 0.048f, 0.06f, 0.075f, 0.095f};
  for (std::size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = idle[i];
    ASSERT_EQ(c.shapes.size(), 1u);
    const auto& arrow = std::get<theme::PathShape>(c.shapes[0]);
    EXPECT_TRUE(arrow.closed);
    EXPECT_EQ(arrow.vertices, vertices);
    EXPECT_EQ(arrow.in_tangents, in);
    EXPECT_EQ(arrow.out_tangents, out);
    // Anchor equals position, scale is 1 and rotation 0, so the vertices above are already final
    // canvas coordinates.
    EXPECT_EQ(c.anchor, (theme::Point{64, 64}));
    EXPECT_EQ(c.position, (theme::Point{64, 64}));
    EXPECT_EQ(c.scale, (theme::Point{1, 1}));
    EXPECT_EQ(c.rotation, 0);
    if (i < 8) {
      EXPECT_FALSE(c.fill);
      ASSERT_TRUE(c.stroke);
      EXPECT_EQ(c.stroke->colour, accent);
      EXPECT_EQ(c.stroke->width, widths[i]);
      EXPECT_EQ(c.opacity, opacities[i]);
    } else if (i == 8) {
      EXPECT_EQ(c.fill, accent);
      EXPECT_FALSE(c.stroke);
      EXPECT_EQ(c.opacity, 1);
    } else {
      EXPECT_FALSE(c.fill);
      ASSERT_TRUE(c.stroke);
      EXPECT_EQ(c.stroke->colour, white);
      EXPECT_EQ(c.stroke->width, 5);
      EXPECT_EQ(c.opacity, 1);
    }
  }
}

// Puts one valid theme beside a set of entries that each break a single rule, so every error text
// can be traced to one check in the loader.
TEST(InstalledThemes, FoundByIdInTheThemeFolderAndKept) {
  velmoran::test_support::TempDir dir;
  write_theme(dir.path(), "com.example.arrow.quv-theme", frames_theme("com.example.arrow", 2));
  // A well-formed file whose theme names another id; only the comparison after decoding can catch
  // it.
  write_theme(dir.path(), "com.example.other.quv-theme", frames_theme("com.example.arrow", 2));
  // The target is a valid theme, so the refusal can come only from the link itself: O_NOFOLLOW
  // makes open fail with ELOOP.
  fs::create_symlink(dir.path() / "com.example.arrow.quv-theme", dir.path() / "com.example.link.quv-theme");
  fs::create_directory(dir.path() / "com.example.dir.quv-theme");
  // Nobody opens the writing end. A blocking open for reading would wait here forever; with
  // O_NONBLOCK it returns at once and the file type check refuses it.
  ASSERT_EQ(::mkfifo((dir.path() / "com.example.fifo.quv-theme").c_str(), 0600), 0);
  // Sparse: one byte over the artifact limit costs no disk.
  std::ofstream(dir.path() / "com.example.huge.quv-theme").put('x');
  fs::resize_file(dir.path() / "com.example.huge.quv-theme", theme::kMaxArtifactBytes + 1);
  ::setenv("QUV_DRIVER_CURSOR_THEME_DIR", dir.path().c_str(), 1);

  // Reduces either outcome to text, so an unexpected success shows up as "loaded" in the failure
  // message.
  const auto error = [](std::string_view id) {
    auto r = load_installed_cursor_theme(id);
    return r ? std::string("loaded") : r.error().full();
  };
  auto loaded = load_installed_cursor_theme("com.example.arrow");
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ((*loaded)->animations.at("idle").frames.size(), 2u);
  EXPECT_EQ(error("com.example.other"), "installed cursor theme id does not match its filename");
  EXPECT_EQ(error("com.example.link"), "installed cursor theme is not a regular file");
  EXPECT_EQ(error("com.example.dir"), "installed cursor theme is not a regular file");
  EXPECT_EQ(error("com.example.fifo"), "installed cursor theme is not a regular file");  // and did not block
  EXPECT_EQ(error("com.example.huge"), "installed cursor theme exceeds the size limit");
  EXPECT_EQ(error("com.example.missing"), "locate installed cursor theme: No such file or directory");
  EXPECT_EQ(error("../x"), "invalid cursor theme id");

  // A relative folder fails every id not read yet; kept themes and the
  // built-in one still answer.
  ::setenv("QUV_DRIVER_CURSOR_THEME_DIR", "themes", 1);
  // The earlier failure for this id was not kept, so the folder is consulted again and the new
  // setting is what fails.
  EXPECT_EQ(error("com.example.missing"), "QUV_DRIVER_CURSOR_THEME_DIR must be absolute");
  // Comparing the two references compares pointers: the second call must return the same object,
  // not an equal theme decoded again.
  EXPECT_EQ(load_installed_cursor_theme("com.example.arrow").value(), *loaded);
  EXPECT_EQ(load_installed_cursor_theme("quv.default").value(), default_cursor_theme());
}

// Covers how a new cursor takes the loader's result: the theme itself on success, or a notice when
// loading fails.
TEST(InstalledThemes, ACursorStartsWithItsThemeOrANotice) {
  velmoran::test_support::TempDir dir;
  // This id may already be kept from an earlier test in the same process, in which case the file
  // is not read. Both tests write the same two-frame theme, so the checks hold either way.
  write_theme(dir.path(), "com.example.arrow.quv-theme", frames_theme("com.example.arrow", 2));
  ::setenv("QUV_DRIVER_CURSOR_THEME_DIR", dir.path().c_str(), 1);
  OverlayConfig start;
  start.theme_id = "com.example.arrow";
  auto c = attach_session_cursor(start);
  ASSERT_TRUE(c.theme);
  EXPECT_FALSE(c.theme_notice);
  c.shown = true;
  EXPECT_EQ(float_weight(c, 0, 3, 0), 0);  // an installed theme never floats
  EXPECT_TRUE(needs_frames(c));            // its resting animation has two frames
  start.theme_id = "com.example.gone";
  // The notice joins the requested id, the fallback theme and the loader's own error text, so a
  // change to the wording of any of these shows here.
  EXPECT_EQ(attach_session_cursor(start).theme_notice,
            "theme `com.example.gone` could not be loaded; using quv.default: locate installed cursor theme: No such "
            "file or directory");
}

TEST(ThemeDrawing, PicksTheFrameByTimeOrTheStillFrame) {
  const auto t = frames_theme("com.example.frames", 20);
  struct Case {
    double elapsed;
    bool still;
    int red;
  };
  // The expected values fit 30 frames a second over a loop of 20: 1.0 s is frame 30, which wraps
  // to 10 and reads 100; 2.0 s is frame 60, back at 0; 0.5 s is frame 15. Negative and NaN times
  // show the first frame. For 1e30 the −1 means no colour is checked, only that drawing returns.
  // The still flag ignores the time and gives frame 3.
  for (const Case& c : {Case{1.0, false, 100}, Case{2.0, false, 0}, Case{0.5, false, 150}, Case{-3, false, 0},
                        Case{NAN, false, 0}, Case{1e30, false, -1}, Case{1.0, true, 30}}) {
    const int red = red_at_centre(t, {"idle", c.elapsed, c.still});
    if (c.red >= 0) {
      EXPECT_EQ(red, c.red) << c.elapsed << (c.still ? " still" : "");
    }
  }
  EXPECT_EQ(red_at_centre(t, {"observe", 0, false}), 0);  // no such animation: nothing drawn

  // The built-in accent takes the tint; other colours never do.
  auto accent = frames_theme("com.example.accent", 1);
  // This must equal kThemeAccent exactly for the tint to apply. The tint's red of 250 differs from
  // both the accent's 94 and white's 255, so each result names the paint that was used.
  accent.animations["idle"].frames[0][0].fill = Rgba{94, 192, 232, 255};
  EXPECT_EQ(red_at_centre(accent, {"idle", 0, false}, {Rgb{250, 0, 0}, true}), 250);
  EXPECT_EQ(red_at_centre(accent, {"idle", 0, false}, {Rgb{250, 0, 0}, false}), 94);
  accent.animations["idle"].frames[0][0].fill = Rgba{255, 255, 255, 255};
  EXPECT_EQ(red_at_centre(accent, {"idle", 0, false}, {Rgb{250, 0, 0}, true}), 255);
}

// A joint inside one glyph stroke is as bright as the rest of its line: the
// white is laid once, not once per piece.
TEST(ThemeDrawing, TheMonitorsStandIsOneStroke) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
  cairo_t* cr = cairo_create(s);
  draw_badge_glyph(cr, {0, 0, 36, 36, 5, false}, Rgb{250, 0, 0}, 1);  // B = 2
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const auto* px = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s));
  // Reads lazily through px, so it may be called only while the surface exists; both samples are
  // taken before the destroy.
  const auto alpha = [&](int x, int y) { return px[y * (cairo_image_surface_get_stride(s) / 4) + x] >> 24; };
  // Both pixels lie on row 28 of the stand, one at the middle of the 36 px box and one to its
  // left. White laid twice would be denser at the joint: coverage of 0.9 painted twice gives 1 −
  // 0.1 × 0.1 = 0.99.
  const auto joint = alpha(18, 28), bar = alpha(14, 28);
  cairo_surface_destroy(s);
  // Without this floor the equality below would also hold if neither pixel were painted.
  EXPECT_GT(bar, 200u);
  EXPECT_EQ(joint, bar);
}

// Draws onto a clear surface of its own and answers the alpha byte of a pixel.
class Canvas {
 public:
  // The context is created from surface_, which works because surface_ is declared before cr_ and
  // members are initialised in declaration order.
  Canvas(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr_(cairo_create(surface_)) {}
  // The class owns two raw cairo handles; a copy would release them a second time.
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  ~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  cairo_t* cr() { return cr_; }
  unsigned alpha(int x, int y) {
    // Flushed on each read, so a test may draw, sample and draw again. The coordinates are not
    // checked against the size.
    cairo_surface_flush(surface_);
    const auto* px = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface_));
    return px[y * (cairo_image_surface_get_stride(surface_) / 4) + x] >> 24;
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

TEST(ThemeDrawing, ARadiusBeyondHalfTheHeightMakesAStadium) {
  theme::CursorTheme t = frames_theme("com.example.stadium", 1);
  t.hotspot_x = t.hotspot_y = 0;
  // The box is 40 by 10 around (20, 5), so it fills the surface exactly. A radius of 100 has to be
  // limited to half the height, 5, which gives straight sides and half-circle ends.
  t.animations["idle"].frames[0][0].shapes = {theme::RectangleShape{{20, 5}, {40, 10}, 100}};
  Canvas c(40, 10);
  // Upright, one canvas unit to the pixel.
  draw_theme_frame(c.cr(), t, {"idle", 0, false}, 0, 0, M_PI / 4, 128.0 / 42, 1, {}, 0, 0);
  EXPECT_GT(c.alpha(20, 0), 250u);  // the straight top edge
  EXPECT_GT(c.alpha(0, 5), 128u);   // the middle of the round end
  // Even this pixel's nearest point, (1, 1), is about 5.66 from the end's centre at (5, 5), beyond
  // the radius of 5, so not even anti-aliasing may touch it.
  EXPECT_EQ(c.alpha(0, 0), 0u);     // outside the round end
  EXPECT_EQ(c.alpha(39, 9), 0u);
}

TEST(ThemeDrawing, ASmallGlyphBoxKeepsAHalfPixelUnit) {
  // Six pixels wide: B is 0.5, so the pixel brackets reach x = 7; at 6 / 18
  // they would end before x = 5.
  Canvas c(12, 12);
  draw_badge_glyph(c.cr(), {0, 0, 6, 6, 3, false}, Rgb{250, 0, 0}, 1);
  EXPECT_GT(c.alpha(7, 2), 0u);
  // An upper bound as well, so a unit that came out too large would fail too.
  EXPECT_EQ(c.alpha(9, 2), 0u);
}

TEST(ThemeDrawing, TheSoftShadowFadesOutwardsAndDrops) {
  const auto shadow = [](double x0, double y0, double x1, double y1, double drop, Canvas& c) {
    // Radius 0 and unit 1 keep the layers' edges on whole pixels here, so exact alpha values can
    // be expected; the base alpha is 100 of 255.
    draw_soft_shadow(c.cr(), x0, y0, x1, y1, 0, 1, Rgb{0, 0, 0}, 100, drop);
  };
  Canvas flat(60, 60);
  shadow(20, 20, 40, 40, 0, flat);
  // Left of the edge at x = 20 the outermost layer reaches 8 px, to x = 12: pixel 11 stays clear,
  // pixel 12 has one layer, 100 × 0.35 = 35, and pixel 13 already has more.
  EXPECT_EQ(flat.alpha(11, 30), 0u);
  EXPECT_EQ(flat.alpha(12, 30), 35u);  // the outermost layer alone: 0.35 of the base
  EXPECT_GT(flat.alpha(13, 30), 35u);
  EXPECT_GT(flat.alpha(19, 30), flat.alpha(13, 30));
  EXPECT_GT(flat.alpha(30, 16), 0u);

  Canvas dropped(60, 60);
  shadow(20, 20, 40, 40, 2, dropped);
  // The drop moves the shadow down: four rows above the top edge was shaded without it and is now
  // clear, while the row below the bottom edge gets darker.
  EXPECT_EQ(dropped.alpha(30, 16), 0u);
  EXPECT_GT(dropped.alpha(30, 42), flat.alpha(30, 42));

  Canvas inverted(60, 60);
  // With its corners swapped the rectangle has negative width and height, and nothing may be
  // painted. Sampling every third pixel is enough to meet any patch three pixels wide and high.
  shadow(40, 40, 20, 20, 0, inverted);
  for (int y = 0; y < 60; y += 3) {
    for (int x = 0; x < 60; x += 3) ASSERT_EQ(inverted.alpha(x, y), 0u) << x << "," << y;
  }
}

// ---- the badge ----

struct BadgeModeScope {
  // The mode is set through a free function and outlives the test body. Resetting it in a
  // destructor also covers a test that returns early from a failed ASSERT. It goes back to
  // minimal, not to whatever mode was set before.
  explicit BadgeModeScope(BadgeMode m) { set_badge_mode(m); }
  ~BadgeModeScope() { set_badge_mode(BadgeMode::minimal); }
};

TEST(Badge, PillWidthsFollowTheirContent) {
  ASSERT_TRUE(label_font_available());
  // A delivery value of 2 and a target value of 255 mean no chip. When the layout has nothing to
  // show it returns no value, reported here as width 0.
  const auto width = [](std::optional<std::string> label, std::uint8_t delivery, std::uint8_t target) {
    BadgeInputs in;
    in.label = std::move(label);
    in.label_opacity = in.label ? 1 : 0;
    in.chip_opacity = 1;
    in.delivery_chip = delivery, in.target_chip = target;
    in.anchor = {500, 300};
    const auto l = layout_badge(in);
    return l ? l->pill.right - l->pill.left : 0.0;
  };
  // One chip is 18 wide with 10 at either end, 38 in all; a second chip starts 22 further on,
  // which makes 60.
  EXPECT_DOUBLE_EQ(width(std::nullopt, 0, 255), 38);
  EXPECT_DOUBLE_EQ(width(std::nullopt, 0, 0), 60);
  EXPECT_DOUBLE_EQ(width(std::nullopt, 2, 255), 0);  // nothing to draw
  EXPECT_DOUBLE_EQ(width("a", 2, 255), 55);
  // The limit matches the 168 allowed for label ink below plus 10 at either end. Chips must fit in
  // the same width, so a long label has to give way to them.
  EXPECT_LE(width(std::string(300, 'W'), 0, 0), 188);

  BadgeInputs in;
  in.label = std::string(80, 'm');
  in.label_opacity = 1;
  const auto shortened = layout_badge(in);
  ASSERT_TRUE(shortened && shortened->label);
  EXPECT_TRUE(shortened->label->ends_with("…"));
  EXPECT_LE(shortened->label_ink_width, 168);
  in.label = "…";
  // A label that is just the ellipsis already fits and must come back unchanged.
  EXPECT_EQ(layout_badge(in)->label, "…");
}

// The label comes first, then the delivery chip, then the target chip 22
// pixels further; the run is centred, at least 10 pixels from the left end.
TEST(Badge, ChipsFollowTheLabelInOneCentredRun) {
  ASSERT_TRUE(label_font_available());
  for (const char* label : {"a", "a much longer session label"}) {
    BadgeInputs in;
    in.label = label;
    in.label_opacity = 1;
    in.chip_opacity = 1;
    in.delivery_chip = 1, in.target_chip = 3;
    in.anchor = {400, 300};
    const auto l = layout_badge(in);
    ASSERT_TRUE(l && l->delivery_box && l->target_box) << label;
    const double width = l->pill.right - l->pill.left;
    // Repeats the layout's arithmetic: two chips take 22 + 18 = 40 and the gap after the label is
    // 7. The run is centred in the pill, but never starts closer than 10 to its left end.
    const double content_x = l->pill.left + std::max((width - (40 + 7 + l->label_ink_width)) / 2, 10.0);
    EXPECT_NEAR(l->delivery_box->x0, content_x + l->label_ink_width + 7, 1e-9) << label;
    EXPECT_NEAR(l->target_box->x0, l->delivery_box->x0 + 22, 1e-9) << label;
    EXPECT_NEAR(l->delivery_box->x1 - l->delivery_box->x0, 18, 1e-9) << label;
    EXPECT_NEAR(l->delivery_box->y0, l->pill.top + 5, 1e-9) << label;
    EXPECT_EQ(l->delivery_box->kind, 1) << label;
    // Target chips follow the two delivery kinds in the numbering, so target 3 becomes kind 3 + 2
    // = 5, while delivery 1 stays kind 1.
    EXPECT_EQ(l->target_box->kind, 5) << label;
    EXPECT_LE(l->target_box->x1, l->pill.right) << label;
  }
  // Chips without a label start the run themselves.
  BadgeInputs in;
  in.chip_opacity = 1;
  in.delivery_chip = 0, in.target_chip = 255;
  in.anchor = {400, 300};
  const auto l = layout_badge(in);
  ASSERT_TRUE(l && l->delivery_box && !l->target_box);
  EXPECT_NEAR(l->delivery_box->x0, l->pill.left + 10, 1e-9);
}

TEST(Badge, StaysInsideTheSurface) {
  BadgeInputs in;
  in.label = "agent";
  in.label_opacity = 1;
  // Anchored at the surface's far corner, the pill has to be pulled back, leaving a 2 px margin:
  // 1280 − 2 = 1278 and 800 − 2 = 798.
  in.anchor = {1280, 800};
  in.bounds = std::pair<double, double>(1280, 800);
  auto l = layout_badge(in);
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->pill.right, 1278);
  EXPECT_DOUBLE_EQ(l->pill.bottom, 798);
  // The pill is now larger than the surface and cannot keep both margins; the left and top ones
  // win.
  in.bounds = std::pair<double, double>(20, 20);
  l = layout_badge(in);
  EXPECT_DOUBLE_EQ(l->pill.left, 2);
  EXPECT_DOUBLE_EQ(l->pill.top, 2);
}

TEST(Badge, ContentFollowsTheModeAndTheCursor) {
  auto c = attach_session_cursor(OverlayConfig{});
  c.shown = true;
  c.session_label = "research";
  c.label_age = 2.4;
  // Captures the cursor by reference, so each call reflects the fields as changed up to that
  // point.
  const auto inputs = [&] { return badge_inputs(c, {100, 100}, std::nullopt); };

  // Minimal: the label only while hovered at rest, never chips.
  EXPECT_EQ(inputs().label_opacity, 0);
  c.hovered = true;
  EXPECT_EQ(inputs().label_opacity, 1);
  EXPECT_EQ(inputs().delivery_chip, 2);

  // Holds until the end of the test, so everything below runs in verbose mode.
  BadgeModeScope verbose(BadgeMode::verbose);
  c.hovered = false;
  c.badge_cleared = false;
  c.badge_delivery = CursorDelivery::background;
  c.badge_target = CursorTargetKind::ax;
  auto in = inputs();
  EXPECT_EQ(in.delivery_chip, 0);
  EXPECT_EQ(in.target_chip, 0);
  EXPECT_EQ(in.chip_opacity, 1);
  EXPECT_EQ(in.label_opacity, 0);  // faded 2.4 s after it was set
  c.label_age = 2.2;
  // Halfway through the fade: at 2.2 s half the label's opacity is left, and at 2.4 s none.
  EXPECT_NEAR(inputs().label_opacity, 0.5, 1e-9);
  const auto l = layout_badge(inputs());
  ASSERT_TRUE(l && l->delivery_box && l->target_box);
  // Only the delivery chip is marked active; target 0 maps to kind 2.
  EXPECT_TRUE(l->delivery_box->active);
  EXPECT_EQ(l->target_box->kind, 2);
  EXPECT_FALSE(l->target_box->active);

  // A key combination shows alone, between 0.12 and 1 s of its fade.
  c.key_combo = "Ctrl+S";
  // The samples sit on both sides of each limit: 0.1 is too early, 0.15 and 0.5 are inside, and
  // 1.0 itself is already outside.
  for (const auto& [fade, shown] : {std::pair{0.1, false}, std::pair{0.15, true}, std::pair{0.5, true},
                                    std::pair{1.0, false}}) {
    c.key_combo_fade = fade;
    in = inputs();
    EXPECT_EQ(in.label == c.key_combo, shown) << fade;
    if (shown) {
      // While the combination is shown the delivery chip is withheld, even though a delivery is
      // still set on the cursor.
      EXPECT_EQ(in.delivery_chip, 2) << fade;
    }
  }
}

}  // namespace
}  // namespace quv::cursor::overlay
