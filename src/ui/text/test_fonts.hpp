#pragma once

// For the text tests: fontconfig pinned to a few Debian font packages
// (DejaVu, Noto Color Emoji, WenQuanYi Micro Hei) through FONTCONFIG_FILE,
// so results do not depend on what else a machine has installed, and one
// text system with the embedded faces added.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ui/text/text_system.hpp"
#include "base/test_paths.hpp"

namespace velmoran::ui::text::test {

inline void pin_fontconfig() {
  static const bool pinned = [] {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::velmoran::test_support::binary_dir()) / "ui_text_fonts";
    fs::create_directories(dir);
    const fs::path conf = dir / "fonts.conf";
    // Test processes run side by side: each writes its own copy and renames
    // it into place.
    const fs::path tmp = dir / ("fonts.conf." + std::to_string(::getpid()));
    {
      std::ofstream out(tmp);
      out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
             "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
             "  <dir>/usr/share/fonts/truetype/noto</dir>\n"
             "  <dir>/usr/share/fonts/truetype/wqy</dir>\n"
             "  <cachedir>"
          << (dir / "cache").string()
          << "</cachedir>\n"
             "  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
             "  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n"
             "</fontconfig>\n";
    }
    fs::rename(tmp, conf);
    ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    return true;
  }();
  (void)pinned;
}

// One text system per test process, with the embedded faces.
inline TextSystem& text_system() {
  static TextSystem* system = [] {
    pin_fontconfig();
    auto* s = new TextSystem;
    if (auto added = s->fonts().add_embedded_faces(); !added) std::abort();
    return s;
  }();
  return *system;
}

}  // namespace velmoran::ui::text::test
