/*
 * Checks colour parsing, theme documents, lookup by name, the reference copy, the active slot and
 * mixing. Most expectations are written as 0xRRGGBBAA words or as complete error messages, so a
 * change of wording or of a reported position fails here too. The helpers build theme texts from
 * the default theme's values, and tests that need files work in a temporary folder of their own.
 */
#include "desktop/widgets/theme.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "desktop/widgets/theme_test_support.hpp"

namespace velmoran::desktop::widgets {
namespace {

namespace stdfs = std::filesystem;

// One line per key in table order. The Python script below prints the same format, so both must
// change together.
std::string words(const Theme& theme) {
  std::string out;
  for (const auto& key : kThemeKeys) out += fmt::format("{} {:08x}\n", key.name, rgba_word(theme.*key.field));
  return out;
}

// A file that cannot be opened gives an empty string, so the comparison in the test is what fails.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every key but those left out, with its velmoran-dark value, plus what is added.
std::string theme_text(std::initializer_list<std::string_view> without, std::string_view added = "") {
  std::string out;
  auto dark = parse_theme(builtin_themes().front().text);
  for (const auto& key : kThemeKeys) {
    if (std::ranges::find(without, key.name) != without.end()) continue;
    // Always eight digits, so the alpha of translucent colours survives the round trip. Each key
    // takes one line, which the line numbers expected in the document test depend on.
    out += fmt::format("{} = \"#{:08x}\"\n", key.name, rgba_word((*dark).*key.field));
  }
  return out + std::string(added);
}

TEST(Theme, ColoursAreSixOrEightHexDigitsWithAnOptionalHash) {
  // Six digits come back with ff as their alpha; eight keep their own, even 00.
  const std::pair<std::string_view, std::uint32_t> read[] = {
      {"#0d0d0d", 0x0d0d0dff}, {"0d0d0d", 0x0d0d0dff}, {"ABCDEF", 0xabcdefff},
      {"#2a2a2a4d", 0x2a2a2a4d}, {"#2c3242", 0x2c3242ff}, {"#FFFFFF00", 0xffffff00},
  };
  for (auto [text, word] : read) {
    auto colour = parse_color(text);
    ASSERT_TRUE(colour) << text << ": " << colour.error().full();
    EXPECT_EQ(rgba_word(*colour), word) << text;
  }
  // The message shows which check refused the text: "#12345g" has the right length but a bad
  // digit, "#12345" good digits but the wrong length. Only one "#" is taken off, so the second in
  // "##123456" counts as a bad digit.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"#abc", "`#abc`: expected #rrggbb or #rrggbbaa"},
      {"", "``: not a hex colour"},
      {"#", "`#`: not a hex colour"},
      {"#12345g", "`#12345g`: not a hex colour"},
      {"##123456", "`##123456`: not a hex colour"},
      {"#12345", "`#12345`: expected #rrggbb or #rrggbbaa"},
      // Nine digits: the length is wrong while the value fits 32 bits, the
      // number once it does not.
      {"000000000", "`000000000`: expected #rrggbb or #rrggbbaa"},
      {"123456789", "`123456789`: not a hex colour"},
  };
  for (auto [text, message] : refused) {
    auto colour = parse_color(text);
    ASSERT_FALSE(colour) << text;
    EXPECT_EQ(colour.error().full(), message);
  }
}

TEST(Theme, ADocumentHoldsExactlyTheTwentyFiveKeys) {
  std::string expected_keys;
  for (const auto& key : kThemeKeys) expected_keys += (expected_keys.empty() ? "`" : ", `") + std::string(key.name) + "`";
  const std::pair<std::string, std::string> cases[] = {
      {theme_text({"canvas", "warn"}), "missing field `canvas`"},
      {theme_text({}, "glare = \"#000000\"\n"), "unknown field `glare`, expected one of " + expected_keys + " at line 26 column 1"},
      {theme_text({"line"}, "line = 5\n"), "invalid type: integer `5`, expected a string at line 25 column 8"},
      {theme_text({"fg"}, "fg = \"#abc\"\n"), "`#abc`: expected #rrggbb or #rrggbbaa at line 25 column 6"},
      {"canvas = \n", "Error while parsing key-value pair: expected value, saw '\\n' at line 1 column 10"},
  };
  for (const auto& [text, message] : cases) {
    auto theme = parse_theme(text);
    ASSERT_FALSE(theme) << text;
    EXPECT_EQ(theme.error().full(), message);
  }
  auto whole = parse_theme(theme_text({}));
  ASSERT_TRUE(whole) << whole.error().full();
  EXPECT_EQ(rgba_word(whole->pattern), 0x2c32424du) << "keeps its alpha";
}

// The built-in texts and the reference copy, read by Python's own TOML
// reader, hold the colours ours reads from them.
TEST(Theme, PythonsTomlReaderReadsTheBuiltInTextsAsWeDo) {
  test_support::TempDir dir;
  ASSERT_TRUE(write_default_example(dir.path()));
  std::string ours;
  std::vector<std::string> files;
  for (const auto& builtin : builtin_themes()) {
    const auto path = dir.path() / (std::string(builtin.name) + ".toml");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // Python opens it.
    std::ofstream(path) << builtin.text;
    files.push_back(path.string());
    auto theme = parse_theme(builtin.text);
    ASSERT_TRUE(theme) << builtin.name << ": " << theme.error().full();
    ours += std::string(builtin.name) + "\n" + words(*theme);
  }
  // Goes last in the list because its colours are appended last to `ours`; the two outputs are
  // compared as one string.
  files.push_back((dir.path() / "theme" / "default.example.toml").string());
  // The reference copy is an ordinary file in the theme folder, so it loads by its name without
  // ".toml".
  auto reference = load_theme("default.example", dir.path());
  ASSERT_TRUE(reference) << reference.error().full();
  ours += "default.example\n" + words(*reference);

  // The script prints keys in the order of the document while words() uses table order, so the
  // comparison also requires the texts to list their keys in table order. Six digits are shifted
  // left by 8 and given ff, as parse_color does for opaque colours.
  const std::string script = R"(
import sys, tomllib, pathlib
for path in sys.argv[1:]:
    doc = tomllib.loads(pathlib.Path(path).read_text())
    print(pathlib.Path(path).name.removesuffix(".toml"))
    for key, value in doc.items():
        body = value[1:] if value.startswith("#") else value
        word = int(body, 16) << 8 | 0xff if len(body) == 6 else int(body, 16)
        print(f"{key} {word:08x}")
)";
  // With -c, Python's sys.argv[0] is "-c" itself, so the paths start at index 1, where the script
  // begins.
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), files.begin(), files.end());
  auto theirs = proc::run_capture(argv, std::chrono::seconds(30));
  ASSERT_TRUE(theirs) << theirs.error().full();
  ASSERT_EQ(theirs->exit_code, 0) << theirs->output;
  EXPECT_EQ(theirs->output, ours);
  EXPECT_EQ(builtin_themes().size(), 10u);
}

// The nine plain themes are their 25 key lines, grouped by blank lines.
TEST(Theme, ThePlainBuiltInTextsAreTheirKeyLinesInGroups) {
  // Skips the first theme, the default, which is not held to this layout.
  for (const auto& builtin : builtin_themes().subspan(1)) {
    auto theme = parse_theme(builtin.text);
    ASSERT_TRUE(theme) << builtin.name;
    std::string expected;
    for (const auto& key : kThemeKeys) {
      const std::uint32_t w = rgba_word((*theme).*key.field);
      // An opaque colour must be written with six digits, 0x3a5aa8ff as "#3a5aa8"; any other alpha
      // needs all eight.
      expected += (w & 0xff) == 0xff ? fmt::format("{} = \"#{:06x}\"\n", key.name, w >> 8)
                                     : fmt::format("{} = \"#{:08x}\"\n", key.name, w);
      // Four breaks make groups of 8, 3, 7, 3 and 4 keys, with no blank line after the last.
      if (key.name == "pattern" || key.name == "fg_2" || key.name == "glow" || key.name == "danger_ink") expected += "\n";
    }
    EXPECT_EQ(builtin.text, expected) << builtin.name;
  }
}

TEST(Theme, ANameIsAFileInTheThemeFolderElseABuiltInTheme) {
  test_support::TempDir dir;
  const auto folder = dir.path() / "theme";
  // A directory under a theme's file name gives a path that exists but cannot be read as a file.
  // The call also creates the theme folder that the streams below write into.
  stdfs::create_directories(folder / "broken-dir.toml");
  // The key is left out before it is added with a new value, since TOML forbids defining a key
  // twice.
  std::ofstream(folder / "carbon.toml") << theme_text({"canvas"}, "canvas = \"#123456\"\n");
  std::ofstream(folder / "broken.toml") << theme_text({"warn"});
  // The byte e9 opens a three-byte sequence in UTF-8, and the quote after it cannot continue one.
  std::ofstream(folder / "latin1.toml") << "canvas = \"caf\xe9\"\n";
  auto carbon = load_theme("carbon", dir.path());
  ASSERT_TRUE(carbon) << carbon.error().full();
  EXPECT_EQ(rgba_word(carbon->canvas), 0x123456ffu) << "the file wins over the built-in theme";

  // The folder has no file of either name, so both lookups end at the same built-in text.
  auto dark = load_theme("velmoran-dark", dir.path());
  auto transparent = load_theme("velmoran-dark-transparent", dir.path());
  ASSERT_TRUE(dark && transparent);
  EXPECT_EQ(*transparent, *dark);
  EXPECT_EQ(rgba_word(dark->canvas), 0x060709ffu);
  auto light = load_theme("velmoran-light", dir.path());
  ASSERT_TRUE(light);
  EXPECT_EQ(rgba_word(light->accent_ink), 0x3a5aa8ffu);

  // The prefix tells the stages apart: "read" for a file that gave no usable text, "theme" for
  // text that is no valid theme.
  const std::pair<std::string_view, std::string> refused[] = {
      {"Velmoran-Dark", "no theme named `Velmoran-Dark` (built-in or in " + folder.string() + ")"},
      {"broken", "theme " + (folder / "broken.toml").string() + ": missing field `warn`"},
      {"broken-dir", "read " + (folder / "broken-dir.toml").string() + ": Is a directory"},
      {"latin1", "read " + (folder / "latin1.toml").string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& [name, message] : refused) {
    auto theme = load_theme(name, dir.path());
    ASSERT_FALSE(theme) << name;
    EXPECT_EQ(theme.error().full(), message);
  }
}

TEST(Theme, TheReferenceCopyIsRewrittenWholeAndLoadsAsTheDefault) {
  test_support::TempDir dir;
  const auto path = dir.path() / "theme" / "default.example.toml";
  stdfs::create_directories(path.parent_path());
  // An older copy with other content stands there first, so the equality below proves that nothing
  // of it remains.
  std::ofstream(path) << "canvas = \"#ffffff\"\n";
  ASSERT_TRUE(write_default_example(dir.path()));
  const std::string text = slurp(path);
  EXPECT_EQ(text, "# Reference copy of the built-in default theme, rewritten on every start: edit a copy.\n" +
                      std::string(builtin_themes().front().text));
  EXPECT_TRUE(text.ends_with("warn = \"#e9c15a\"\n"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1)
      << "no temporary is left beside it";
  // The line put before the default text is a TOML comment, so it does not alter the colours.
  auto loaded = load_theme("default.example", dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *load_theme("velmoran-dark", dir.path()));

  // A plain file stands where the settings folder should be, so creating the theme folder beneath
  // it fails.
  std::ofstream(dir.path() / "file") << "";
  auto blocked = write_default_example(dir.path() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().full().starts_with("write " + (dir.path() / "file/theme/default.example.toml").string() +
                                                 ": create " + (dir.path() / "file").string()))
      << blocked.error().full();
}

TEST(Theme, TheActiveThemeIsTheDefaultUntilOneIsSet) {
  auto dark = parse_theme(builtin_themes().front().text);
  // Holds only if earlier tests in the process have put the slot back, which is what ThemeForTest
  // is for.
  EXPECT_EQ(current_theme(), *dark);
  // No such folder exists, so the name resolves to the built-in theme.
  auto light = load_theme("velmoran-light", "/nonexistent");
  {
    test::ThemeForTest set(*light);
    EXPECT_EQ(current_theme(), *light);
  }
  EXPECT_EQ(current_theme(), *dark);
}

TEST(Theme, MixingMovesEveryChannelAlongTheLine) {
  // Red and alpha rise, green falls and blue stays at 80. Halfway, the moving channels come to
  // 127.5 from either side and round to 80 hex.
  const ui::Rgba a = ui::Rgba::hexa(0x00ff8000), b = ui::Rgba::hexa(0xff0080ff);
  EXPECT_EQ(mix_colours(a, b, 0), a);
  EXPECT_EQ(mix_colours(a, b, 1), b);
  EXPECT_EQ(rgba_word(mix_colours(a, b, 0.5f)), 0x80808080u);
}

}  // namespace
}  // namespace velmoran::desktop::widgets
