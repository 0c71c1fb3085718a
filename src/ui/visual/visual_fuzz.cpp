// Any bytes as a visual: parsed, rewritten, laid out and painted on the
// render's own thread, never crashing, whatever is refused.
#include <QGuiApplication>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/visual/render.hpp"

using namespace velmoran::ui;

// Font and text libraries fill caches of their own as faces and glyphs are
// first met (pango's per thread among them); what they keep is not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:librsvg-2.so\n"
         "leak:libcairo.so\nleak:libharfbuzz.so\nleak:libfreetype.so\nleak:libQt6Gui.so\nleak:libQt6Core.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static int argc = 1;
  static char name[] = "fuzz_visual";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  new QGuiApplication(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const visual::VisualParams params{
      "DejaVu Sans", "Lilex", 1,
      {Rgba::hex(0xcbcdd2), Rgba::hex(0x9a9fab), Rgba::hex(0x2a2d33), Rgba::hex(0x1a1c20), Rgba::hex(0x6ea8fe),
       Rgba::hex(0x4dabf7), Rgba::hex(0x51cf66), Rgba::hex(0xfcc419), Rgba::hex(0xff6b6b), Rgba::hex(0x0e0f12)}};
  const visual::Visual v = visual::render_visual(std::string_view(reinterpret_cast<const char*>(data), size), params,
                                                 std::chrono::seconds(10));
  if (v.image && (v.image->frame(0).width() != 720 || v.image->frame(0).height() > visual::kMaxHeight)) std::abort();
  return 0;
}
