#pragma once

// An image on the clipboard: its type and encoded bytes, as the clipboard
// holds them.

#include <cstdint>
#include <string>
#include <vector>

namespace velmoran::ui {

struct ClipboardImage {
  std::string mime;  // "image/png"
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

}  // namespace velmoran::ui
