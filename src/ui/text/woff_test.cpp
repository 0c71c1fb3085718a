/*
 * Runs the decoder on the first embedded face, once whole and then with one kind of damage at a
 * time. The whole face must decode to something HarfBuzz can open and map characters in. Each
 * damaged copy must fail with the message of one particular check, so the cases also depend on the
 * order in which decode_woff makes its checks.
 */
#include "ui/text/woff.hpp"

#include <hb-ot.h>
#include <hb.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ui/text/embedded_fonts.hpp"

namespace velmoran::ui::text {
namespace {

std::vector<unsigned char> lilex_latin() {
  auto font = embedded_fonts().front().bytes;
  return {font.begin(), font.end()};
}

TEST(Woff, DecodesToAFontHarfBuzzReads) {
  auto woff = lilex_latin();
  ASSERT_TRUE(is_woff(woff));
  auto sfnt = decode_woff(woff);
  ASSERT_TRUE(sfnt) << sfnt.error().full();
  // The blob points into sfnt's bytes without copying them, so sfnt has to outlive it.
  hb_blob_t* blob = hb_blob_create(sfnt->data(), static_cast<unsigned>(sfnt->size()), HB_MEMORY_MODE_READONLY,
                                   nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  hb_codepoint_t glyph = 0;
  EXPECT_GT(hb_face_get_glyph_count(face), 100u);
  EXPECT_TRUE(hb_font_get_nominal_glyph(font, 'a', &glyph));
  EXPECT_TRUE(hb_ot_layout_has_substitution(face));
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
}

TEST(Woff, RefusesDamagedFiles) {
  auto put32 = [](std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  // The first table's directory entry sits at 44: tag, offset, compressed
  // and original length.
  struct Case {
    const char* what;
    // Edits one copy in place. The huge original length, for one, still exceeds the compressed
    // length, so it passes the bounds check and meets the size cap.
    std::function<void(std::vector<unsigned char>&)> damage;
    const char* error;
  } cases[] = {
      {"cut short", [](auto& b) { b.resize(b.size() - 10); },
       "the WOFF file is cut short or has bytes past its end"},
      {"not woff", [](auto& b) { b[0] = 'x'; }, "the font is not a WOFF file"},
      {"table outside", [&](auto& b) { put32(b, 48, static_cast<std::uint32_t>(b.size())); },
       "a table of the WOFF file lies outside it"},
      {"huge table", [&](auto& b) { put32(b, 56, 0x7FFFFFFF); }, "the WOFF file's font is too large"},
      {"bad deflate",
       [](auto& b) {
         auto get32 = [&](std::size_t at) {
           return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
         };
         // Stored tables have equal lengths and would be copied without zlib, so they are skipped;
         // the face must hold a compressed one to end the search.
         std::size_t entry = 44;  // the first compressed table's
         while (get32(entry + 8) == get32(entry + 12)) entry += 20;
         std::uint32_t at = get32(entry + 4);
         // Flipping the first two bytes ruins the zlib header, so uncompress refuses at once.
         b[at] ^= 0xFF;
         b[at + 1] ^= 0xFF;
       },
       "a table of the WOFF file does not decompress"},
      {"no tables", [](auto& b) { b[12] = b[13] = 0; }, "the WOFF file's table directory does not fit in it"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so damage does not add up.
    auto bytes = lilex_latin();
    c.damage(bytes);
    auto decoded = decode_woff(bytes);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().message, c.error) << c.what;
  }
}

}  // namespace
}  // namespace velmoran::ui::text
