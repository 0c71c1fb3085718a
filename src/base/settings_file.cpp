/*
 * Names the two settings files, guards their edits with one mutex and words TOML parse failures.
 * `toml_file_error` puts the path before the text of `describe_toml_error`, which shortens the
 * parser's message and turns its byte offset into a line and column.
 */
#include "base/settings_file.hpp"

namespace velmoran::settings {

std::filesystem::path proxy_file_path(const Directories& dirs) { return dirs.data / "proxy.json"; }
std::filesystem::path agent_file_path(const Directories& dirs) { return dirs.config / "agent.toml"; }

std::unique_lock<std::mutex> config_write_lock() {
  // A std::mutex is not poisoned by a holder that failed: it is taken as usual.
  static std::mutex lock;
  return std::unique_lock<std::mutex>(lock);
}

namespace {

bool continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Drops the offending value when a quote or backtick precedes the first `, expected `: `invalid
// type: string "x", expected u16` gives `expected u16`. Other messages keep their words, with line
// breaks turned into `, `.
std::string description(std::string_view message) {
  constexpr std::string_view expected = ", expected ";
  if (auto at = message.find(expected); at != std::string_view::npos) {
    if (message.substr(0, at).find_first_of("\"`") != std::string_view::npos) {
      return "expected " + std::string(message.substr(at + expected.size()));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    if (message[i] == '\n' || message[i] == '\r') {
      out += ", ";
    } else {
      out += message[i];
    }
  }
  return out;
}

}  // namespace

std::string describe_toml_error(const TomlError& error, std::string_view text) {
  std::string desc = description(error.message);
  // An offset equal to the size is kept: it points just past the last character, as when input
  // ends too early.
  if (!error.begin || *error.begin > text.size()) return desc;
  std::size_t start = *error.begin;
  if (start < text.size() && continuation_byte(static_cast<unsigned char>(text[start]))) return desc;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < start; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < start; ++i) {
    // Counts UTF-8 characters, not bytes: on a line `é=` the `=` at offset 2 gets column 2, not 3.
    if (!continuation_byte(static_cast<unsigned char>(text[i]))) ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + desc;
}

Error toml_file_error(const std::filesystem::path& path, const TomlError& error,
                      std::string_view text) {
  return Error(path.string() + ": " + describe_toml_error(error, text));
}

}  // namespace velmoran::settings
