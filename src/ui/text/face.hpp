#pragma once

// Inside the font registry: loaded faces, resolved fonts with their
// fallbacks, and the lock over both. For this library's own files (and its
// bench) only: it pulls in HarfBuzz, fontconfig and QtGui.

#include <fontconfig/fontconfig.h>
#include <hb.h>

#include <QByteArray>
#include <QRawFont>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "ui/text/style.hpp"

namespace velmoran::ui::text::detail {

inline constexpr FaceId kNoFace{UINT32_MAX};

// One face: its sfnt bytes, read by HarfBuzz for shaping and by Qt for
// painting, and what the registry matches it by.
struct Face {
  explicit Face(QByteArray sfnt);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  bool covers(char32_t cp) const {
    hb_codepoint_t glyph = 0;
    return hb_font_get_nominal_glyph(font, cp, &glyph) != 0;
  }

  QByteArray bytes;
  hb_blob_t* blob = nullptr;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;  // scaled to font units
  float upem = 1000;
  std::string family;
  std::uint16_t weight = 400;
  FontStyle style = FontStyle::normal;
  bool colour = false;  // bitmap, layered or SVG colour glyphs (emoji)
  bool bitmap_colour = false;
  float ascender = 0, descender = 0, line_gap = 0;  // font units, descender positive
  std::vector<std::pair<float, QRawFont>> raw_fonts;  // by pixel size
  int app_font = -1;  // Qt's id, where Qt draws the face as an application font
};

// A resolved font: the faces of a family at one weight and style, and the
// fallback faces found so far for characters they lack.
struct Chain {
  std::string fc_family;  // asked of fontconfig for fallbacks; empty for added families
  std::uint16_t weight = 400;
  FontStyle style = FontStyle::normal;
  std::vector<FaceId> primary;
  std::vector<FaceId> fallbacks;
  // The face of each printable ASCII character, the bulk of most text.
  std::array<FaceId, 128> ascii{};
  // By code point (bit 32 set for emoji presentation), what the first
  // primary face lacks: the face found, or kNoFace where none has it.
  std::unordered_map<std::uint64_t, FaceId> found;
};

struct Registry {
  Registry();
  ~Registry();

  // All below with `mutex` held.
  FontId resolve(const Font& font);
  // After faces or aliases change: fonts asked for from now on resolve
  // afresh; ids handed out before keep what they had.
  void forget_resolved();
  // The face that draws cp in a font: a primary face that has it, else a
  // fallback (a colour one first where emoji presentation is wanted), else
  // the first primary face (its .notdef), else kNoFace when no face exists.
  FaceId face_for(FontId font, char32_t cp, bool emoji);
  const Face& face(FaceId id) const { return *faces[id.value]; }
  Result<FaceId> add(QByteArray sfnt);
  std::string alias_target(std::string_view name) const;

  std::mutex mutex;
  FcConfig* config = nullptr;
  std::vector<std::unique_ptr<Face>> faces;
  std::vector<std::unique_ptr<Chain>> chains;  // by FontId
  std::unordered_map<std::string, FontId> chain_ids;
  // The fonts resolved last, as asked for: most lines ask for the same
  // few, and the key above costs an alias lookup and a string to build.
  struct Recent {
    std::string family;
    std::uint16_t weight;
    FontStyle style;
    FontId id;
  };
  std::vector<Recent> recent;
  struct Family {
    std::string name;
    std::vector<FaceId> faces;
  };
  std::vector<Family> added;
  std::unordered_map<std::string, std::string> aliases;  // lower-cased alias to family
  std::unordered_map<std::string, FaceId> files;         // "path\0index" to the face read from it
  std::optional<std::vector<std::string>> installed;     // fontconfig's families, read once

 private:
  std::optional<FaceId> load_file(const char* path, int index);
  FontId resolve_afresh(const Font& font);
  std::optional<FaceId> fontconfig_face(const Chain& chain, char32_t cp, bool emoji);
};

}  // namespace velmoran::ui::text::detail
