/*
 * Checks the two argument readers, the overrides recorded for the process, and the layout of error
 * reports. The parsing tests pass a fixed working directory, `/home/u`, so their expected paths do
 * not depend on where the tests run. Expected option errors are built from `options_text()`, so
 * rewording that summary leaves them valid. The override test changes state that outlives it, so a
 * further test that needs the unmodified defaults cannot count on them in the same process.
 */
#include "service/commands/dirs.hpp"

#include "service/commands/commands.hpp"

#include <gtest/gtest.h>

namespace velmoran::service::commands {
namespace {

using Args = std::vector<std::string>;

TEST(ParseArgs, OptionsThenCommandWords) {
  struct Case {
    Args args;
    std::optional<std::string> data;
    std::optional<std::string> config;
    Args words;
  };
  // Each row lists the arguments, then the expected data folder, config folder and words; an empty
  // optional means the option must stay unset. In the third row `/x/` loses its trailing slash and
  // `../c` climbs from `/home/u` to `/home/c`.
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{"--data-dir", "d", "key", "list"}, "/home/u/d", {}, {"key", "list"}},
      {{"--data-dir=/x/", "--config-dir", "../c"}, "/x", "/home/c", {}},
      // A later occurrence replaces an earlier one.
      {{"--data-dir", "a", "--data-dir", "b"}, "/home/u/b", {}, {}},
      // The value after the name is taken whatever it looks like.
      {{"--data-dir", "--config-dir"}, "/home/u/--config-dir", {}, {}},
      // After the first word, options are words too.
      {{"key", "list", "--data-dir", "d"}, {}, {}, {"key", "list", "--data-dir", "d"}},
      // One hyphen does not start an option.
      {{"-x"}, {}, {}, {"-x"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args, "/home/u", HelpOption::unknown);
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_FALSE(parsed->help);
    EXPECT_EQ(parsed->dirs.data, c.data) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed->dirs.config, c.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed->words, c.words);
  }
}

TEST(ParseArgs, HelpAmongTheOptionsOnlyWhereItAsksForTheUsage) {
  auto asked = parse_args(Args{"--data-dir", "d", "--help"}, "/home/u", HelpOption::usage);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->help);
  // `key` ends the options, so the `--help` behind it is handed on as a word and does not set the
  // flag.
  auto word = parse_args(Args{"key", "--help"}, "/home/u", HelpOption::usage);
  ASSERT_TRUE(word);
  EXPECT_FALSE(word->help);
  EXPECT_EQ(word->words, (Args{"key", "--help"}));
  // Elsewhere it is refused at once, before a later option is read.
  auto refused = parse_args(Args{"--help", "--data-dir"}, "/home/u", HelpOption::unknown);
  ASSERT_FALSE(refused);
  // Had the reader gone on to the trailing `--data-dir`, the message would be about its missing
  // directory instead.
  EXPECT_EQ(refused.error().message, "unknown argument --help\n" + options_text());
}

TEST(ParseDirOptions, OptionsAnywhereAndEveryOtherArgumentPositional) {
  // The empty last argument is kept as a positional, whereas an empty directory value would be an
  // error.
  auto parsed = parse_dir_options(Args{"/p", "--data-dir", "d", "-x", "--config-dir=c", ""}, "/home/u");
  ASSERT_TRUE(parsed) << parsed.error().full();
  EXPECT_EQ(parsed->dirs.data, "/home/u/d");
  EXPECT_EQ(parsed->dirs.config, "/home/u/c");
  EXPECT_EQ(parsed->positional, (Args{"/p", "-x", ""}));
  // In both lists the offending argument is the last one, which is why `bad.back()` gives the name
  // in the message.
  for (const auto& bad : {Args{"/p", "--bogus"}, Args{"--help"}}) {
    auto refused = parse_dir_options(bad, "/home/u");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "unknown argument " + bad.back() + "\n" + options_text());
  }
}

TEST(ParseArgs, OptionErrors) {
  struct Case {
    Args args;
    std::string message;
  };
  // `--data-dirs=x` shows that option names must match whole, not by prefix, and that the message
  // drops the `=` and what follows.
  const Case cases[] = {
      {{"--data-dir="}, "cannot make an empty path absolute"},
      {{"--data-dir"}, "--data-dir needs a directory\n" + options_text()},
      {{"--help=x"}, "unknown argument --help\n" + options_text()},
      {{"--"}, "unknown argument --\n" + options_text()},
      {{"--data-dirs=x"}, "unknown argument --data-dirs\n" + options_text()},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args, "/home/u", HelpOption::unknown);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

}  // namespace
}  // namespace velmoran::service::commands

namespace velmoran::service::commands {
namespace {

// The overrides are written once per process: this is the one test that does.
TEST(DirOverrides, UsedAsGivenAndPassedOn) {
  // This has to run before anything is recorded, as there is no way to clear the overrides again.
  EXPECT_EQ(dir_args(), std::vector<std::string>{});
  record_dir_overrides({.data = "/srv/data", .config = std::nullopt});
  // The second call is dropped as a whole: it does not even fill in the config folder that the
  // first one left unset.
  record_dir_overrides({.data = "/ignored", .config = "/ignored"});
  EXPECT_EQ(default_data_dir(), std::filesystem::path("/srv/data"));
  EXPECT_EQ(dir_args(), (std::vector<std::string>{"--data-dir", "/srv/data"}));
  auto config = default_config_dir();
  ASSERT_TRUE(config);
  // The parent folder depends on the user's environment, so just the last component is compared.
  EXPECT_EQ(config->filename(), kProductFolder);
}

TEST(ErrorReport, CausesUnderCausedBy) {
  EXPECT_EQ(error_report(Error("no key named x")), "Error: no key named x\n");
  EXPECT_EQ(error_report(Error("Permission denied").context("open /d/service.db")),
            "Error: open /d/service.db\n\nCaused by:\n    Permission denied\n");
  // Each `context` becomes the new message and pushes the former one down to first cause, so `c`
  // wrapped in `b` and then `a` reports a, b, c.
  EXPECT_EQ(error_report(Error("c").context("b").context("a")), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
  // The numbers stand right-aligned in five places.
  Error deep("cause 10");
  // Wrapping from 9 down to 0 makes each cause's number equal its index in the report. With `top`
  // as the message there are eleven causes, enough to reach a two-digit number.
  for (int i = 9; i >= 0; --i) deep = std::move(deep).context("cause " + std::to_string(i));
  const std::string report = error_report(std::move(deep).context("top"));
  EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace velmoran::service::commands
