/*
 * Compares the complete text of ages, links, thread lines and listings with literal strings, so a
 * changed space or separator fails too. Times are fixed numbers and rows are built in memory, so
 * no clock, store or host takes part.
 */
#include "service/orchestration/lines.hpp"

#include <gtest/gtest.h>

namespace velmoran::service::orchestration {
namespace {

TEST(OrchestrationLines, AgesRoundToSecondsThenFloorToTheirUnit) {
  // The values sit on both sides of each step: 59,499 rounds to 59 seconds, while 59,500 rounds to
  // 60 and is already a minute. The last one would overflow if half a second were added before
  // dividing.
  const std::pair<std::int64_t, std::string> cases[] = {
      {-5, "0s"},          {499, "0s"},         {500, "1s"},       {59'499, "59s"}, {59'500, "1m"},
      {3'599'000, "59m"},  {3'600'000, "1h"},   {86'399'000, "23h"}, {86'400'000, "1d"},
      {INT64_MAX, "106751991167d"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(age_text(ms), text) << ms;
}

TEST(OrchestrationLines, LinksDropSquareBrackets) {
  EXPECT_EQ(thread_link("t1", std::string("[WIP] fix (a)")), "[WIP fix (a)](velmoran://thread/t1)");
  EXPECT_EQ(thread_link("t1", std::nullopt), "[untitled](velmoran://thread/t1)");
  // An empty title is still a title, so it doesn't fall back to "untitled".
  EXPECT_EQ(thread_link("t1", std::string()), "[](velmoran://thread/t1)");
}

TEST(OrchestrationLines, ThreadLinesShowStateJobsProjectAndSnippet) {
  constexpr std::int64_t now = 1'000'000'000;
  // Each case starts from the same complete row and changes only what it is about. The base was
  // updated 90 seconds before `now`, which floors to "1m".
  auto row = [](auto change) {
    ThreadRow r;
    r.summary.id = "t1";
    r.summary.name = "Fix the login";
    r.summary.cwd = "/src/app";
    r.summary.model = "m1";
    r.summary.updated_at = now - 90'000;
    r.host.name = "local";
    r.project = protocol::Project{"p1", "/src/app", std::nullopt, 0};
    change(r);
    return r;
  };
  const std::string link = "- [Fix the login](velmoran://thread/t1) ";
  const std::pair<ThreadRow, std::string> cases[] = {
      {row([](ThreadRow&) {}), "[done] host=local project=/src/app model=m1 updated 1m ago"},
      {row([](ThreadRow& r) {
         // Both states are set at once to show that running wins over asking.
         r.summary.running_since = now - 5000;
         r.summary.asks.emplace_back();
       }),
       "[working 5s] host=local project=/src/app model=m1 updated 1m ago"},
      {row([](ThreadRow& r) { r.summary.asks.emplace_back(); }),
       "[asking the user] host=local project=/src/app model=m1 updated 1m ago"},
      {row([](ThreadRow& r) { r.summary.archived = r.summary.snoozed = true; }),
       "[archived] host=local project=/src/app model=m1 updated 1m ago"},
      {row([](ThreadRow& r) {
         r.summary.jobs = 1;
         r.summary.free_jobs = 2;
       }),
       "[done, 1 job running, 2 jobs left running] host=local project=/src/app model=m1 updated 1m ago"},
      {row([](ThreadRow& r) {
         // Without a project the directory appears, though it is the same "/src/app" that the
         // other cases leave out.
         r.project.reset();
         r.summary.model.reset();
         r.summary.parent_id = "p";
       }),
       "[done] host=local project=(removed) cwd=/src/app model=? parent=p updated 1m ago"},
      // Times from another host may be anything: the ages saturate.
      {row([](ThreadRow& r) {
         // `now` minus the smallest value overflows and is held at the maximum. The next case, a
         // time far in the future, gives a plain negative difference, which age_text clamps to
         // "0s".
         r.summary.running_since = INT64_MIN;
         r.summary.updated_at = INT64_MIN;
       }),
       "[working 106751991167d] host=local project=/src/app model=m1 updated 106751991167d ago"},
      {row([](ThreadRow& r) { r.summary.updated_at = INT64_MAX; }),
       "[done] host=local project=/src/app model=m1 updated 0s ago"},
      {row([](ThreadRow& r) { r.snippet = "the fix"; }),
       "[done] host=local project=/src/app model=m1 updated 1m ago\n    …the fix…"},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(thread_line(r, now), link + text);
}

TEST(OrchestrationLines, ListingsNameUnreachedHosts) {
  // The text for no rows and the unreached hosts are independent, so both can appear.
  EXPECT_EQ(listing_text({}, {"b (down)", "c (gone)"}, "No threads.", 0), "No threads.\nNot reached: b (down); c (gone)");
  EXPECT_EQ(listing_text({}, {}, "No threads.", 0), "No threads.");
  // Rows in the order given, one per line, nothing after the last.
  std::vector<ThreadRow> rows(2);
  // Name, model and project stay unset, so the expected lines show every fallback.
  rows[0].summary.id = "a";
  rows[1].summary.id = "b";
  for (auto& r : rows) r.summary.cwd = "/w";
  rows[0].host.name = rows[1].host.name = "h";
  EXPECT_EQ(listing_text(rows, {"c (down)"}, "No threads.", 0),
            "- [untitled](velmoran://thread/a) [done] host=h project=(removed) cwd=/w model=? updated 0s ago\n"
            "- [untitled](velmoran://thread/b) [done] host=h project=(removed) cwd=/w model=? updated 0s ago\n"
            "Not reached: c (down)");
  EXPECT_EQ(projects_text({}), "; it has no projects");
  EXPECT_EQ(projects_text({{"a", "/src/a", std::nullopt, 0}, {"b", "/src/b", std::nullopt, 0}}),
            "; its projects: /src/a, /src/b");
}

}  // namespace
}  // namespace velmoran::service::orchestration
