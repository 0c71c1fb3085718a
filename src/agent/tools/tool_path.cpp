#include "agent/tools/tool_path.hpp"

#include <optional>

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

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A shell's form of a drive path (/c/x, /mnt/c/x, /cygdrive/c/x) as the
// Windows path it names; none for anything else.
std::optional<std::string> windows_drive_form(std::string_view text) {
  if (!text.starts_with('/') || text.starts_with("//") || text.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.starts_with("/mnt/")) {
    text.remove_prefix(5);
  } else if (text.starts_with("/cygdrive/")) {
    text.remove_prefix(10);
  } else {
    text.remove_prefix(1);
  }
  const std::size_t slash = text.find('/');
  const std::string_view first = text.substr(0, slash);
  if (first.size() != 1 || !ascii_letter(first[0])) return std::nullopt;
  std::string out;
  out += static_cast<char>(first[0] & ~0x20);
  out += ":\\";
  if (slash != std::string_view::npos) {
    for (char c : text.substr(slash + 1)) out += c == '/' ? '\\' : c;
  }
  return out;
}

// Where a Windows path's prefix (a drive "C:", or a UNC "\\server\share")
// ends; 0 when it has none.
std::size_t windows_prefix(std::string_view path) {
  if (path.size() >= 2 && ascii_letter(path[0]) && path[1] == ':') return 2;
  if (path.size() >= 2 && is_separator(path[0], PathStyle::windows) && is_separator(path[1], PathStyle::windows)) {
    std::size_t at = 2;
    for (int part = 0; part < 2 && at <= path.size(); ++part) {
      while (at < path.size() && !is_separator(path[at], PathStyle::windows)) ++at;
      if (part == 0 && at < path.size()) ++at;
    }
    return at;
  }
  return 0;
}

// `path` taken from `base` as the platform's join takes it.
std::string join(std::string_view base, std::string_view path, PathStyle style) {
  if (style == PathStyle::posix) {
    if (path.starts_with('/') || base.empty()) return std::string(path);
    return std::string(base) + (base.ends_with('/') ? "" : "/") + std::string(path);
  }
  const std::size_t prefix = windows_prefix(path);
  const bool rooted = prefix < path.size() && is_separator(path[prefix], PathStyle::windows);
  if (prefix > 0) return std::string(path);  // a drive or UNC path, rooted or not
  if (rooted) return std::string(base.substr(0, windows_prefix(base))) + std::string(path);
  if (base.empty()) return std::string(path);
  return std::string(base) + (is_separator(base.back(), style) ? "" : "\\") + std::string(path);
}

}  // namespace

std::string resolve_path_text(std::string_view text, std::string_view cwd, std::string_view home, PathStyle style) {
  std::string path = plain_spaces(text);
  if (path.starts_with('@')) path.erase(0, 1);
  if (style == PathStyle::windows) {
    if (auto drive = windows_drive_form(path)) path = std::move(*drive);
  }
  if (!home.empty() && path == "~") return std::string(home);
  if (!home.empty() && path.size() >= 2 && path[0] == '~' && is_separator(path[1], style)) {
    return join(home, std::string_view(path).substr(2), style);
  }
  return join(cwd, path, style);
}

std::filesystem::path resolve_tool_path(std::string_view text, const std::filesystem::path& cwd) {
  auto home = platform::home_directory();
  return resolve_path_text(text, cwd.string(), home ? home->string() : std::string(), PathStyle::posix);
}

}  // namespace velmoran::agent::tools
