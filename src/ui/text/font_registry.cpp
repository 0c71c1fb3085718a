/*
 * Turns font requests into loaded faces, and characters into the face that draws them. Font bytes,
 * handed to add_face or read from files fontconfig names, become a Face that HarfBuzz and Qt both
 * read. A request resolves to a Chain of primary faces, which face_for extends with fallbacks as
 * characters turn up. FaceId and FontId are indices into vectors this code only appends to, so ids
 * stay good after later additions. One mutex guards this state: FontRegistry's methods take it,
 * and Registry's expect it held.
 */
#include "ui/text/font_registry.hpp"

#include <hb-ot.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "base/text.hpp"
#include "ui/text/embedded_fonts.hpp"
#include "ui/text/face.hpp"
#include "ui/text/woff.hpp"

namespace velmoran::ui::text {
namespace detail {
namespace {

std::string lower(std::string_view s) { return velmoran::text::unicode_lower(s); }

// Reads a name in two calls: the first, without a buffer, returns the length, the second fills it.
// HarfBuzz also writes a terminator, hence the extra byte: "Lilex" needs 6, and len comes back as
// 5 to trim the string.
std::string name_of(hb_face_t* face, hb_ot_name_id_t id) {
  unsigned size = hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, nullptr, nullptr);
  if (size == 0) return {};
  std::string out(size + 1, '\0');
  unsigned len = size + 1;
  hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, &len, out.data());
  out.resize(len);
  return out;
}

// The caller owns the pattern and normally passes it to match(), which destroys it. An empty
// family is left out, so weight, slant and whatever the caller adds decide alone. Weights are
// converted because fontconfig has its own scale, where CSS 400 is 80 and 700 is 200.
FcPattern* pattern_for(const std::string& family, std::uint16_t weight, FontStyle style) {
  FcPattern* p = FcPatternCreate();
  if (!family.empty()) FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddDouble(p, FC_WEIGHT, FcWeightFromOpenTypeDouble(weight));
  FcPatternAddInteger(p, FC_SLANT,
                      style == FontStyle::italic    ? FC_SLANT_ITALIC
                      : style == FontStyle::oblique ? FC_SLANT_OBLIQUE
                                                    : FC_SLANT_ROMAN);
  return p;
}

// The best match for a pattern, substituted as fontconfig's rules say.
FcPattern* match(FcConfig* config, FcPattern* p) {
  // Both substitutions must run before FcFontMatch, which expects a completed pattern.
  FcConfigSubstitute(config, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult result = FcResultNoMatch;
  FcPattern* m = FcFontMatch(config, p, &result);
  // The request is used up here, so callers must not touch it again. They own the returned match,
  // which may be null.
  FcPatternDestroy(p);
  return m;
}

// CSS font matching: the style first (italic falls back to oblique, then
// upright; oblique to italic), then the weight nearest in the direction
// CSS prescribes.
std::vector<FaceId> css_match(const std::vector<std::unique_ptr<Face>>& faces, const std::vector<FaceId>& family,
                              std::uint16_t weight, FontStyle style) {
  // The style's integer value picks the row, so the rows must stand in the order of FontStyle's
  // values.
  static constexpr std::array<std::array<FontStyle, 3>, 3> kOrder{{
      {FontStyle::normal, FontStyle::oblique, FontStyle::italic},
      {FontStyle::italic, FontStyle::oblique, FontStyle::normal},
      {FontStyle::oblique, FontStyle::italic, FontStyle::normal},
  }};
  for (FontStyle s : kOrder[static_cast<int>(style)]) {
    std::vector<std::uint16_t> weights;
    for (FaceId id : family) {
      if (faces[id.value]->style == s) weights.push_back(faces[id.value]->weight);
    }
    // Style outranks weight: a request for italic 700 takes an italic 400 over an upright 700.
    if (weights.empty()) continue;
    std::ranges::sort(weights);
    auto below = [&](int w) {  // the heaviest weight under w, or none
      auto it = std::ranges::lower_bound(weights, w);
      return it == weights.begin() ? -1 : *std::prev(it);
    };
    auto above = [&](int w) {  // the lightest weight over w, or none
      auto it = std::ranges::upper_bound(weights, w);
      return it == weights.end() ? -1 : *it;
    };
    // Weights are unsigned, so -1 can stand for "none" in the lambdas and here.
    int chosen = -1;
    if (std::ranges::binary_search(weights, weight)) {
      chosen = weight;
    } else if (weight >= 400 && weight <= 500) {
      // From 400 to 500 the search goes up as far as 500, then down, then up past 500. With 300
      // and 500 present, 400 takes 500; with 300 and 600 present, 450 takes 300.
      int up = above(weight);
      chosen = up != -1 && up <= 500 ? up : below(weight) != -1 ? below(weight) : up;
    } else if (weight < 400) {
      // Light requests look lighter first, heavy ones heavier first. With 400, 500 and 600
      // present, 300 finds nothing below and takes 400, while 700 finds nothing above and takes
      // 600.
      chosen = below(weight) != -1 ? below(weight) : above(weight);
    } else {
      chosen = above(weight) != -1 ? above(weight) : below(weight);
    }
    // Several faces can share the chosen weight, as script subsets do. They keep the order they
    // were added in, which makes the first one added the chain's first primary face.
    std::vector<FaceId> out;
    for (FaceId id : family) {
      if (faces[id.value]->style == s && faces[id.value]->weight == chosen) out.push_back(id);
    }
    return out;
  }
  return {};
}

bool is_generic(std::string_view name) { return name == "sans-serif" || name == "serif" || name == "monospace"; }

}  // namespace

Face::Face(QByteArray sfnt) : bytes(std::move(sfnt)) {
  // The blob reads the QByteArray in place; both live as long as the face.
  blob = hb_blob_create(bytes.constData(), static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr,
                        nullptr);
  // Index 0 serves even for collections, because load_file has already cut the wanted face out
  // into a file of its own.
  face = hb_face_create(blob, 0);
  font = hb_font_create(face);
  upem = static_cast<float>(hb_face_get_upem(face));
  // The typographic family comes first because the plain family name may include the weight, as in
  // "Lilex Medium".
  family = name_of(face, HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY);
  if (family.empty()) family = name_of(face, HB_OT_NAME_ID_FONT_FAMILY);
  weight = static_cast<std::uint16_t>(std::clamp(hb_style_get_value(font, HB_STYLE_TAG_WEIGHT), 1.0f, 1000.0f));
  // Oblique is not detected here; a face gets that style only through a declaration passed to
  // add_face.
  style = hb_style_get_value(font, HB_STYLE_TAG_ITALIC) > 0.5f ? FontStyle::italic : FontStyle::normal;
  bitmap_colour = hb_ot_color_has_png(face);
  colour = bitmap_colour || hb_ot_color_has_layers(face) || hb_ot_color_has_svg(face);
  hb_font_extents_t extents{};
  hb_font_get_h_extents(font, &extents);
  ascender = static_cast<float>(extents.ascender);
  // HarfBuzz gives the descender as negative below the baseline, so -250 is stored as 250.
  descender = static_cast<float>(-extents.descender);
  line_gap = static_cast<float>(extents.line_gap);
}

// The members are destroyed after this body, so the bytes outlive the blob that points into them.
Face::~Face() {
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
}

// This loads a configuration of the registry's own, not the process's current one, so the
// destructor may destroy it.
Registry::Registry() : config(FcInitLoadConfigAndFonts()) {}

Registry::~Registry() { FcConfigDestroy(config); }

// Follows one step only: with a to b and b to c, a gives b. A name without an alias comes back in
// its own spelling.
std::string Registry::alias_target(std::string_view name) const {
  auto it = aliases.find(lower(name));
  return it == aliases.end() ? std::string(name) : it->second;
}

Result<FaceId> Registry::add(QByteArray sfnt) {
  auto face = std::make_unique<Face>(std::move(sfnt));
  // HarfBuzz makes an empty face from unreadable data instead of failing, so the glyph count is
  // the test. Nothing has been stored yet at this point.
  if (hb_face_get_glyph_count(face->face) == 0) return fail("the data holds no font this program can read");
  FaceId id{static_cast<std::uint32_t>(faces.size())};
  faces.push_back(std::move(face));
  return id;
}

std::optional<FaceId> Registry::load_file(const char* path, int index) {
  // A path cannot contain a NUL, so no path and index can run together into another pair's key.
  std::string key = std::string(path) + '\0' + std::to_string(index);
  if (auto it = files.find(key); it != files.end()) return it->second;
  std::ifstream in(path, std::ios::binary);
  QByteArray bytes;
  if (in) {
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes = QByteArray(data.data(), static_cast<qsizetype>(data.size()));
  }
  if (index > 0 && !bytes.isEmpty()) {
    // Qt reads only the first face of a collection, so the face we want
    // becomes a font file of its own that both sides read.
    hb_blob_t* whole = hb_blob_create(bytes.constData(), static_cast<unsigned>(bytes.size()),
                                      HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* src = hb_face_create(whole, static_cast<unsigned>(index));
    hb_face_t* builder = hb_face_builder_create();
    std::array<hb_tag_t, 64> tags{};
    unsigned start = 0, count = tags.size();
    // count goes in as the room in tags and comes back as the number written, so it is reset after
    // each batch. A font with 70 tables gives 64, then 6, then 0, which ends the loop.
    while (hb_face_get_table_tags(src, start, &count, tags.data()), count > 0) {
      for (unsigned i = 0; i < count; ++i) {
        hb_blob_t* table = hb_face_reference_table(src, tags[i]);
        hb_face_builder_add_table(builder, tags[i], table);
        // The builder holds its own reference to the table, so this one is released.
        hb_blob_destroy(table);
      }
      start += count;
      count = tags.size();
    }
    hb_blob_t* one = hb_face_reference_blob(builder);
    unsigned len = 0;
    const char* data = hb_blob_get_data(one, &len);
    // Copies the data, since the blob it belongs to is destroyed next.
    bytes = QByteArray(data, len);
    hb_blob_destroy(one);
    hb_face_destroy(builder);
    hb_face_destroy(src);
    hb_blob_destroy(whole);
  }
  std::optional<FaceId> out;
  if (!bytes.isEmpty()) {
    if (auto added_face = add(std::move(bytes))) out = *added_face;
  }
  // Only successes are remembered; a file that could not be read is tried again on the next
  // request.
  if (out) files.emplace(std::move(key), *out);
  return out;
}

// Checks the last few requests before building a key. The comparison is exact, so "lilex" and
// "Lilex" take separate entries here but reach the same id through chain_ids. Hits do not move an
// entry: when the list is full, the one inserted first leaves.
FontId Registry::resolve(const Font& font) {
  constexpr std::size_t kRecent = 8;
  for (const Recent& r : recent) {
    if (r.weight == font.weight && r.style == font.style && r.family == font.family) return r.id;
  }
  const FontId id = resolve_afresh(font);
  if (recent.size() == kRecent) recent.erase(recent.begin());
  recent.push_back({font.family, font.weight, font.style, id});
  return id;
}

// Both maps must go, because resolve asks recent before chain_ids. The chains themselves stay,
// since FontIds already handed out index them.
void Registry::forget_resolved() {
  chain_ids.clear();
  recent.clear();
}

FontId Registry::resolve_afresh(const Font& font) {
  std::string family = alias_target(font.family);
  std::string key = lower(family);
  key += '\0';
  key += std::to_string(font.weight);
  // The style is always one character at the end, so the weight's digits before it cannot be
  // misread.
  key += static_cast<char>('0' + static_cast<int>(font.style));
  if (auto it = chain_ids.find(key); it != chain_ids.end()) return it->second;

  auto chain = std::make_unique<Chain>();
  chain->weight = font.weight;
  chain->style = font.style;
  std::string lowered = lower(family);
  // Added families are looked up before fontconfig is asked, so they hide an installed family of
  // the same name.
  auto own = std::ranges::find_if(added, [&](const Family& f) { return lower(f.name) == lowered; });
  if (own != added.end()) {
    chain->primary = css_match(faces, own->faces, font.weight, font.style);
  } else {
    chain->fc_family = family;
    if (FcPattern* m = match(config, pattern_for(family, font.weight, font.style))) {
      FcChar8* file = nullptr;
      int index = 0;
      // The file string belongs to the match, so the face is loaded before the pattern is
      // destroyed.
      if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(m, FC_INDEX, 0, &index);
        // The high bits name a variable font's instance; its default serves.
        if (auto id = load_file(reinterpret_cast<const char*>(file), index & 0xFFFF)) chain->primary.push_back(*id);
      }
      FcPatternDestroy(m);
    }
  }
  // As a last resort the first face ever loaded stands in. The list stays empty only when there
  // are no faces at all, and face_for then answers kNoFace.
  if (chain->primary.empty() && !faces.empty()) chain->primary.push_back(FaceId{0});
  FontId id{static_cast<std::uint32_t>(chains.size())};
  chains.push_back(std::move(chain));
  chain_ids.emplace(std::move(key), id);
  auto& ascii = chains.back()->ascii;
  ascii.fill(chains.back()->primary.empty() ? kNoFace : chains.back()->primary.front());
  // face_for looks the chain up by id, so it must already be in chains. Control characters and DEL
  // keep the first primary face from the fill above.
  for (char32_t c = 0x20; c < 0x7F; ++c) ascii[c] = face_for(id, c, false);
  return id;
}

// Asks fontconfig for a face with this character near the chain's family, weight and style. The
// file and character set it reads belong to the match, so they are used before that is destroyed.
std::optional<FaceId> Registry::fontconfig_face(const Chain& chain, char32_t cp, bool emoji) {
  FcPattern* p = pattern_for(chain.fc_family, chain.weight, chain.style);
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, cp);
  FcPatternAddCharSet(p, FC_CHARSET, wanted);
  FcCharSetDestroy(wanted);
  if (emoji) FcPatternAddBool(p, FC_COLOR, FcTrue);
  FcPattern* m = match(config, p);
  if (m == nullptr) return std::nullopt;
  std::optional<FaceId> out;
  FcChar8* file = nullptr;
  FcCharSet* has = nullptr;
  int index = 0;
  // The match is the nearest font, which need not have the character.
  if (FcPatternGetCharSet(m, FC_CHARSET, 0, &has) == FcResultMatch && FcCharSetHasChar(has, cp) &&
      FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) {
    FcPatternGetInteger(m, FC_INDEX, 0, &index);
    out = load_file(reinterpret_cast<const char*>(file), index & 0xFFFF);
  }
  FcPatternDestroy(m);
  // The loaded face has the last word on coverage. The colour request is only a preference to
  // fontconfig, so a monochrome match for an emoji is refused here.
  if (out && (!face(*out).covers(cp) || (emoji && !face(*out).colour))) out.reset();
  return out;
}

FaceId Registry::face_for(FontId font, char32_t cp, bool emoji) {
  Chain& chain = *chains[font.value];
  if (chain.primary.empty()) return kNoFace;
  const FaceId first = chain.primary.front();
  // The common case returns before the cache, so found holds no text entries for characters the
  // first face has.
  if (!emoji && face(first).covers(cp)) return first;
  // Code points end at 0x10FFFF, so bit 32 is free: U+2764 is stored under 0x2764 as text and
  // 0x100002764 as emoji.
  const std::uint64_t key = cp | (emoji ? std::uint64_t{1} << 32 : 0);
  if (auto known = chain.found.find(key); known != chain.found.end()) {
    if (known->second != kNoFace) return known->second;
    // The retry passes false, so the recursion goes one level deep at most.
    return emoji ? face_for(font, cp, false) : first;  // a text glyph beats a box
  }
  FaceId found = kNoFace;
  for (FaceId id : chain.primary) {
    if ((!emoji || face(id).colour) && face(id).covers(cp)) {
      found = id;
      break;
    }
  }
  if (found == kNoFace) {
    // Faces already found for this font come first: a CJK or emoji text
    // asks fontconfig once, not once per character. Text presentation
    // prefers faces without colour glyphs.
    auto known_face = [&](bool colour) {
      auto it = std::ranges::find_if(chain.fallbacks, [&](FaceId id) { return face(id).colour == colour && face(id).covers(cp); });
      return it == chain.fallbacks.end() ? kNoFace : *it;
    };
    found = known_face(emoji);
    if (found == kNoFace) {
      if (auto id = fontconfig_face(chain, cp, emoji)) {
        found = *id;
        chain.fallbacks.push_back(found);
      } else if (!emoji) {
        // For text, a colour fallback is taken only after fontconfig has found nothing.
        found = known_face(true);
      }
    }
  }
  // Failures are stored too, so a character no font has costs one fontconfig query per
  // presentation, not one per occurrence.
  chain.found.emplace(key, found);
  if (found != kNoFace) return found;
  return emoji ? face_for(font, cp, false) : first;
}

}  // namespace detail

FontRegistry::FontRegistry() : r_(std::make_unique<detail::Registry>()) {}

// Defined where detail::Registry is complete, which the unique_ptr needs to delete it.
FontRegistry::~FontRegistry() = default;

Result<std::string> FontRegistry::add_face(std::span<const unsigned char> bytes,
                                           const std::optional<FaceDeclaration>& as) {
  QByteArray sfnt;
  // Decoding happens before the lock is taken, so other threads can use the registry meanwhile.
  if (is_woff(bytes)) {
    auto decoded = decode_woff(bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    sfnt = QByteArray(decoded->data(), static_cast<qsizetype>(decoded->size()));
  } else {
    // Face opens only the first font in its data, so a collection would silently lose the others.
    if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "ttcf")) {
      return fail("font collections cannot be added; add each face's own file");
    }
    sfnt = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  }
  std::lock_guard lock(r_->mutex);
  auto id = r_->add(std::move(sfnt));
  if (!id) return std::unexpected(std::move(id.error()));
  auto& face = *r_->faces[id->value];
  // The declaration replaces what the font says of itself, which lets "Lilex Medium" join the
  // family Lilex at weight 500.
  if (as) {
    face.family = as->family;
    face.weight = as->weight;
    face.style = as->style;
  }
  const std::string& family = face.family;
  if (family.empty()) return fail("the font names no family");
  std::string lowered = detail::lower(family);
  auto own = std::ranges::find_if(r_->added, [&](const auto& f) { return detail::lower(f.name) == lowered; });
  // Later faces join under a name that differs only in case; the family keeps the spelling of its
  // first face.
  if (own == r_->added.end()) own = r_->added.insert(r_->added.end(), {family, {}});
  own->faces.push_back(*id);
  r_->forget_resolved();
  return family;
}

// Takes no lock itself: add_face locks for each face, and the mutex is not recursive. The first
// failure stops the loop, leaving the faces before it in place.
Result<void> FontRegistry::add_embedded_faces() {
  for (const auto& embedded : embedded_fonts()) {
    auto added = add_face(embedded.bytes, FaceDeclaration{std::string(kEmbeddedFamily), embedded.weight, embedded.style});
    if (!added) return std::unexpected(std::move(added.error()).context("add the bundled fonts"));
  }
  return {};
}

// A second call for the same alias replaces its target. Aliases are applied before any family
// lookup, so one also hides a real family of that name.
void FontRegistry::add_alias(std::string_view alias, std::string_view family) {
  std::lock_guard lock(r_->mutex);
  r_->aliases[detail::lower(alias)] = std::string(family);
  r_->forget_resolved();
}

// Finds the proper spelling of a family, trying the alias, then added families, then fontconfig.
std::optional<std::string> FontRegistry::installed_family(std::string_view name) {
  std::lock_guard lock(r_->mutex);
  std::string family = r_->alias_target(name);
  std::string lowered = detail::lower(family);
  for (const auto& own : r_->added) {
    if (detail::lower(own.name) == lowered) return own.name;
  }
  // Generic names are not families in fontconfig's list, so they are answered with the family a
  // match picks.
  if (detail::is_generic(family)) {
    std::optional<std::string> out;
    if (FcPattern* m = detail::match(r_->config, detail::pattern_for(family, 400, FontStyle::normal))) {
      FcChar8* found = nullptr;
      if (FcPatternGetString(m, FC_FAMILY, 0, &found) == FcResultMatch) out = reinterpret_cast<const char*>(found);
      FcPatternDestroy(m);
    }
    return out;
  }
  // The list is read on first need and kept, so a font installed later is not reported.
  if (!r_->installed) {
    std::vector<std::string> names;
    FcPattern* all = FcPatternCreate();
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (FcFontSet* set = FcFontList(r_->config, all, fields)) {
      for (int i = 0; i < set->nfont; ++i) {
        FcChar8* f = nullptr;
        // A font may carry several family names, such as translated ones, and each of them can be
        // asked for.
        for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &f) == FcResultMatch; ++n) {
          names.emplace_back(reinterpret_cast<const char*>(f));
        }
      }
      FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(fields);
    FcPatternDestroy(all);
    r_->installed = std::move(names);
  }
  for (const auto& installed : *r_->installed) {
    if (detail::lower(installed) == lowered) return installed;
  }
  return std::nullopt;
}

// The first request for a font can read files with the lock held, making other callers wait.
FontId FontRegistry::font_id(const Font& font) {
  std::lock_guard lock(r_->mutex);
  return r_->resolve(font);
}

FontMetrics FontRegistry::metrics(FontId font, float size) {
  FaceId face = detail::kNoFace;
  {
    // The lock must end with this block, because face_metrics takes the same mutex and would
    // deadlock.
    std::lock_guard lock(r_->mutex);
    if (font.value < r_->chains.size() && !r_->chains[font.value]->primary.empty()) {
      face = r_->chains[font.value]->primary.front();
    }
  }
  return face == detail::kNoFace ? FontMetrics{} : face_metrics(face, size);
}

std::string FontRegistry::face_family(FaceId face) {
  std::lock_guard lock(r_->mutex);
  return face.value < r_->faces.size() ? r_->face(face).family : std::string();
}

FontMetrics FontRegistry::face_metrics(FaceId face, float size) {
  std::lock_guard lock(r_->mutex);
  if (face.value >= r_->faces.size()) return {};
  const auto& f = r_->face(face);
  // Font units to pixels: at 1000 units per em and size 20 the scale is 0.02, so an ascender of
  // 900 becomes 18.
  float scale = size / f.upem;
  return {f.ascender * scale, f.descender * scale, f.line_gap * scale};
}

QRawFont FontRegistry::raw_font(FaceId face, float pixel_size) {
  std::lock_guard lock(r_->mutex);
  // Without a QGuiApplication Qt's font system is not available, so the result is an empty
  // QRawFont.
  if (face.value >= r_->faces.size() || qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    return {};
  }
  auto& f = *r_->faces[face.value];
  for (const auto& [size, raw] : f.raw_fonts) {
    // Sizes are compared exactly, so each distinct value gets an entry of its own.
    if (size == pixel_size) return raw;
  }
  QRawFont raw;
  if (f.bitmap_colour) {
    // Qt 6.4 overruns a buffer when it draws colour bitmap glyphs (emoji)
    // from a QRawFont made from data. One made from a QFont over the same
    // bytes, added as an application font, draws them right; the head
    // tables must agree, or the QFont found some other copy.
    if (f.app_font < 0) f.app_font = QFontDatabase::addApplicationFontFromData(f.bytes);
    const QStringList families = QFontDatabase::applicationFontFamilies(f.app_font);
    if (families.isEmpty()) return {};
    QFont qfont(families.front());
    // Keeps Qt from filling in missing glyphs from other fonts.
    qfont.setStyleStrategy(QFont::NoFontMerging);
    raw = QRawFont::fromFont(qfont);
    hb_blob_t* head = hb_face_reference_table(f.face, HB_TAG('h', 'e', 'a', 'd'));
    unsigned len = 0;
    const char* ours = hb_blob_get_data(head, &len);
    const bool same = raw.fontTable("head") == QByteArray(ours, len);
    hb_blob_destroy(head);
    if (!same) return {};
    // The QFont had no size of its own choosing, so the wanted one is set here.
    raw.setPixelSize(pixel_size);
  } else {
    // Vertical hinting only: glyphs stay crisp while the advances HarfBuzz
    // gave, which are not hinted, still fit them.
    raw = QRawFont(f.bytes, pixel_size, QFont::PreferVerticalHinting);
  }
  // The early returns above skip this, so a failed colour font is tried again on the next call.
  f.raw_fonts.emplace_back(pixel_size, raw);
  return raw;
}

}  // namespace velmoran::ui::text
