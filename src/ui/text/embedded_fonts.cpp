/*
 * Builds font files into the program's read-only data and lists them as byte spans with a weight
 * and a style. Two list macros walk six faces times seven subsets, 42 files, and are expanded
 * twice: once to embed each file and declare its symbols, once to fill the array that
 * embedded_fonts() returns. A row added to the lists therefore reaches both. The bytes stay packed
 * as WOFF here; FontRegistry::add_face decodes them.
 */
#include "ui/text/embedded_fonts.hpp"

// The files come from the npm package @fontsource/lilex (fetched by
// scripts/deps); the build points VELMORAN_LILEX_DIR at them.
#ifndef VELMORAN_LILEX_DIR
#error "VELMORAN_LILEX_DIR must name the folder of the Lilex WOFF files"
#endif

// The assembler copies the file in between two labels, so the distance from sym to sym_end is its
// length. Popping the section returns to whichever one was active before, and hidden visibility
// keeps the symbols out of a shared library's exports.
#define VELMORAN_EMBED(sym, file)                                                        \
  __asm__(".pushsection .rodata\n.balign 4\n.globl " #sym "\n.hidden " #sym "\n" #sym  \
          ":\n.incbin \"" VELMORAN_LILEX_DIR "/" file "\"\n.globl " #sym "_end\n.hidden " \
          #sym "_end\n" #sym "_end:\n.popsection\n");                                    \
  extern "C" __attribute__((visibility("hidden"))) const unsigned char sym[];            \
  extern "C" __attribute__((visibility("hidden"))) const unsigned char sym##_end[];

// Latin first in each face: the face chain asks the subsets in this order.
#define VELMORAN_SUBSETS(X, face)                  \
  X(face, latin, "latin")                          \
  X(face, latin_ext, "latin-ext")                  \
  X(face, cyrillic, "cyrillic")                    \
  X(face, cyrillic_ext, "cyrillic-ext")            \
  X(face, greek, "greek")                          \
  X(face, vietnamese, "vietnamese")                \
  X(face, symbols2, "symbols2")
#define VELMORAN_FACES(X)         \
  VELMORAN_SUBSETS(X, 400_normal) \
  VELMORAN_SUBSETS(X, 400_italic) \
  VELMORAN_SUBSETS(X, 500_normal) \
  VELMORAN_SUBSETS(X, 500_italic) \
  VELMORAN_SUBSETS(X, 600_normal) \
  VELMORAN_SUBSETS(X, 600_italic)

// Adjacent string literals join, so "latin" with 400_normal gives "lilex-latin-400-normal.woff".
#define VELMORAN_FILE_NAME(face, subset) "lilex-" subset "-" VELMORAN_FACE_NAME_##face ".woff"
#define VELMORAN_FACE_NAME_400_normal "400-normal"
#define VELMORAN_FACE_NAME_400_italic "400-italic"
#define VELMORAN_FACE_NAME_500_normal "500-normal"
#define VELMORAN_FACE_NAME_500_italic "500-italic"
#define VELMORAN_FACE_NAME_600_normal "600-normal"
#define VELMORAN_FACE_NAME_600_italic "600-italic"
// Each of these expands to two initialisers, so their order must match the weight and style
// members of EmbeddedFace.
#define VELMORAN_FACE_STYLE_400_normal 400, FontStyle::normal
#define VELMORAN_FACE_STYLE_400_italic 400, FontStyle::italic
#define VELMORAN_FACE_STYLE_500_normal 500, FontStyle::normal
#define VELMORAN_FACE_STYLE_500_italic 500, FontStyle::italic
#define VELMORAN_FACE_STYLE_600_normal 600, FontStyle::normal
#define VELMORAN_FACE_STYLE_600_italic 600, FontStyle::italic

#define VELMORAN_DECLARE(face, id, subset) \
  VELMORAN_EMBED(velmoran_lilex_##id##_##face, VELMORAN_FILE_NAME(face, subset))
#define VELMORAN_ENTRY(face, id, subset)                                                          \
  EmbeddedFace{std::span<const unsigned char>(velmoran_lilex_##id##_##face, velmoran_lilex_##id##_##face##_end), \
               VELMORAN_FACE_STYLE_##face},

VELMORAN_FACES(VELMORAN_DECLARE)

namespace velmoran::ui::text {

std::span<const EmbeddedFace> embedded_fonts() {
  // Static, as the returned span points into this array; callers may keep it.
  static const EmbeddedFace fonts[] = {VELMORAN_FACES(VELMORAN_ENTRY)};
  return fonts;
}

}  // namespace velmoran::ui::text
