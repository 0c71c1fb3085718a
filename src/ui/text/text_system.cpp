#include "ui/text/text_system.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>

#include "base/text.hpp"
#include "ui/text/bidi.hpp"
#include "ui/text/utf16.hpp"
#include "ui/text/face.hpp"

namespace velmoran::ui::text {
namespace {

constexpr float kTabSpaces = 4;

struct Item {
  std::uint32_t start, end;  // bytes
  std::uint32_t run;
  std::uint8_t level;
  UScriptCode script;
  FaceId face;
  const detail::Face* shaper;
  bool has_controls;
};

// What shaping reuses from line to line on one thread.
struct Scratch {
  Scratch() : buffer(hb_buffer_create()) {}
  ~Scratch() {
    hb_buffer_destroy(buffer);
    ubidi_close(bidi);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  hb_buffer_t* buffer;
  UBiDi* bidi = nullptr;
  std::vector<std::uint8_t> levels;  // each character's, where the line has right-to-left text
  std::vector<UChar> utf16;
  std::vector<std::uint32_t> cp_of_unit;
  std::vector<hb_feature_t> features;
  std::vector<std::uint32_t> run_end;
  std::vector<FontId> font_of;
  std::vector<const detail::Chain*> chain_of;
  std::vector<Item> items;
  std::vector<std::uint32_t> glyph_starts;  // each run's first glyph in the line's
  std::vector<GlyphOffset> offsets_out;
  bool any_offset = false;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

bool is_rtl_class(char32_t cp) {
  // Only these blocks hold right-to-left letters and the marks and
  // controls that open right-to-left text.
  const bool may = (cp >= 0x590 && cp <= 0x8FF) || (cp >= 0x200F && cp <= 0x202E) || (cp >= 0x2067 && cp <= 0x2068) ||
                   (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF) ||
                   (cp >= 0x10800 && cp <= 0x10FFF) || (cp >= 0x1E800 && cp <= 0x1EFFF);
  if (!may) return false;
  switch (u_charDirection(static_cast<UChar32>(cp))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_RIGHT_TO_LEFT_ISOLATE:
    case U_FIRST_STRONG_ISOLATE:
      return true;
    default:
      return false;
  }
}

// C0 and C1 controls: a tab shows as blank, the others as nothing.
bool is_cc(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Characters that carry no glyph of their own choosing (controls and
// default ignorables): they stay in the face of what they follow.
bool is_invisible(char32_t cp) {
  if (cp < 0x80) return is_cc(cp);
  return is_cc(cp) || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Whether cp belongs to the cluster of the character before it, so both
// are drawn by one face: marks, joiners, selectors, skin tones, tags.
bool continues_cluster(char32_t cp, char32_t prev) {
  if (prev == 0x200D) return true;
  if (cp < 0x300) return false;
  return cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF) ||
         (cp >= 0x1F3FB && cp <= 0x1F3FF) || (cp >= 0xE0020 && cp <= 0xE007F) || cp == 0x20E3 ||
         (prev >= 0x1F1E6 && prev <= 0x1F1FF && cp >= 0x1F1E6 && cp <= 0x1F1FF) ||
         (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0;
}

bool wants_emoji(char32_t cp, char32_t next) {
  return next == 0xFE0F || (cp >= 0x231A && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_EMOJI_PRESENTATION));
}

UScriptCode script_of(char32_t cp) {
  if (cp < 0x80) {
    return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z' ? USCRIPT_LATIN : USCRIPT_COMMON;
  }
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode s = uscript_getScript(static_cast<UChar32>(cp), &status);
  return U_FAILURE(status) ? USCRIPT_COMMON : s;
}

// Bidi levels of the line's characters from ICU, into s.levels; returns
// the paragraph level.
std::uint8_t resolve_levels(std::string_view text, Scratch& s) {
  if (const auto level = simple_bidi_levels(text, s.levels)) return *level;
  // No character takes more UTF-16 units than UTF-8 bytes.
  s.utf16.resize(text.size());
  s.cp_of_unit.resize(text.size());
  std::size_t units = 0;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      s.utf16[units] = static_cast<unsigned char>(text[i++]);
      s.cp_of_unit[units++] = count;
      continue;
    }
    const char32_t cp = velmoran::text::next_code_point(text, i);
    for (std::size_t k = put_utf16(cp, s.utf16.data() + units); k > 0; --k) s.cp_of_unit[units++] = count;
  }
  s.utf16.resize(units);
  s.levels.assign(count, 0);
  UErrorCode status = U_ZERO_ERROR;
  if (s.bidi == nullptr) s.bidi = ubidi_open();
  ubidi_setPara(s.bidi, s.utf16.data(), static_cast<std::int32_t>(s.utf16.size()), UBIDI_DEFAULT_LTR, nullptr,
                &status);
  const UBiDiLevel* levels = U_SUCCESS(status) ? ubidi_getLevels(s.bidi, &status) : nullptr;
  if (levels == nullptr || U_FAILURE(status)) return 0;
  for (std::size_t u = 0; u < s.utf16.size(); ++u) {
    // A surrogate pair's first unit gives its character's level.
    if (u == 0 || s.cp_of_unit[u] != s.cp_of_unit[u - 1]) s.levels[s.cp_of_unit[u]] = levels[u] & ~UBIDI_LEVEL_OVERRIDE;
  }
  return ubidi_getParaLevel(s.bidi);
}

hb_script_t hb_script(UScriptCode code) {
  // Looked up by name once a script, not once an item.
  static const std::vector<hb_script_t> scripts = [] {
    std::vector<hb_script_t> out(static_cast<std::size_t>(u_getIntPropertyMaxValue(UCHAR_SCRIPT)) + 1);
    for (std::size_t c = 0; c < out.size(); ++c) {
      const char* name = uscript_getShortName(static_cast<UScriptCode>(c));
      out[c] = name == nullptr ? HB_SCRIPT_COMMON : hb_script_from_string(name, -1);
    }
    return out;
  }();
  const auto at = static_cast<std::size_t>(code);
  return at < scripts.size() ? scripts[at] : HB_SCRIPT_COMMON;
}

// One item through HarfBuzz, its positions scaled to the run's size: its
// glyphs go on the end of the line's, their offsets on the end of the
// scratch's.
ShapedRun shape_item(const Item& item, const TextRun& style, std::string_view text, std::vector<Glyph>& glyphs,
                     Scratch& s) {
  ShapedRun out;
  out.face = item.face;
  out.size = style.size;
  out.colour = style.colour;
  out.level = item.level;
  out.start = item.start;
  out.end = item.end;
  if (item.shaper == nullptr) return out;
  hb_buffer_t* buf = s.buffer;
  hb_buffer_clear_contents(buf);
  // The whole line goes in as context, so letters join across items.
  hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), item.start,
                     static_cast<int>(item.end - item.start));
  hb_buffer_set_direction(buf, out.rtl() ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_set_script(buf, hb_script(item.script));
  hb_buffer_set_language(buf, hb_language_get_default());
  hb_buffer_set_flags(buf, static_cast<hb_buffer_flags_t>((item.start == 0 ? HB_BUFFER_FLAG_BOT : 0) |
                                                          (item.end == text.size() ? HB_BUFFER_FLAG_EOT : 0)));
  if (item.has_controls) {
    unsigned len = 0;
    hb_glyph_info_t* in = hb_buffer_get_glyph_infos(buf, &len);
    for (unsigned j = 0; j < len; ++j) {
      if (is_cc(in[j].codepoint)) in[j].codepoint = in[j].codepoint == '\t' ? ' ' : 0x200B;  // hidden by HarfBuzz
    }
  }
  s.features.clear();
  s.features.push_back({HB_TAG('c', 'a', 'l', 't'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END});
  s.features.push_back({HB_TAG('l', 'i', 'g', 'a'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END});
  for (const FontFeature& f : style.font.features.list()) {
    s.features.push_back({hb_tag_from_string(f.tag.data(), 4), f.value, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END});
  }
  hb_shape(item.shaper->font, buf, s.features.data(), static_cast<unsigned>(s.features.size()));

  unsigned len = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &len);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &len);
  const float scale = style.size / item.shaper->upem;
  const std::size_t first = glyphs.size();
  glyphs.resize(first + len);
  s.offsets_out.resize(first + len);
  // Locals, not the scratch's members, so the loop keeps them in registers.
  Glyph* out_glyphs = glyphs.data() + first;
  GlyphOffset* out_offsets = s.offsets_out.data() + first;
  const bool controls = item.has_controls;
  bool any_offset = false;
  float pen = 0;
  for (unsigned j = 0; j < len; ++j) {
    float advance = static_cast<float>(pos[j].x_advance) * scale;
    if (controls && text[info[j].cluster] == '\t') advance *= kTabSpaces;
    out_glyphs[j] = {info[j].codepoint, info[j].cluster, pen, advance};
    out_offsets[j] = {static_cast<float>(pos[j].x_offset) * scale, static_cast<float>(pos[j].y_offset) * scale};
    any_offset = any_offset || pos[j].x_offset != 0 || pos[j].y_offset != 0;
    pen += advance;
  }
  s.any_offset = s.any_offset || any_offset;
  out.width = pen;
  return out;
}

}  // namespace

ShapedLine TextSystem::shape_line(std::string_view text, std::span<const TextRun> runs) {
  ShapedLine line;
  line.text_ = std::string(text);
  Scratch& s = scratch();
  const std::size_t size = text.size();

  // Run boundaries, cut to the text and moved off the middle of characters.
  auto& run_end = s.run_end;
  run_end.resize(runs.size());
  std::size_t at = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    at = std::min(size, at + runs[r].len);
    while (at < size && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    run_end[r] = static_cast<std::uint32_t>(at);
  }
  if (!runs.empty()) run_end.back() = static_cast<std::uint32_t>(size);

  // Bidi levels only where some character may open right-to-left text:
  // the rest stay at 0 without asking ICU.
  bool bidi = false;
  for (std::size_t i = 0; i < size && !bidi;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    bidi = is_rtl_class(velmoran::text::next_code_point(text, i));
  }
  if (bidi && !runs.empty()) line.paragraph_level_ = resolve_levels(text, s);
  // A character's level, by its place among the line's characters.
  auto level_of = [&](std::size_t k) -> std::uint8_t { return bidi ? s.levels[k] : 0; };

  // Items: stretches of one run, level, face and script. Common and
  // inherited characters (spaces, punctuation, marks) join the script
  // around them. The text is read in place, a character at a time.
  auto& items = s.items;
  items.clear();
  std::size_t chars = 0;
  if (!runs.empty()) {
    auto& reg = fonts_.internals();
    std::lock_guard lock(reg.mutex);
    auto& font_of = s.font_of;
    font_of.resize(runs.size());
    s.chain_of.resize(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
      font_of[r] = reg.resolve(runs[r].font);
      s.chain_of[r] = reg.chains[font_of[r].value].get();
      FaceId first = reg.face_for(font_of[r], ' ', false);
      if (first == detail::kNoFace) continue;
      const detail::Face& face = reg.face(first);
      const float scale = runs[r].size / face.upem;
      line.ascent_ = std::max(line.ascent_, face.ascender * scale);
      line.descent_ = std::max(line.descent_, face.descender * scale);
    }
    FaceId face = detail::kNoFace;
    std::size_t base = 0;        // the byte where the cluster being read begins
    std::uint32_t run = 0;       // the run holding byte i
    std::uint32_t prev_run = 0;  // the run of the character before
    char32_t prev = 0;           // the character before
    std::size_t k = 0;           // the character's place in the line
    for (std::size_t i = 0; i < size; ++k, chars = k) {
      while (i >= run_end[run]) ++run;
      const std::uint32_t r = run;
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x20 && byte < 0x7F && !items.empty()) {
        // Printable ASCII, the bulk of most text: its face comes from the
        // chain's table, and a stretch of it in one face, run and level
        // extends the item before at once.
        const detail::Chain& chain = *s.chain_of[r];
        Item& last = items.back();
        const std::size_t stop = run_end[r];
        std::size_t j = i;
        std::size_t place = k;
        while (j < stop) {
          const auto b = static_cast<unsigned char>(text[j]);
          if (b < 0x20 || b >= 0x7F) break;
          const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
          if (last.run != r || last.level != level_of(place) || last.face != chain.ascii[b] ||
              (letter && last.script != USCRIPT_LATIN && last.script != USCRIPT_COMMON)) {
            break;
          }
          if (letter) last.script = USCRIPT_LATIN;
          ++j;
          ++place;
        }
        if (j > i) {
          face = last.face;
          base = j - 1;
          prev = static_cast<unsigned char>(text[j - 1]);
          prev_run = r;
          last.end = static_cast<std::uint32_t>(j);
          k = place - 1;
          i = j;
          continue;
        }
      }
      const std::size_t from = i;
      const char32_t cp = velmoran::text::next_code_point(text, i);
      UScriptCode script = USCRIPT_COMMON;
      if (cp >= 0x20 && cp < 0x7F) {
        face = s.chain_of[r]->ascii[cp];
        if ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') script = USCRIPT_LATIN;
        base = from;
      } else {
        const bool same_run = from > 0 && prev_run == r;
        if (same_run && continues_cluster(cp, prev)) {
          // A mark its letter's face lacks: where another face has both,
          // the letter moves there with it.
          if (face != detail::kNoFace && (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0 &&
              !is_invisible(cp) && !reg.face(face).covers(cp)) {
            const FaceId other = reg.face_for(font_of[r], cp, false);
            bool both = other != face && !items.empty();
            for (std::size_t j = base; both && j < from;) both = reg.face(other).covers(velmoran::text::next_code_point(text, j));
            if (both) {
              Item& last = items.back();
              if (last.start < base) {
                Item moved = last;
                last.end = moved.start = static_cast<std::uint32_t>(base);
                items.push_back(moved);
              }
              items.back().face = other;
              items.back().shaper = &reg.face(other);
              face = other;
            }
          }
        } else if (same_run && is_invisible(cp)) {
          // the face of what it follows
        } else if (is_invisible(cp)) {
          face = reg.face_for(font_of[r], ' ', false);
        } else {
          // Only U+FE0F, read as its three bytes, matters of what follows.
          const bool selector = i + 2 < size && static_cast<unsigned char>(text[i]) == 0xEF &&
                                static_cast<unsigned char>(text[i + 1]) == 0xB8 &&
                                static_cast<unsigned char>(text[i + 2]) == 0x8F;
          face = reg.face_for(font_of[r], cp, wants_emoji(cp, selector ? 0xFE0F : 0));
          base = from;
        }
        script = script_of(cp);
      }
      prev = cp;
      prev_run = r;
      const bool common = script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
      const auto end = static_cast<std::uint32_t>(i);
      const std::uint8_t level = level_of(k);
      if (!items.empty()) {
        Item& last = items.back();
        if (last.run == r && last.level == level && last.face == face &&
            (common || last.script == script || last.script == USCRIPT_COMMON)) {
          if (!common) last.script = script;
          last.end = end;
          last.has_controls = last.has_controls || is_cc(cp);
          continue;
        }
      }
      items.push_back({static_cast<std::uint32_t>(from), end, r, level, common ? USCRIPT_COMMON : script, face,
                       face == detail::kNoFace ? nullptr : &reg.face(face), is_cc(cp)});
    }
  }

  line.runs_.reserve(items.size());
  line.glyphs_.reserve(chars);  // a glyph a character, but for ligatures and marks
  s.offsets_out.clear();
  s.any_offset = false;
  s.glyph_starts.clear();
  for (const Item& item : items) {
    s.glyph_starts.push_back(static_cast<std::uint32_t>(line.glyphs_.size()));
    line.runs_.push_back(shape_item(item, runs[item.run], text, line.glyphs_, s));
  }
  // Offsets are kept only where some glyph has one: most text has none.
  if (s.any_offset) line.offsets_.assign(s.offsets_out.begin(), s.offsets_out.end());
  for (std::size_t r = 0; r < line.runs_.size(); ++r) {
    const std::size_t first = s.glyph_starts[r];
    const std::size_t count = (r + 1 < line.runs_.size() ? s.glyph_starts[r + 1] : line.glyphs_.size()) - first;
    line.runs_[r].glyphs = std::span<const Glyph>(line.glyphs_).subspan(first, count);
    if (s.any_offset) line.runs_[r].offsets = std::span<const GlyphOffset>(line.offsets_).subspan(first, count);
  }
  line.row_ = Row::lay_out(line, 0, size, true);
  return line;
}

}  // namespace velmoran::ui::text
