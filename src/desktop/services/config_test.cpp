/*
 * Exercises the settings record through its text form, its file and its change stamp, with each
 * test working in its own temporary folder or purely in memory. Parsing is checked against tables
 * of texts, and writing by reading the result back, once through this code and once through
 * Python's TOML reader. The file tests cover a first start, a broken file, a linked file and a
 * write that must fail. The stamp test is one long sequence in which every check starts from the
 * stamp the previous one stored.
 */
#include "desktop/services/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"

namespace velmoran::desktop::services {
namespace {

// The whole file as text; a file that can't be opened reads as empty, so a missing file shows up
// as a failed comparison and not as an error.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each text against the record it reads as (from the defaults, changed by
// `expect`) or the error it fails with.
TEST(Config, TextsReadLenientlyBySectionAndFailWithTheReadersWords) {
  struct Case {
    std::string_view text;
    // Null marks a text that must fail. The lambdas capture nothing, which is what lets them
    // convert to a plain function pointer.
    void (*expect)(Config&);
    // Compared only when `expect` is null; the passing cases leave it empty.
    std::string_view error;
  };
  // Positions count from 1 and point at the value, not the key: in `pattern = "Halftone"` ten
  // characters come before the opening quote, hence column 11. A missing field has no place in the
  // text, so its error carries no position. Unknown keys such as `weight` are skipped, and the
  // integer 15 is accepted for the float `size`.
  const Case cases[] = {
      {"", [](Config&) {}, ""},
      {"theme = \"carbon\"\n", [](Config& c) { c.theme = "carbon"; }, ""},
      {"[tools]\ncomputer = false\n", [](Config& c) { c.tools.computer = false; }, ""},
      {"[fonts]\nsize = 15\nweight = 3\n", [](Config& c) { c.fonts.size = 15; }, ""},
      {"fonts = { size = 15.0, code = \"Fira\" }\n", [](Config& c) { c.fonts.size = 15; c.fonts.code = "Fira"; }, ""},
      {"model = 1\n[background]\npattern = \"off\"\nreach = \"edge\"\n",
       [](Config& c) { c.background = {Pattern::Off, Reach::Edge}; }, ""},
      {"[title]\nmodel = \"m\"\nreasoning = \"high\"\nprompt = \"p\"\nextra = 1\n",
       [](Config& c) { c.title = {"m", "high", "p"}; }, ""},
      {"[compaction]\nserver = false\n", [](Config& c) { c.compaction.server = false; }, ""},
      {"[title]\nmodel = \"m\"\nreasoning = \"low\"\n", nullptr, "missing field `prompt`"},
      {"[background]\npattern = \"Halftone\"\n", nullptr,
       "unknown variant `Halftone`, expected one of `off`, `hatching`, `contours`, `spring`, `halftone` at line 2 "
       "column 11"},
      {"[background]\nreach = \"middle\"\n", nullptr, "unknown variant `middle`, expected `edge` or `full` at line 2 column 9"},
      {"[background]\nreach = 2\n", nullptr, "wanted string or table at line 2 column 9"},
      {"theme = 5\n", nullptr, "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"[fonts]\nsize = \"big\"\n", nullptr, "invalid type: string \"big\", expected f32 at line 2 column 8"},
      {"[fonts]\nsize = 1e300\n", nullptr, "floating-point number overflowed at line 2 column 8"},
      {"[tools]\nask_user = \"yes\"\n", nullptr, "invalid type: string \"yes\", expected a boolean at line 2 column 12"},
      {"compaction = [1]\n", nullptr, "invalid type: sequence, expected struct CompactionConfig at line 1 column 14"},
      {"title = 1\n", nullptr, "invalid type: integer `1`, expected struct TitleGen at line 1 column 9"},
      {"[tools]\ncomputer = true\ncomputer = false\n", nullptr,
       "Error while parsing key-value pair: cannot redefine existing boolean 'computer' at line 3 column 12"},
  };
  for (const auto& c : cases) {
    auto read = parse_config(c.text);
    if (c.expect) {
      // ASSERT and not EXPECT, since the record is dereferenced below and must not be touched
      // after a failed parse.
      ASSERT_TRUE(read) << c.text << ": " << read.error().full();
      // Starting from the defaults and changing one part also proves that the keys the text leaves
      // out kept their defaults.
      Config expected = default_config();
      c.expect(expected);
      EXPECT_EQ(*read, expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().full(), c.error) << c.text;
    }
  }
  // The first failing key in the text's order is the one reported.
  EXPECT_EQ(parse_config("[tools]\nvelmoran = 1\nask_user = 2\n").error().full(),
            "invalid type: integer `1`, expected a boolean at line 2 column 12");
}

TEST(Config, EnabledToolsFollowTheSwitchesInOrder) {
  Config c = default_config();
  EXPECT_EQ(enabled_tools(c), (std::vector<std::string>{"async_bash", "bash_background", "ask_user", "velmoran",
                                                       "computer", "codemode", "server_compaction"}));
  // This switch stays off for the rest of the test, so "computer" is missing from every later
  // list.
  EXPECT_TRUE(flip_tool(c.tools, "computer"));
  EXPECT_EQ(enabled_tools(c), (std::vector<std::string>{"async_bash", "bash_background", "ask_user", "velmoran",
                                                       "codemode", "server_compaction"}));
  // bash_background counts only while async_bash is on.
  EXPECT_TRUE(flip_tool(c.tools, "async_bash"));
  // Keys match by exact case, and an unknown one leaves the switches as they were.
  EXPECT_FALSE(flip_tool(c.tools, "Computer"));
  c.compaction.server = false;
  EXPECT_EQ(enabled_tools(c), (std::vector<std::string>{"ask_user", "velmoran", "codemode"}));
  // "bash_background" returns without being flipped itself: its own switch stayed on while
  // async_bash hid it.
  EXPECT_TRUE(flip_tool(c.tools, "async_bash"));
  EXPECT_EQ(enabled_tools(c), (std::vector<std::string>{"async_bash", "bash_background", "ask_user", "velmoran",
                                                       "codemode"}));
}

// The file a first start writes: the header, an empty line, every key in
// order, and what Python's own TOML reader makes of a record with awkward
// strings is the record.
TEST(Config, FirstStartWritesEveryKeyInOrderAndPythonReadsTheSameValues) {
  test_support::TempDir dir;
  // The folder is empty, so this call both writes the file and returns the defaults.
  auto first = load_settings(dir.path());
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(*first, default_config());
  const std::string text = read(config_path(dir.path()));
  ASSERT_TRUE(text.starts_with(std::string(kConfigHeader) + "\n\n")) << text;
  std::vector<std::string> keys;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    // Up to the first space: `size = 13.0` gives "size", while a table header has no space and is
    // kept whole. A prompt written over several lines would add entries here, so the list below
    // also requires it to stay on one line.
    keys.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "[fonts]", "size", "ui", "prose", "code", "[background]",
                                            "pattern", "reach", "[title]", "model", "reasoning", "prompt", "[tools]",
                                            "async_bash", "bash_background", "ask_user", "velmoran", "computer",
                                            "codemode", "[compaction]", "server"}));
  // The decimal point matters: 13 would be an integer to other TOML readers.
  EXPECT_NE(text.find("size = 13.0\n"), std::string::npos) << text;
  // The pattern fills the window unless asked to stop at the sidebar's edge.
  EXPECT_NE(text.find("[background]\npattern = \"halftone\"\nreach = \"full\"\n"), std::string::npos) << text;

  Config odd = default_config();
  // A quote, a backslash, a tab, a control character and a non-ASCII letter each take a different
  // path through the string escaping. The space after \x07 ends the hex escape.
  odd.theme = "quote \" back \\ tab \t bell \x07 é";
  // 12.5 is exact in binary, so it prints as 12.5 after widening to Python's double.
  odd.fonts = {12.5f, "DejaVu Sans", "Lilex", "Mono \"X\""};
  odd.background = {Pattern::Spring, Reach::Edge};
  odd.tools.codemode = false;
  odd.compaction.server = false;
  ASSERT_TRUE(write_config(dir.path(), odd));
  auto back = load_settings(dir.path());
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, odd);
  const std::string script = R"(
import sys, tomllib, json
doc = tomllib.load(open(sys.argv[1], "rb"))
print(json.dumps(doc, sort_keys=True, ensure_ascii=True))
)";
  auto theirs = proc::run_capture({"/usr/bin/python3", "-c", script, config_path(dir.path()).string()},
                                  std::chrono::seconds(30));
  ASSERT_TRUE(theirs) << theirs.error().full();
  ASSERT_EQ(theirs->exit_code, 0) << theirs->output;
  // The default prompt as JSON would spell it. Newlines and quotes are the only characters
  // escaped, so a default prompt with a backslash, tab or non-ASCII letter needs more cases here.
  const std::string prompt_json = [&] {
    std::string out;
    for (char c : odd.title.prompt) {
      if (c == '\n') out += "\\n";
      else if (c == '"') out += "\\\"";
      else out += c;
    }
    return out;
  }();
  EXPECT_EQ(theirs->output,
            "{\"background\": {\"pattern\": \"spring\", \"reach\": \"edge\"}, \"compaction\": {\"server\": false}, "
            "\"fonts\": {\"code\": \"Mono \\\"X\\\"\", \"prose\": \"Lilex\", \"size\": 12.5, \"ui\": \"DejaVu Sans\"}, "
            "\"theme\": \"quote \\\" back \\\\ tab \\t bell \\u0007 \\u00e9\", \"title\": {\"model\": "
            "\"claude-haiku-5-5\", \"prompt\": \"" +
                prompt_json +
                "\", \"reasoning\": \"low\"}, \"tools\": {\"ask_user\": true, \"async_bash\": true, "
                "\"bash_background\": true, \"codemode\": false, \"computer\": true, \"velmoran\": true}}\n");
}

TEST(Config, ABrokenFileIsLeftAsWrittenAndCanBeKeptAside) {
  test_support::TempDir dir;
  const auto path = config_path(dir.path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load. Both `reasoning` and `prompt` are missing; the first in record order is the one
  // reported.
  std::ofstream(path) << "[title]\nmodel = \"m\"\n";
  auto broken = load_settings(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().full(), "parse " + path.string() + ": missing field `reasoning`");
  // A failed load must not fall back to writing the defaults, which would destroy the user's text.
  EXPECT_EQ(read(path), "[title]\nmodel = \"m\"\n");
  auto kept = keep_unreadable_config(dir.path());
  // The first test is that the call succeeded, the second that there was a file to keep.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(read(**kept), "[title]\nmodel = \"m\"\n");
  std::filesystem::remove(path);
  EXPECT_EQ(keep_unreadable_config(dir.path()).value(), std::nullopt);
}

// Saving through a link replaces the file it points at and keeps the link.
TEST(Config, WritesReplaceTheLinkedFileWholeAndFailWithThePath) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "dotfiles");
  std::ofstream(dir.path() / "dotfiles" / "config.toml") << "theme = \"carbon\"\n";
  std::filesystem::create_symlink(dir.path() / "dotfiles" / "config.toml", config_path(dir.path()));
  Config c = default_config();
  c.theme = "ocean";
  ASSERT_TRUE(write_config(dir.path(), c));
  // A rename onto the link's own path would have put a regular file in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(config_path(dir.path())));
  EXPECT_EQ(parse_config(read(dir.path() / "dotfiles" / "config.toml"))->theme, "ocean");

  test_support::TempDir other;
  // A directory where config.toml belongs can't be replaced by renaming a file over it, so the
  // write fails whatever the user's permissions.
  std::filesystem::create_directories(config_path(other.path()));
  auto failed = write_config(other.path(), c);
  ASSERT_FALSE(failed);
  // Only the start is compared, as the reason after it comes from the system.
  EXPECT_TRUE(failed.error().full().starts_with("write " + config_path(other.path()).string() + ": "))
      << failed.error().full();
}

TEST(Config, TheStampChangesWithTheFileOrTheThemeFolderOnly) {
  test_support::TempDir dir;
  SettingsStamp stamp = settings_stamp(dir.path());
  // With no config.toml the stamp holds an entry without a time, and two such stamps are equal.
  EXPECT_FALSE(settings_changed(dir.path(), stamp));
  ASSERT_TRUE(write_config(dir.path(), default_config()));
  EXPECT_TRUE(settings_changed(dir.path(), stamp));
  // The check before stored the new stamp, so one change is reported once.
  EXPECT_FALSE(settings_changed(dir.path(), stamp));
  std::filesystem::create_directories(dir.path() / "theme");
  std::ofstream(dir.path() / "theme" / "mine.toml") << "";
  EXPECT_TRUE(settings_changed(dir.path(), stamp));
  // A file beside config.toml, outside the theme folder, is not part of the stamp.
  std::ofstream(dir.path() / "hosts.toml") << "";
  EXPECT_FALSE(settings_changed(dir.path(), stamp));
  // Any entry of the theme folder counts, whatever its name.
  for (const char* other : {"mine.toml~", "notes.txt"}) {
    // A new path alters the stamp by itself, so this doesn't depend on how finely the file system
    // keeps times.
    std::ofstream(dir.path() / "theme" / other) << "";
    EXPECT_TRUE(settings_changed(dir.path(), stamp)) << other;
    EXPECT_FALSE(settings_changed(dir.path(), stamp)) << other;
  }
  // A removal counts too: the entry drops out of the list although no remaining file was edited.
  std::filesystem::remove(dir.path() / "theme" / "mine.toml");
  EXPECT_TRUE(settings_changed(dir.path(), stamp));
}

}  // namespace
}  // namespace velmoran::desktop::services
