#pragma once

// The faces the text system draws with: those the program adds itself (the
// embedded Lilex family), those fontconfig finds by family, and the
// fallbacks fontconfig picks for characters a font lacks. Safe to share
// between threads.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ui/text/style.hpp"

class QRawFont;

namespace velmoran::ui::text {

namespace detail {
struct Registry;
}

// A face as a stylesheet declares it: registered under this family,
// weight and style whatever its name table says.
struct FaceDeclaration {
  std::string family;
  std::uint16_t weight = 400;
  FontStyle style = FontStyle::normal;
};

class FontRegistry {
 public:
  // Reads fontconfig's configuration as the environment names it
  // (FONTCONFIG_FILE), apart from the process-wide one.
  FontRegistry();
  ~FontRegistry();
  FontRegistry(const FontRegistry&) = delete;
  FontRegistry& operator=(const FontRegistry&) = delete;

  // Adds one face from TrueType, OpenType or WOFF 1.0 bytes under the
  // family its name table gives (its weight and style from its OS/2 table),
  // or as declared; returns the family name. Faces of one family that share
  // weight and style are asked in the order added, so a family may come in
  // several subsets.
  Result<std::string> add_face(std::span<const unsigned char> bytes,
                               const std::optional<FaceDeclaration>& as = std::nullopt);
  // Adds the faces built into the program (family "Lilex").
  Result<void> add_embedded_faces();
  // Makes `alias` (compared without regard to case) stand for `family`.
  void add_alias(std::string_view alias, std::string_view family);

  // The name of the family that `name` finds, as added or installed: an
  // alias gives its family; an added or installed family is compared
  // without regard to case; "sans-serif", "serif" and "monospace" give
  // fontconfig's default family for them. None when nothing matches.
  std::optional<std::string> installed_family(std::string_view name);

  // Resolves a family at a weight and style to the faces that draw it: an
  // added family by the CSS matching rules, any other through fontconfig
  // (which answers an unknown family with its default). Features play no
  // part here; the shaper applies them.
  FontId font_id(const Font& font);
  // The metrics of a font's first face at a size in pixels.
  FontMetrics metrics(FontId font, float size);

  // What the shaper chose: a face's family and metrics, and the face Qt
  // paints its glyphs with (made from the same bytes HarfBuzz shaped with;
  // invalid without a QGuiApplication, so a registry that paints ends
  // before the application does).
  std::string face_family(FaceId face);
  FontMetrics face_metrics(FaceId face, float size);
  QRawFont raw_font(FaceId face, float pixel_size);

  // For the shaper in this library.
  detail::Registry& internals() { return *r_; }

 private:
  std::unique_ptr<detail::Registry> r_;
};

}  // namespace velmoran::ui::text
