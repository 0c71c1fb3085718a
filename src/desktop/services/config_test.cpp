#include "desktop/services/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_support.hpp"

namespace velmoran::desktop::services {
namespace {

TEST(Config, TheThemeAndFontsAreReadAndWhatElseTheFileHoldsIsLeft) {
  auto read = parse_config("theme = \"ocean\"\nmodel = \"x\"\n[fonts]\nsize = 15\nui = \"DejaVu Sans\"\nweight = 3\n");
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->theme, "ocean");
  EXPECT_EQ(read->fonts.size, 15.0);
  EXPECT_EQ(read->fonts.ui, "DejaVu Sans");
  EXPECT_EQ(read->fonts.code, default_config().fonts.code);
  EXPECT_EQ(parse_config("[fonts]\nsize = 12.5\n")->fonts.size, 12.5);

  const std::pair<std::string_view, std::string_view> errors[] = {
      {"theme = 5\n", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"[fonts]\nsize = \"big\"\n", "invalid type: string \"big\", expected f32 at line 2 column 8"},
      {"fonts = 1\n", "invalid type: integer `1`, expected struct FontConfig at line 1 column 9"},
      {"[fonts]\nsize = 1e300\n", "floating-point number overflowed at line 2 column 8"},
  };
  for (const auto& [text, message] : errors) {
    auto failed = parse_config(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().full(), message) << text;
  }
}

TEST(Config, NoFileIsTheDefaultsAndABrokenOneSaysWhichFile) {
  test_support::TempDir dir;
  auto none = load_config(dir.path());
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_EQ(none->theme, default_config().theme);
  std::ofstream(dir.path() / "config.toml") << "theme = \n";
  auto broken = load_config(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().full().starts_with("parse " + (dir.path() / "config.toml").string() + ": "))
      << broken.error().full();
}

}  // namespace
}  // namespace velmoran::desktop::services
