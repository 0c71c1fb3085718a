/*
 * Tests the theme id rule, the validation rules, the artifact reader and writer, and the JSON
 * form. Most cases start from small_theme, change one thing and compare the exact error text, so
 * rewording a message or reordering checks shows up here. Payload faults are made by unpacking a
 * good artifact with payload_of, editing bytes at known offsets and wrapping the result again with
 * artifact_around, which keeps the header consistent so that the reader gets as far as the fault.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <zstd.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "base/digest.hpp"
#include "driver/cursor/theme/theme.hpp"

namespace quv::cursor::theme {
namespace {

// A closed path of three vertices, with a zero tangent for each on both sides. In the payload each
// of its lists takes 1 + 3 * 8 bytes, and the encoding test computes its offsets from that. The
// fill is the command's only paint.
VectorCommand filled_square() {
  VectorCommand c;
  PathShape p;
  p.vertices = {{0, 0}, {10, 0}, {10, 10}};
  p.in_tangents = p.out_tangents = std::vector<Point>(3);
  p.closed = true;
  c.shapes = {p};
  c.fill = Rgba{255, 0, 0, 255};
  return c;
}

// A development theme: idle and click, one frame each.
CursorTheme small_theme() {
  CursorTheme t;
  t.id = "com.example.arrow";
  // The strings stay well under 128 bytes, so each length takes one byte in the payload; the
  // offsets in the encoding test rely on it, as they do on the small hotspot values.
  t.name = t.version = t.author = t.license = "x";
  t.profile = "dev";
  t.source_hash.fill(7);
  t.hotspot_x = 3, t.hotspot_y = 4;
  t.animations["idle"].frames = {{filled_square()}};
  t.animations["click"].frames = {{filled_square()}, {filled_square()}};
  return t;
}

// The artifact's decoded payload, and an artifact made around a payload.
std::vector<std::uint8_t> payload_of(const std::vector<std::uint8_t>& artifact) {
  // Puts the decoded length together from three of its four header bytes, which is enough below 16
  // MiB and so for the small themes used here.
  std::vector<std::uint8_t> out(artifact[10] | (artifact[11] << 8) | (artifact[12] << 16));
  ZSTD_decompress(out.data(), out.size(), artifact.data() + kHeaderBytes, artifact.size() - kHeaderBytes);
  return out;
}
std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
  return out;
}
// Keeps the magic, version and source hash of `header_from` and replaces only the length.
// `declared` is separate from the payload's size so that a test can make the two disagree.
std::vector<std::uint8_t> artifact_around(const std::vector<std::uint8_t>& header_from,
                                          const std::vector<std::uint8_t>& payload, std::size_t declared) {
  std::vector<std::uint8_t> out(header_from.begin(), header_from.begin() + kHeaderBytes);
  for (int i = 0; i < 4; ++i) out[10 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
  const auto body = compress(payload);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Gives the outermost message only, or an empty string when the artifact is accepted; the cause
// beneath a context needs innermost().
std::string read_error(std::span<const std::uint8_t> bytes) {
  auto r = read_theme_artifact(bytes);
  return r ? "" : r.error().message;
}

TEST(ThemeId, BoundedReverseDns) {
  for (const char* ok : {"a.b", "quv.default", "com.Example_1.arrow-2"}) EXPECT_TRUE(is_valid_theme_id(ok)) << ok;
  // 64 characters, one more than a label may have.
  const std::string long_label = "a." + std::string(64, 'b');
  // 100 + 1 + 100 = 201 bytes, one over the limit for an id; its labels are over 63 as well.
  const std::string long_id = std::string(100, 'a') + "." + std::string(100, 'b');
  for (const std::string& bad : {std::string("quv"), std::string("quv..default"), std::string(".quv"),
                                std::string("quv."), long_label, long_id, std::string("qüv.default"),
                                std::string("../x.y"), std::string("a/b.c")}) {
    EXPECT_FALSE(is_valid_theme_id(bad)) << bad;
  }
}

TEST(ThemeValidation, FirstBrokenRuleIsNamed) {
  struct Case {
    const char* what;
    // A plain function pointer, so these lambdas cannot capture; each works only on the theme
    // passed to it.
    void (*change)(CursorTheme&);
    // Handed straight to validate_cursor_theme, so a case can ask for the full rules while the
    // profile still says "dev".
    bool full;
    const char* message;
  };
  const Case cases[] = {
      {"valid", [](CursorTheme&) {}, false, ""},
      {"author before animations",
       [](CursorTheme& t) {
         // Breaks two rules at once, to pin that the strings are checked before the animations.
         t.author.clear();
         t.animations.clear();
       },
       false, "author must contain 1..=200 bytes"},
      {"hotspot 127", [](CursorTheme& t) { t.hotspot_x = t.hotspot_y = 127; }, false, ""},
      {"hotspot 128", [](CursorTheme& t) { t.hotspot_x = 128; }, false, "hotspot must be within the 128×128 canvas"},
      {"dev without click", [](CursorTheme& t) { t.animations.erase("click"); }, false,
       "development profile requires at least `idle` and `click`"},
      {"full names observe first", [](CursorTheme&) {}, true, "full profile is missing action `observe`"},
      {"121 frames", [](CursorTheme& t) { t.animations["click"].frames.assign(121, {filled_square()}); }, false,
       "animation `click` must contain 1..=120 frames"},
      {"still frame 120 of 120",
       [](CursorTheme& t) {
         // 120 frames is the most allowed and their indexes run from 0 to 119, so a still frame of
         // 120 is one past the end.
         t.animations["click"].frames.assign(120, {filled_square()});
         t.animations["click"].still_frame = 120;
       },
       false, "animation `click` has an out-of-range still_frame"},
      {"129 commands", [](CursorTheme& t) { t.animations["idle"].frames[0].assign(129, filled_square()); }, false,
       "animation `idle` frame 0 has too many vector commands"},
      {"empty frame", [](CursorTheme& t) { t.animations["idle"].frames[0].clear(); }, false, ""},
      {"opacity before transform",
       [](CursorTheme& t) {
         // Two faults in one command: the opacity message must come out, not the transform one.
         auto& c = t.animations["idle"].frames[0][0];
         c.opacity = 1.5f;
         c.anchor.x = std::numeric_limits<float>::infinity();
       },
       false, "animation `idle` frame 0 has an invalid vector command"},
      {"transform", [](CursorTheme& t) { t.animations["idle"].frames[0][0].scale.y = 4097; }, false,
       "animation `idle` frame 0 has an invalid transform"},
      {"rotation", [](CursorTheme& t) { t.animations["idle"].frames[0][0].rotation = NAN; }, false,
       "animation `idle` frame 0 has an invalid rotation"},
      {"no paint", [](CursorTheme& t) { t.animations["idle"].frames[0][0].fill.reset(); }, false,
       "animation `idle` frame 0 has a command without paint"},
      {"stroke 512", [](CursorTheme& t) { t.animations["idle"].frames[0][0].stroke = ThemeStroke{{}, 512, 2, 2}; },
       false, ""},
      {"stroke 512.5",
       [](CursorTheme& t) { t.animations["idle"].frames[0][0].stroke = ThemeStroke{{}, 512.5, 2, 2}; }, false,
       "animation `idle` frame 0 has an invalid stroke"},
      {"cap 4", [](CursorTheme& t) { t.animations["idle"].frames[0][0].stroke = ThemeStroke{{}, 1, 4, 2}; }, false,
       "animation `idle` frame 0 has an invalid stroke"},
      {"tangents short",
       [](CursorTheme& t) { std::get<PathShape>(t.animations["idle"].frames[0][0].shapes[0]).in_tangents.pop_back(); },
       false, "animation `idle` frame 0 has an invalid vector path"},
      {"path coordinate",
       [](CursorTheme& t) {
         // Only the last outgoing tangent is changed, so the check has to reach beyond the
         // vertices to the end of this list.
         std::get<PathShape>(t.animations["idle"].frames[0][0].shapes[0]).out_tangents[2].x = -5000;
       },
       false, "animation `idle` frame 0 has an invalid path coordinate"},
      {"ellipse size",
       [](CursorTheme& t) { t.animations["idle"].frames[0][0].shapes = {EllipseShape{{0, 0}, {-1, 2}}}; }, false,
       "animation `idle` frame 0 has a negative ellipse size"},
      {"radius minus zero",
       [](CursorTheme& t) { t.animations["idle"].frames[0][0].shapes = {RectangleShape{{0, 0}, {4, 4}, -0.0f}}; },
       false, ""},
      {"radius -1",
       [](CursorTheme& t) { t.animations["idle"].frames[0][0].shapes = {RectangleShape{{0, 0}, {4, 4}, -1}}; },
       false, "animation `idle` frame 0 has invalid rectangle geometry"},
      {"rectangle center",
       [](CursorTheme& t) { t.animations["idle"].frames[0][0].shapes = {RectangleShape{{NAN, 0}, {4, 4}, 1}}; },
       false, "animation `idle` frame 0 has an invalid rectangle center"},
      {"1,080 frames in nine",
       [](CursorTheme& t) {
         // Each animation stays within its own limit of 120, so only the total can fail: 9 * 120
         // plus the 3 frames of small_theme is 1,083.
         for (const char* n : {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}) {
           t.animations[n].frames.assign(120, {filled_square()});
         }
       },
       false, "theme exceeds the 1000-frame limit"},
  };
  for (const auto& c : cases) {
    // A fresh theme for each case, so changes do not add up.
    CursorTheme t = small_theme();
    c.change(t);
    // No fault gives an empty optional, which value_or turns into the empty message of the valid
    // cases.
    EXPECT_EQ(validate_cursor_theme(t, c.full).value_or(""), c.message) << c.what;
  }
}

TEST(ThemeArtifact, RoundTripsAndKeepsTheLaterOfTwoNames) {
  const CursorTheme t = small_theme();
  const auto bytes = write_theme_artifact(t);
  auto back = read_theme_artifact(bytes);
  ASSERT_TRUE(back) << back.error().full();
  // The first star opens the Result, the second the shared pointer, so this compares whole themes,
  // not addresses.
  EXPECT_EQ(**back, t);

  // "clicl" renamed "click" in the payload: the map holds "click" twice and
  // keeps the one-frame entry that comes last; bytes after the map are ignored.
  CursorTheme two = t;
  // Three frames here against one in "clicl" make it visible which entry survived.
  two.animations["click"].frames = {{filled_square()}, {filled_square()}, {filled_square()}};
  two.animations["clicl"].frames = {{filled_square()}};
  const auto artifact = write_theme_artifact(two);
  auto payload = payload_of(artifact);
  const std::string_view needle = "clicl";
  const auto at = std::search(payload.begin(), payload.end(), needle.begin(), needle.end());
  ASSERT_NE(at, payload.end());
  // "click" sorts before "clicl", so the renamed entry is the later of the two in the payload.
  // Both names have five letters, so the length byte stays right.
  at[4] = 'k';
  // Trailing bytes, counted in the declared length below so that the length check still passes.
  payload.insert(payload.end(), {1, 2, 3});
  auto read = read_theme_artifact(artifact_around(artifact, payload, payload.size()));
  ASSERT_TRUE(read) << read.error().full();
  // Three entries were written, but two now share a name, which leaves "click" and "idle".
  EXPECT_EQ((*read)->animations.size(), 2u);
  EXPECT_EQ((*read)->animations.at("click").frames.size(), 1u);
}

TEST(ThemeArtifact, HeaderAndPayloadRefusals) {
  const auto good = write_theme_artifact(small_theme());
  // Applies one change to a copy, so `good` stays intact for the next check.
  const auto with = [&](auto change) {
    auto b = good;
    change(b);
    return read_error(b);
  };
  // One byte short of a magic.
  const std::vector<std::uint8_t> seven(7, 'Q');
  EXPECT_EQ(read_error(seven), "not a Quv cursor-theme artifact");
  const std::vector<std::uint8_t> retired{'Q', 'U', 'V', 'T', 'H', 'E', 'M', '2'};
  EXPECT_EQ(read_error(retired),
            "cursor-theme artifact targets the retired v1 contract; rebuild the source as quv.cursor-theme/2");
  // Has the right magic but only 20 of the 46 header bytes, so it must be refused before the later
  // fields are read.
  std::vector<std::uint8_t> short_header(good.begin(), good.begin() + 20);
  EXPECT_EQ(read_error(short_header), "not a Quv cursor-theme artifact");
  // Low byte of the version field.
  EXPECT_EQ(with([](auto& b) { b[8] = 2; }), "unsupported cursor-theme artifact version 2");
  EXPECT_EQ(with([](auto& b) {
              // The smallest length over the limit, 25,165,825; the body is left as it was, since
              // the header alone must be enough to refuse it.
              const std::uint32_t n = kMaxDecodedBytes + 1;
              for (int i = 0; i < 4; ++i) b[10 + i] = static_cast<std::uint8_t>(n >> (8 * i));
            }),
            "cursor-theme artifact exceeds the decoded size limit");
  // Flips the lowest bit of the declared length, which puts it one off the real size.
  EXPECT_EQ(with([](auto& b) { b[10] ^= 1; }), "cursor-theme decoded length does not match its header");
  // Changes the header's copy of the hash from 7 to 6 in its first byte, while the payload's copy
  // stays 7.
  EXPECT_EQ(with([](auto& b) { b[14] ^= 1; }), "cursor-theme source hash does not match its header");
  // Cuts the end of the zstd frame, so decoding stops for lack of input.
  EXPECT_EQ(with([](auto& b) { b.resize(b.size() - 3); }), "decode cursor-theme payload");
  // Padded with zeros after a good body; the size limit is tested before decompression, so that is
  // the message expected.
  EXPECT_EQ(with([](auto& b) { b.resize(kMaxArtifactBytes + 1); }),
            "cursor-theme artifact exceeds the compressed size limit");
}

// Faults of the payload's encoding, each under the one parse message with
// the fault as its cause.
TEST(ThemeArtifact, PayloadEncodingFaultsNameTheirCause) {
  const CursorTheme t = small_theme();
  const auto good = write_theme_artifact(t);
  const auto payload = payload_of(good);
  // Offsets in the payload of small_theme(): the hotspot after the six
  // strings and the hash, then the map, whose first entry is "click".
  std::size_t hotspot = 32;
  // Each string adds one length byte and its text: 18 + 4 * 2 + 4 = 30, and with the 32 hash bytes
  // the hotspot starts at 62.
  for (const std::string* s : {&t.id, &t.name, &t.version, &t.author, &t.license, &t.profile}) hotspot += 1 + s->size();
  // Skips the two hotspot bytes, the entry count, the name "click" with its length, then one byte
  // each for the still frame, frame count, command count and shape count: 62 + 13 = 75.
  const std::size_t shape_tag = hotspot + 2 + 1 + (1 + 5) + 1 + 1 + 1 + 1;
  // Skips the tag and three lists, each a count byte and three points of eight bytes: 75 + 1 + 75
  // = 151.
  const std::size_t closed = shape_tag + 1 + 3 * (1 + 3 * 8);
  // These two stop the test if the layout has moved, before the cases below would edit the wrong
  // bytes.
  ASSERT_EQ(payload[hotspot], t.hotspot_x);
  ASSERT_EQ(payload[closed], 1);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::string cause;
  } cases[] = {
      {"ends early", [](auto& p) { p.resize(40); }, "the payload ends early"},
      {"count of eleven bytes", [](auto& p) { std::fill_n(p.begin(), 10, 0xFF); }, "an integer is too long"},
      {"16-bit field too wide",
       [&](auto& p) { p.insert(p.erase(p.begin() + hotspot), {0x80, 0x80, 0x04}); }, "an integer is too long"},
      {"string not UTF-8", [](auto& p) { p[1] = 0xFF; }, "a string is not valid UTF-8"},
      {"shape tag above 2", [&](auto& p) { p[shape_tag] = 3; }, "unknown shape tag 3"},
      {"bool neither 0 nor 1", [&](auto& p) { p[closed] = 2; }, "a bool byte is neither 0 nor 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = payload;
    c.change(changed);
    // Declares the changed size, so the length check passes and the fault is met while parsing.
    auto read = read_theme_artifact(artifact_around(good, changed, changed.size()));
    ASSERT_FALSE(read);
    // The outer message is the same for all cases; the innermost one tells them apart.
    EXPECT_EQ(read.error().message, "parse cursor-theme payload");
    EXPECT_EQ(read.error().innermost(), c.cause);
  }
}

TEST(ThemeArtifact, OverlongStreamStopsOneBytePastTheLimit) {
  const auto good = write_theme_artifact(small_theme());
  // 32 MiB of zeros, above the 24 MiB limit, which shrink to a small body and so pass the
  // compressed size limit.
  const std::vector<std::uint8_t> zeros(32 << 20);
  // Declares exactly the limit, which the header check allows. Decoding stops at 25,165,825 bytes,
  // and the length comparison refuses it.
  EXPECT_EQ(read_error(artifact_around(good, zeros, kMaxDecodedBytes)),
            "cursor-theme decoded length does not match its header");
  auto cut = artifact_around(good, payload_of(good), payload_of(good).size());
  // The body's first byte belongs to zstd's frame magic.
  cut[kHeaderBytes] ^= 0xFF;  // no longer a zstd frame
  EXPECT_EQ(read_error(cut), "decode cursor-theme payload");
}

TEST(ThemeJson, ReadsTheWrittenFormAndHashesItsSource) {
  // Leaves out optional keys on purpose, such as "still_frame" in idle and "scale" in both
  // commands, so that the defaults are exercised.
  const std::string source = R"({"id":"a.b","name":"n","version":"1","author":"a","license":"l","profile":"dev",
    "hotspot":[1,2],"animations":{"idle":{"frames":[[{"shapes":[{"ellipse":{"center":[1,1],"size":[2,2]}}],
    "fill":[1,2,3,4]}]]},"click":{"still_frame":0,"frames":[[{"shapes":[{"rectangle":{"center":[5,5],"size":[4,4],
    "radius":1}}],"stroke":{"colour":[9,9,9,255],"width":2,"cap":2,"join":3}}]]}}})";
  // The parsed value and the hashed text must come from the same string, since theme_from_json
  // does not compare them.
  auto t = theme_from_json(boost::json::parse(source), source);
  ASSERT_TRUE(t) << t.error().full();
  EXPECT_EQ(t->source_hash, velmoran::digest::sha256(source));
  EXPECT_EQ(t->hotspot_y, 2);
  const auto& stroke = *t->animations.at("click").frames[0][0].stroke;
  EXPECT_EQ(stroke.join, 3);
  // The scale was not written, so it must be 1, 1 and not 0, 0.
  EXPECT_EQ(t->animations.at("idle").frames[0][0].scale, (Point{1, 1}));
  // Almost everything is missing; "name" is the first required string after "id", so it is the one
  // reported.
  auto bad = theme_from_json(boost::json::parse(R"({"id":"a.b"})"), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "the theme's theme.name is missing or not of its kind; fix the theme source");
}

}  // namespace
}  // namespace quv::cursor::theme
