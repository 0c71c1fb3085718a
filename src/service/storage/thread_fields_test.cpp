/*
 * Runs the setters and readers of single thread columns against a real database that starts with
 * one thread, "t". Within a test the steps build on each other, so most expectations depend on the
 * writes above them and can't be reordered freely. Raw SQL stands in where no setter or reader
 * exists, to plant odd values or look at a column directly.
 */
#include "service/storage/thread_fields.hpp"

#include "service/storage/projects.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service::storage {
namespace {

class ThreadFieldsTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    // The base SetUp opens the store, which the insert below needs.
    StorageTest::SetUp();
    // The thread belongs to project "p", has the folder /w and no parent. No project "p" is added
    // here, which the project path check relies on.
    ASSERT_TRUE(insert_thread(store(), "t", "p", "/w", std::nullopt, std::nullopt, 1));
  }
  // None means the name is NULL, not that the row is missing: the step is expected to yield a row.
  std::optional<std::string> name() {
    auto q = store().db.query("SELECT name FROM threads WHERE id = 't'");
    EXPECT_TRUE(q->step().value());
    return q->optional_text(0).value();
  }
};

TEST_F(ThreadFieldsTest, CheckedSettersRefuseAnUnknownThread) {
  // Each setter is wrapped to take only the id, so one loop can try them all. Waking has its own
  // entry because it runs a different statement from snoozing.
  std::vector<std::pair<std::string, std::function<Result<void>(const std::string&)>>> setters = {
      {"pinned", [&](auto& id) { return set_thread_pinned(store(), id, true); }},
      {"snoozed", [&](auto& id) { return set_thread_snoozed(store(), id, true); }},
      {"woken", [&](auto& id) { return set_thread_snoozed(store(), id, false); }},
      {"archived", [&](auto& id) { return set_thread_archived(store(), id, true, 5); }},
      {"workspace", [&](auto& id) { return set_thread_workspace(store(), id, "/x", std::nullopt); }},
      {"renamed", [&](auto& id) { return rename_thread(store(), id, "n"); }},
  };
  for (auto& [what, set] : setters) {
    // Success on the existing thread comes first, so the failure that follows is down to the id
    // and not to the statement.
    EXPECT_TRUE(set("t")) << what;
    auto missing = set("nope");
    ASSERT_FALSE(missing) << what;
    EXPECT_EQ(missing.error().full(), "no such thread") << what;
  }
  // The unchecked ones succeed and change nothing.
  EXPECT_TRUE(set_thread_tools(store(), "nope", {"x"}));
  EXPECT_TRUE(set_thread_model(store(), "nope", "m", std::nullopt));
  EXPECT_TRUE(set_auto_thread_name(store(), "nope", "n"));
  // Still one row: none of the calls for "nope" inserted a thread.
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
}

TEST_F(ThreadFieldsTest, NameRules) {
  // Blank lines are skipped, the first line with text is trimmed, and what follows it is dropped.
  ASSERT_TRUE(set_default_thread_name(store(), "t", "\n  \r\n\t  Fix the build  \nmore\n"));
  EXPECT_EQ(name(), "Fix the build");
  ASSERT_TRUE(set_default_thread_name(store(), "t", "another"));
  EXPECT_EQ(name(), "Fix the build");
  // An automatic name may replace the default one, as only a rename sets the flag that blocks it.
  ASSERT_TRUE(set_auto_thread_name(store(), "t", "Auto"));
  EXPECT_EQ(name(), "Auto");
  ASSERT_TRUE(rename_thread(store(), "t", "Mine"));
  // The call succeeds although it changes no row; only the name shows that the rename won.
  ASSERT_TRUE(set_auto_thread_name(store(), "t", "Auto again"));
  EXPECT_EQ(name(), "Mine");

  // The renamed flag is still set from above, so the default name further down also shows that
  // this flag does not block it.
  exec("UPDATE threads SET name = NULL");
  ASSERT_TRUE(set_default_thread_name(store(), "t", " \n\t\n"));
  EXPECT_EQ(name(), std::nullopt);
  std::string long_line;
  for (int k = 0; k < 100; ++k) long_line += "\xC3\xA9";  // two bytes each
  ASSERT_TRUE(set_default_thread_name(store(), "t", long_line));
  // The line has 100 characters in 200 bytes. The 160 bytes kept are 80 whole characters, so the
  // cut counts characters and does not split one.
  EXPECT_EQ(name(), long_line.substr(0, 160));
}

TEST_F(ThreadFieldsTest, ModelToolsAndReporting) {
  ASSERT_TRUE(set_thread_model(store(), "t", "m1", "high"));
  // With both values absent, the model and effort stored above must survive.
  ASSERT_TRUE(mark_prompted(store(), "t", 7, std::nullopt, std::nullopt));
  EXPECT_EQ(thread_model_effort(store(), "t").value(), (ModelEffort{"m1", "high"}));
  ASSERT_TRUE(mark_prompted(store(), "t", 8, "m2", std::nullopt));
  EXPECT_EQ(thread_model_effort(store(), "t").value(), (ModelEffort{"m2", "high"}));
  EXPECT_EQ(count("SELECT prompted_at FROM threads"), 8);
  ASSERT_TRUE(set_thread_model(store(), "t", std::nullopt, std::nullopt));
  EXPECT_EQ(thread_model_effort(store(), "t").value(), ModelEffort{});
  EXPECT_EQ(thread_model_effort(store(), "nope").value(), ModelEffort{});

  EXPECT_EQ(thread_tools(store(), "t").value(), std::vector<std::string>{});
  ASSERT_TRUE(set_thread_tools(store(), "t", {"read", "say \"hi\""}));
  // Compared inside SQL because `count` reads an integer; 1 means the stored text matches exactly,
  // with the inner quotes escaped.
  EXPECT_EQ(count("SELECT tools = '[\"read\",\"say \\\"hi\\\"\"]' FROM threads"), 1);
  EXPECT_EQ(thread_tools(store(), "t").value(), (std::vector<std::string>{"read", "say \"hi\""}));
  const std::vector<std::string> a{"a"}, none;
  // White space around the array is accepted. A number as element, an object, text after the array
  // and a bare word each give an empty list rather than an error.
  for (const auto& [stored, tools] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {" [\"a\"] \n", a}, {"[1]", none}, {"{}", none}, {"[\"a\"] x", none}, {"nope", none}}) {
    // The texts hold no single quote, so they can be joined into the SQL literal as they are.
    exec("UPDATE threads SET tools = '" + stored + "'");
    EXPECT_EQ(thread_tools(store(), "t").value(), tools) << stored;
  }
  EXPECT_EQ(thread_tools(store(), "nope").value(), std::vector<std::string>{});

  using protocol::ReportKind;
  using protocol::ReportWhen;
  EXPECT_EQ(thread_report_notify(store(), "t").value(), ReportNotify{});
  ASSERT_TRUE(set_thread_report_notify(store(), "t", true, true));
  EXPECT_EQ(thread_report_notify(store(), "t").value(),
            (ReportNotify{ReportKind::done, ReportWhen::when_idle}));
  // The match is exact: "Done" differs from "done" by case and "later" is no known word, so both
  // fall back to the defaults.
  exec("UPDATE threads SET report = 'Done', notify = 'later'");
  EXPECT_EQ(thread_report_notify(store(), "t").value(), ReportNotify{});
  auto missing = thread_report_notify(store(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "Query returned no rows");
}

TEST_F(ThreadFieldsTest, FlagsTimesAndPlaces) {
  // The first mark replaces NULL; after it, an equal time and an earlier one both leave 10 in
  // place.
  EXPECT_TRUE(mark_thread_seen(store(), "t", 10).value());
  EXPECT_FALSE(mark_thread_seen(store(), "t", 10).value());
  EXPECT_FALSE(mark_thread_seen(store(), "t", 9).value());
  EXPECT_EQ(count("SELECT seen_at FROM threads"), 10);
  EXPECT_FALSE(mark_thread_seen(store(), "nope", 10).value());

  EXPECT_FALSE(unarchive_thread(store(), "t").value());
  ASSERT_TRUE(set_thread_archived(store(), "t", true, 5));
  EXPECT_TRUE(unarchive_thread(store(), "t").value());
  EXPECT_FALSE(unarchive_thread(store(), "nope").value());

  ASSERT_TRUE(set_thread_last_run(store(), "t", 321));
  EXPECT_EQ(count("SELECT last_run_ms FROM threads"), 321);

  EXPECT_FALSE(thread_locked(store(), "t").value());
  // The flag is set with SQL, as the header under test offers only a reader for it.
  exec("UPDATE threads SET locked = 1");
  EXPECT_TRUE(thread_locked(store(), "t").value());
  EXPECT_FALSE(thread_locked(store(), "nope").value());

  EXPECT_EQ(thread_cwd(store(), "t").value(), "/w");
  EXPECT_EQ(thread_cwd(store(), "nope").value(), std::nullopt);
  EXPECT_EQ(thread_workspace(store(), "t").value(), std::nullopt);
  ASSERT_TRUE(set_thread_workspace(store(), "t", "/ws/t", "ws"));
  EXPECT_EQ(thread_cwd(store(), "t").value(), "/ws/t");
  EXPECT_EQ(thread_workspace(store(), "t").value(), "ws");
  EXPECT_EQ(thread_parent(store(), "t").value(), std::nullopt);
  // From here the table holds two threads, so the queries above without a WHERE clause had to come
  // first.
  ASSERT_TRUE(insert_thread(store(), "child", "p", "/w", "t", std::nullopt, 1));
  EXPECT_EQ(thread_parent(store(), "child").value(), "t");

  // The project's path is found through the thread even once removed.
  EXPECT_EQ(thread_project_path(store(), "t").value(), std::nullopt);
  // Until now the thread pointed at a project without a row, so the join found nothing.
  ASSERT_TRUE(add_project(store(), "p", "/srv/p", std::nullopt, 1));
  ASSERT_TRUE(remove_project(store(), "p", 2));
  EXPECT_EQ(thread_project_path(store(), "t").value(), "/srv/p");
  EXPECT_EQ(thread_project_path(store(), "nope").value(), std::nullopt);
}

}  // namespace
}  // namespace velmoran::service::storage
