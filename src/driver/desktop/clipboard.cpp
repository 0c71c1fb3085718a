#include "driver/desktop/clipboard.hpp"

#include <fmt/format.h>

namespace quv::desktop {

std::string file_url(std::string_view absolute_path) {
  std::string out = "file://";
  for (const unsigned char c : absolute_path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace quv::desktop
