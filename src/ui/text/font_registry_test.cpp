/*
 * Checks a FontRegistry from the outside, through family lookup, font ids and metrics, and from
 * the inside, through the chains and faces in its internals. Most tests resolve a font with
 * font_id, then take the registry's mutex to read which face was chosen. The expected families are
 * DejaVu, WenQuanYi and Noto faces besides the embedded Lilex, so the results depend on those
 * being what fontconfig finds.
 */
#include "ui/text/font_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "ui/text/face.hpp"
#include "ui/text/test_fonts.hpp"

namespace velmoran::ui::text {
namespace {

FontRegistry& fonts() { return test::text_system().fonts(); }

// The face asked first for a font. The id indexes the registry's chains, and the lock covers both
// that lookup and the one by face id.
const detail::Face& first_face(FontId id) {
  auto& r = fonts().internals();
  std::lock_guard lock(r.mutex);
  return r.face(r.chains[id.value]->primary.front());
}

// The wanted values follow CSS matching over weights 400, 500 and 600: 450 tries up to 500 before
// going lighter, 300 finds nothing lighter and takes 400, 550 goes up to 600, and 900 comes down
// to 600. Oblique settles for italic.
TEST(FontRegistry, EmbeddedFacesMatchWeightAndStyleAsCss) {
  struct Case {
    std::uint16_t weight;
    FontStyle style;
    std::uint16_t want_weight;
    FontStyle want_style;
  } cases[] = {
      {400, FontStyle::normal, 400, FontStyle::normal}, {500, FontStyle::italic, 500, FontStyle::italic},
      {600, FontStyle::normal, 600, FontStyle::normal}, {450, FontStyle::normal, 500, FontStyle::normal},
      {300, FontStyle::normal, 400, FontStyle::normal}, {550, FontStyle::normal, 600, FontStyle::normal},
      {900, FontStyle::normal, 600, FontStyle::normal}, {400, FontStyle::oblique, 400, FontStyle::italic},
  };
  for (const auto& c : cases) {
    FontId id = fonts().font_id({"Lilex", c.weight, c.style});
    const auto& face = first_face(id);
    EXPECT_EQ(face.family, "Lilex");
    EXPECT_EQ(face.weight, c.want_weight) << c.weight;
    EXPECT_EQ(face.style, c.want_style) << c.weight;
  }
  // Every subset of a face is asked, in the order built in.
  FontId lilex = fonts().font_id({"lilex"});
  auto& r = fonts().internals();
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.chains[lilex.value]->primary.size(), 7u);
}

TEST(FontRegistry, FamiliesByAliasCaseAndGenericName) {
  fonts().add_alias("Interface", "Lilex");
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"Lilex", "Lilex"},          {"LILEX", "Lilex"},
      {"interface", "Lilex"},      {"dejavu sans mono", "DejaVu Sans Mono"},
      {"sans-serif", "DejaVu Sans"}, {"monospace", "DejaVu Sans Mono"},
      {"No Such Family", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fonts().installed_family(c.name), c.want) << c.name;
  // An alias must resolve to the very id of its family, not to a second chain with the same faces.
  EXPECT_EQ(fonts().font_id({"interface"}), fonts().font_id({"Lilex"}));
  EXPECT_EQ(first_face(fonts().font_id({"DejaVu Sans", 700})).family, "DejaVu Sans");
  EXPECT_EQ(first_face(fonts().font_id({"DejaVu Sans", 700})).weight, 700);
}

TEST(FontRegistry, MetricsScaleWithSize) {
  FontId lilex = fonts().font_id({"Lilex"});
  FontMetrics at16 = fonts().metrics(lilex, 16);
  FontMetrics at32 = fonts().metrics(lilex, 32);
  EXPECT_GT(at16.ascent, 10);
  EXPECT_GT(at16.descent, 2);
  // Exact doubling holds only while metrics stay fractional; rounding them to whole pixels would
  // break it.
  EXPECT_FLOAT_EQ(at32.ascent, 2 * at16.ascent);
  EXPECT_FLOAT_EQ(at32.descent, 2 * at16.descent);
}

TEST(FontRegistry, FallbackFacesForWhatAFontLacks) {
  struct Case {
    char32_t cp;
    bool emoji;
    const char* family;
  } cases[] = {
      {U'a', false, "Lilex"},
      {U'\u0416', false, "Lilex"},  // Cyrillic, from another subset
      {U'\u4E2D', false, "WenQuanYi Micro Hei"},
      {U'\U0001F600', true, "Noto Color Emoji"},
      {U'\u2764', true, "Noto Color Emoji"},  // asked for as emoji
      {U'\u2764', false, "DejaVu Sans"},      // asked for as text
  };
  FontId lilex = fonts().font_id({"Lilex"});
  auto& r = fonts().internals();
  for (const auto& c : cases) {
    // Taken afresh for each case, after font_id has returned; face_for runs with the mutex already
    // held.
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.face(r.face_for(lilex, c.cp, c.emoji)).family, c.family) << static_cast<std::uint32_t>(c.cp);
  }
}

TEST(FontRegistry, RefusesWhatIsNoFont) {
  std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
  std::vector<unsigned char> ttf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comes before the registry is made, because the constructor reads fontconfig's configuration
  // from the environment.
  test::pin_fontconfig();
  FontRegistry own;
  auto added = own.add_face(ttf);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(added) << added.error().full();
  EXPECT_EQ(*added, "DejaVu Sans");
  EXPECT_EQ(own.installed_family("dejavu sans"), "DejaVu Sans");

  const unsigned char junk[] = "this is not a font at all";
  // Only the collection tag and a version, yet enough to get the message for collections.
  const unsigned char collection[] = "ttcf\0\1\0\0";
  EXPECT_FALSE(own.add_face(junk));
  EXPECT_EQ(own.add_face(collection).error().message, "font collections cannot be added; add each face's own file");
}

}  // namespace
}  // namespace velmoran::ui::text
