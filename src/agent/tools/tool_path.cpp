/*
 * Rewrites a path as text in a fixed order: spaces, then a leading "@", then "~", then the join to
 * the working directory. The host version only supplies the home folder and passes an empty one on
 * when none is found.
 */
#include "agent/tools/tool_path.hpp"

#include "base/platform.hpp"

namespace velmoran::agent::tools {

namespace {

// The no-break, fixed-width, narrow and ideographic spaces that pasted text
// carries in place of a blank.
std::string plain_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const std::size_t left = text.size() - i;
    std::size_t wide = 0;
    // Matched as UTF-8 bytes: U+00A0 here, then U+2000 to U+200A and U+202F, then U+205F and
    // U+3000. U+200B ends in 8B, just past the range, and is kept.
    if (left >= 2 && b(0) == 0xC2 && b(1) == 0xA0) {
      wide = 2;
    } else if (left >= 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xAF)) {
      wide = 3;
    } else if (left >= 3 && ((b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) ||
                             (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80))) {
      wide = 3;
    }
    if (wide) {
      out += ' ';
      i += wide;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// `path` taken from `base`, as the system's join takes it.
std::string join(std::string_view base, std::string_view path) {
  // An absolute path replaces the base altogether.
  if (path.starts_with('/') || base.empty()) return std::string(path);
  return std::string(base) + (base.ends_with('/') ? "" : "/") + std::string(path);
}

}  // namespace

std::string resolve_path_text(std::string_view text, std::string_view cwd, std::string_view home) {
  std::string path = plain_spaces(text);
  // One "@" goes before "~" is looked at, so "@~/a" also leads to the home folder.
  if (path.starts_with('@')) path.erase(0, 1);
  if (!home.empty() && path == "~") return std::string(home);
  if (!home.empty() && path.starts_with("~/")) return join(home, std::string_view(path).substr(2));
  // "~x/y" gets here too and is an ordinary relative name.
  return join(cwd, path);
}

std::filesystem::path resolve_tool_path(std::string_view text, const std::filesystem::path& cwd) {
  auto home = platform::home_directory();
  return resolve_path_text(text, cwd.string(), home ? home->string() : std::string());
}

}  // namespace velmoran::agent::tools
