/*
 * Checks how ToastList merges, limits, orders and expires its entries, and how widgets::toast_age
 * words an age.
 */
#include "desktop/shell/toasts.hpp"

#include <gtest/gtest.h>

namespace velmoran::desktop::shell {
namespace {

// Writes each entry as its text, an "x" and its count, oldest first.
std::vector<std::string> texts(const ToastList& history) {
  std::vector<std::string> out;
  for (const auto& t : history.entries()) out.push_back(t.text + "x" + std::to_string(t.count));
  return out;
}

TEST(Toasts, ARepeatedTextMovesToTheEndAndKeepsCounting) {
  ToastList history;
  history.push("a", std::pair<std::string, std::string>{"h", "t1"}, 1);
  history.push("b", std::nullopt, 2);
  history.push("a", std::nullopt, 3);
  // The trailing space makes this a different text, so it starts its own count and leaves that of
  // "a" alone.
  history.push("a ", std::nullopt, 4);
  history.push("a", std::pair<std::string, std::string>{"h", "t2"}, 5);
  EXPECT_EQ(texts(history), (std::vector<std::string>{"bx1", "a x1", "ax3"}));
  EXPECT_EQ(history.entries().back().at, 5);
  // The link comes from the latest push, not from an earlier one of the same text.
  EXPECT_EQ(history.entries().back().thread->second, "t2");
}

TEST(Toasts, TheHistoryKeepsAHundred) {
  ToastList history;
  // Fills the history exactly to its limit, so the next push tests the edge.
  for (int i = 0; i < 100; ++i) history.push("t" + std::to_string(i), std::nullopt, i);
  history.push("t0", std::nullopt, 100);  // the oldest, raised again: nothing goes
  EXPECT_EQ(history.entries().size(), 100u);
  EXPECT_EQ(history.entries().front().text, "t1");
  history.push("new", std::nullopt, 101);
  EXPECT_EQ(history.entries().size(), 100u);
  // t0 had moved to the end, which left t1 the oldest and the one dropped.
  EXPECT_EQ(history.entries().front().text, "t2");
  EXPECT_EQ(history.entries().back().text, "new");
}

TEST(Toasts, TheThreeNewestYoungerThanEightSecondsShowOldestFirst) {
  ToastList history;
  // Raised at 0, 1000, 2000, 3000 and 4000 ms. At 4000 all five are young enough, and the cap of
  // three leaves out t0 and t1.
  for (int i = 0; i < 5; ++i) history.push("t" + std::to_string(i), std::nullopt, 1000 * i);
  auto shown = [&](std::int64_t now) {
    std::vector<std::string> out;
    for (const Toast* t : history.shown(now)) out.push_back(t->text);
    return out;
  };
  EXPECT_EQ(shown(4000), (std::vector<std::string>{"t2", "t3", "t4"}));
  // t2 is 8000 ms old at 10000: gone, and nothing older takes its place.
  EXPECT_EQ(shown(10000), (std::vector<std::string>{"t3", "t4"}));
  // The newest, t4, reaches exactly 8000 ms here, and the age limit is exclusive.
  EXPECT_EQ(shown(12000), std::vector<std::string>{});
}

TEST(Toasts, AgesReadInTheirLargestWholeUnitAndAStampInTheFutureReadsNow) {
  // 900,000,000 ms is about 10.4 days and rounds down to "10d".
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-90'000, "now"},    {0, "now"},          {59'999, "now"},      {60'000, "1m"},     {3'599'999, "59m"},
      {3'600'000, "1h"},   {86'399'999, "23h"}, {86'400'000, "1d"},   {900'000'000, "10d"},
  };
  for (const auto& [age, text] : cases) EXPECT_EQ(widgets::toast_age(age), text) << age;
}

}  // namespace
}  // namespace velmoran::desktop::shell
