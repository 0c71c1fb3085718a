/*
 * Both lookups drop spaces, hyphens and underscores from a name and lower its case, then search a
 * fixed table, so "Page-Down" and "page_down" meet at one entry. Aliases are lowered by the
 * Unicode mapping, punctuation names by ASCII rules. The functions share no state, and an empty
 * result means that the table has no entry.
 */
#include "driver/engine/key_names.hpp"

#include <map>

#include "base/text.hpp"
#include "base/unicode/unicode.hpp"

namespace quv::engine {

namespace text = velmoran::text;

namespace {

bool dropped(char c) { return c == ' ' || c == '-' || c == '_'; }

}  // namespace

std::optional<std::string> canonical_key_name(std::string_view name) {
  // The full mapping: a capital dotted I keeps its dot and names no key.
  std::string folded;
  for (char c : text::unicode_full_lower(name)) {
    if (!dropped(c)) folded += c;
  }
  // Entries must be written as folding leaves them, lower case with no separators, or no input can
  // reach them. "pagedown" maps to itself so that "Page-Down" is rewritten; "up" has no entry, so
  // it yields none.
  static const std::map<std::string_view, std::string_view> aliases{
      {"pgdn", "pagedown"},     {"pgdown", "pagedown"},    {"pagedn", "pagedown"},
      {"pagedown", "pagedown"}, {"pgup", "pageup"},        {"pageup", "pageup"},
      {"arrowup", "up"},        {"uparrow", "up"},         {"arrowdown", "down"},
      {"downarrow", "down"},    {"arrowleft", "left"},     {"leftarrow", "left"},
      {"arrowright", "right"},  {"rightarrow", "right"},   {"fwddelete", "delete"},
      {"forwarddelete", "delete"}, {"deleteforward", "delete"},
  };
  auto it = aliases.find(folded);
  if (it == aliases.end()) return std::nullopt;
  return std::string(it->second);
}

bool is_key_combination(std::string_view key) { return key.find('+') != std::string_view::npos; }

std::optional<std::string> typed_char_for_key(std::string_view key) {
  static const std::map<std::string_view, std::string_view> named{
      {"asterisk", "*"},    {"star", "*"},         {"plus", "+"},         {"at", "@"},
      {"hash", "#"},        {"numbersign", "#"},   {"pound", "#"},        {"dollar", "$"},
      {"percent", "%"},     {"caret", "^"},        {"ampersand", "&"},    {"exclamation", "!"},
      {"exclam", "!"},      {"question", "?"},     {"questionmark", "?"}, {"underscore", "_"},
      {"tilde", "~"},       {"colon", ":"},        {"pipe", "|"},         {"bar", "|"},
      {"less", "<"},        {"lessthan", "<"},     {"greater", ">"},      {"greaterthan", ">"},
      {"parenleft", "("},   {"leftparen", "("},    {"parenright", ")"},   {"rightparen", ")"},
      {"braceleft", "{"},   {"braceright", "}"},   {"quotedbl", "\""},    {"doublequote", "\""},
  };
  constexpr std::string_view kTyped = "*+@#$%^&!?_~:|<>(){}\"";
  // Folding would erase an underscore, so the trimmed text is kept beside it: "_" folds to an
  // empty string, misses the table and is found by the one-character test below.
  const std::string_view trimmed = text::trim(key);
  std::string folded;
  for (char c : text::ascii_lower(trimmed)) {
    if (!dropped(c)) folded += c;
  }
  if (auto it = named.find(folded); it != named.end()) return std::string(it->second);
  // Exactly one character may pass: "**" has two and yields none, and "-" is absent from kTyped.
  if (trimmed.size() == 1 && kTyped.find(trimmed[0]) != std::string_view::npos) return std::string(trimmed);
  return std::nullopt;
}

}  // namespace quv::engine
