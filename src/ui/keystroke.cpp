/*
 * Turns keystroke text such as "ctrl-shift-z" into modifiers plus a key, and back into text.
 * Parsing splits off the key first, since "-" is both the separator and a key, then reads the
 * modifiers and checks the key last. Printing uses a fixed modifier order, so different spellings
 * of one keystroke print alike. A sequence is split at white space and fails as a whole at its
 * first bad keystroke.
 */
#include "ui/keystroke.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmoran::ui {

namespace {

constexpr std::array<std::string_view, 16> kNamedKeys = {
    "enter", "escape", "backspace", "delete", "tab",      "space",  "left", "right",
    "up",    "down",   "home",      "end",    "pageup", "pagedown", "insert", "menu"};

bool named_key(std::string_view key) {
  if (std::ranges::find(kNamedKeys, key) != kNamedKeys.end()) return true;
  // f1 to f24
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    // At most two digits get here, so std::stoi can neither overflow nor throw.
    const int n = std::stoi(std::string(key.substr(1)));
    // Testing key[1] refuses a leading zero, as in "f05".
    return n >= 1 && n <= 24 && key[1] != '0';
  }
  return false;
}

// One character that is not a control character nor an upper-case letter
// (those are written "shift-a").
bool character_key(std::string_view key) {
  if (key.empty()) return false;
  const auto first = static_cast<unsigned char>(key[0]);
  // The first byte tells the UTF-8 length: "é" starts with 0xc3 and takes 2. A continuation byte
  // in first place gives 0, which fails the size check.
  const std::size_t length = first < 0x80 ? 1 : first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 0;
  if (length != key.size()) return false;
  // Leaves out the blank, which is written by its name, "space".
  if (length == 1) return first > 0x20 && first < 0x7f && !(first >= 'A' && first <= 'Z');
  return std::all_of(key.begin() + 1, key.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; });
}

bool set_modifier(Modifiers& m, std::string_view word) {
  // Both words set the same flag, and text() prints it as "ctrl".
  if (word == "ctrl" || word == "secondary") m.control = true;
  else if (word == "alt") m.alt = true;
  else if (word == "shift") m.shift = true;
  else if (word == "super") m.super = true;
  else if (word == "fn") m.function = true;
  else return false;
  return true;
}

}  // namespace

Result<Keystroke> Keystroke::parse(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  if (text.empty()) return fail("a keystroke cannot be empty");
  Keystroke out;
  std::string_view rest = text;
  // The key is what follows the last "-", or "-" itself when the text ends in one.
  std::string_view key;
  // "ctrl--" means ctrl with the key "-", so both dashes are cut and "ctrl" remains.
  if (rest == "-" || rest.ends_with("--")) {
    key = "-";
    rest.remove_suffix(rest == "-" ? 1 : 2);
  } else {
    const std::size_t dash = rest.rfind('-');
    key = dash == std::string_view::npos ? rest : rest.substr(dash + 1);
    rest = dash == std::string_view::npos ? std::string_view() : rest.substr(0, dash);
  }
  if (key.empty()) return fail("keystroke " + quoted + " names no key");
  // An empty word counts as an unknown modifier: "ctrl--x" leaves "ctrl-", whose second word is
  // empty.
  for (std::size_t start = 0; !rest.empty();) {
    const std::size_t dash = rest.find('-', start);
    const std::string_view word = rest.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (!set_modifier(out.modifiers, word)) {
      return fail("unknown modifier \"" + std::string(word) + "\" in keystroke " + quoted);
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (!named_key(key) && !character_key(key)) {
    return fail("unknown key \"" + std::string(key) + "\" in keystroke " + quoted + " (keys are lower case)");
  }
  out.key = key;
  return out;
}

std::string Keystroke::text() const {
  std::string out;
  if (modifiers.control) out += "ctrl-";
  if (modifiers.alt) out += "alt-";
  if (modifiers.shift) out += "shift-";
  if (modifiers.super) out += "super-";
  if (modifiers.function) out += "fn-";
  return out + key;
}

Result<std::vector<Keystroke>> parse_keystrokes(std::string_view text) {
  std::vector<Keystroke> out;
  std::size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) break;
    // The last word has no blank after it; min turns the resulting npos into the end of the text.
    const std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
    auto keystroke = Keystroke::parse(text.substr(at, end - at));
    if (!keystroke) return std::unexpected(keystroke.error());
    out.push_back(std::move(*keystroke));
    at = end;
  }
  if (out.empty()) return fail("no keystrokes in \"" + std::string(text) + "\"");
  return out;
}

}  // namespace velmoran::ui
