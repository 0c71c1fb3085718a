/*
 * Three tables of spellings are run through the key name functions, covering separators, letter
 * case, unknown names and the empty string. An empty expected string stands for no result.
 */
#include "driver/engine/key_names.hpp"

#include <gtest/gtest.h>

namespace quv::engine {
namespace {

TEST(KeyNames, AliasesCombinationsAndTypedCharacters) {
  struct Alias {
    const char* name;
    const char* canonical;  // "" when the name has no alias
  } aliases[] = {
      {"PgDn", "pagedown"},  {"Page-Down", "pagedown"},   {"page_dn", "pagedown"}, {"PAGE DOWN", "pagedown"},
      {"pageup", "pageup"},  {"Arrow Up", "up"},          {"UpArrow", "up"},       {"Forward Delete", "delete"},
      {"Delete", ""},        {"Escape", ""},              {"F5", ""},              {"up", ""},
      {"RIGHT ARROW", "right"}, {"R\u0130GHT ARROW", ""},
  };
  for (const auto& a : aliases) {
    // Folding "no result" into "" makes the two look alike, which holds only while neither lookup
    // table maps a name to an empty string.
    EXPECT_EQ(canonical_key_name(a.name).value_or(""), a.canonical) << a.name;
  }
  for (auto [key, combination] : {std::pair{"ctrl+c", true}, {"+", true}, {"ctrl-c", false}, {"", false}}) {
    EXPECT_EQ(is_key_combination(key), combination) << key;
  }
  // Several rows must yield nothing: "-" folds away entirely, "**" is too long, and "a", "7", "="
  // and "/" are not in the typed set.
  struct Typed {
    const char* key;
    const char* character;  // "" for none
  } typed[] = {
      {"Question Mark", "?"}, {"question-mark", "?"}, {"QUESTIONMARK", "?"}, {"  *  ", "*"}, {"_", "_"},
      {"Star", "*"},          {"at", "@"},            {"quotedbl", "\""},    {"\"", "\""},   {"parenleft", "("},
      {"-", ""},              {"**", ""},             {"a", ""},             {"7", ""},      {"=", ""},
      {"/", ""},
  };
  for (const auto& t : typed) {
    EXPECT_EQ(typed_char_for_key(t.key).value_or(""), t.character) << t.key;
  }
}

}  // namespace
}  // namespace quv::engine
