/*
 * Compares the label functions with exact expected texts, choosing values at the points where the
 * form changes. It also covers format_count, which comes from the counts header.
 */
#include "desktop/shell/labels.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "desktop/shell/counts.hpp"

namespace velmoran::desktop::shell {
namespace {

// 99 and 100, 999 and 1000, and 59999 and 60000 sit on either side of a change of form. The long
// form knows whole seconds only, so 400 ms reads "0s" there.
TEST(Durations, ShortAndLongForms) {
  const std::vector<std::pair<std::int64_t, std::string>> short_forms{
      {-5, "0ms"}, {99, "99ms"}, {100, "0.1s"}, {150, "0.15s"}, {999, "0.99s"}, {1000, "1s"},
      {59999, "59s"}, {60000, "1m 00s"}, {185000, "3m 05s"}, {3600000, "1h 00m"}, {7620000, "2h 07m"}};
  for (const auto& [ms, text] : short_forms) EXPECT_EQ(format_duration(ms), text) << ms;
  EXPECT_EQ(format_long_duration(400), "0s");
  EXPECT_EQ(format_long_duration(-1), "0s");
  EXPECT_EQ(format_count(999), "999");
  EXPECT_EQ(format_count(1000), "1k");
  EXPECT_EQ(format_count(52000), "52k");
  EXPECT_EQ(format_count(1500), "1.5k");
  // 9.96 thousand rounds to 10.0 at one decimal, and the zero decimal is dropped.
  EXPECT_EQ(format_count(9960), "10k");
  EXPECT_EQ(format_count(2500000), "2.5M");
}

// Embedding, override and isolate controls are dropped, so a name reads as
// it is written; the isolated form sets the whole name apart.
TEST(Labels, ThreadNamesReadAsWritten) {
  // The third name keeps its letters in stored order once the override is gone. The right-to-left
  // mark U+200F in the last one is not among the dropped controls and stays.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "Untitled"},
      {"plain", "plain"},
      {"evil \u202Etxt.exe\u202C", "evil txt.exe"},
      {"\u202A\u202B\u202D\u2066\u2067\u2068x\u2069", "x"},
      {"\u05E9\u05DC\u05D5\u05DD \u200F mark", "\u05E9\u05DC\u05D5\u05DD \u200F mark"},
  };
  for (const auto& [name, label] : cases) {
    EXPECT_EQ(thread_label(name), label) << label;
    // The fourth name brings isolate controls of its own; exactly one pair must remain, the one
    // added around the label.
    EXPECT_EQ(isolated_thread_label(name), "\u2068" + label + "\u2069") << label;
  }
}

TEST(Labels, CostsAndModelNames) {
  // Zero takes two decimals because the three-decimal form is for amounts above zero and below a
  // cent; 0.01 is the first value past it.
  for (const auto& [cost, text] : std::vector<std::pair<double, std::string>>{
           {0, "$0.00"}, {0.004, "$0.004"}, {0.01, "$0.01"}, {1.5, "$1.50"}}) {
    EXPECT_EQ(format_cost(cost), text);
  }
  EXPECT_EQ(model_chip_label("a/b/c"), "c");
  EXPECT_EQ(model_chip_label("plain"), "plain");
}

TEST(LastPathComponent, SplitsAtEitherSeparator) {
  // Both separators count within one path, a trailing one is skipped, and text made of separators
  // alone comes back whole.
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"/srv/work/app", "app"}, {"/srv/work/app/", "app"}, {"C:\\Users\\me\\ws\\", "ws"},
      {"a/b\\c", "c"},          {"///", "///"},            {"", ""},
      {"plain", "plain"}};
  for (const auto& [path, last] : cases) EXPECT_EQ(last_path_component(path), last) << path;
}

}  // namespace
}  // namespace velmoran::desktop::shell
