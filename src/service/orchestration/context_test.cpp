#include "service/orchestration/context.hpp"

#include <gtest/gtest.h>

namespace velmoran::service::orchestration {
namespace {

using protocol::ReportKind;
using protocol::ReportWhen;

protocol::FirstPrompt prompt_of(std::string text) {
  protocol::FirstPrompt prompt;
  prompt.text = std::move(text);
  return prompt;
}

TEST(CreateThreadRequests, ASpawnedThreadReportsAsAskedAndANewOneAsTheDefault) {
  Input bare;
  bare.action = "spawn";
  bare.name = "probe";
  Input asked = bare;
  asked.report = ReportKind::done;
  asked.notify = ReportWhen::when_idle;
  asked.workspace = true;
  asked.base = "main";

  const auto spawned = spawn_request(7, "p1", prompt_of("go"), "t-new", bare, "t-caller");
  EXPECT_EQ(spawned.id, 7u);
  EXPECT_EQ(spawned.project_id, "p1");
  EXPECT_EQ(spawned.thread_id, "t-new");
  EXPECT_EQ(spawned.parent, "t-caller");
  EXPECT_EQ(spawned.name, "probe");
  ASSERT_TRUE(spawned.prompt);
  EXPECT_EQ(spawned.prompt->text, "go");
  EXPECT_FALSE(spawned.workspace);
  EXPECT_EQ(spawned.base, std::nullopt);
  EXPECT_EQ(spawned.report, ReportKind::reply);
  EXPECT_EQ(spawned.notify, ReportWhen::asap);

  const auto told = spawn_request(8, "p1", prompt_of("go"), "t-new", asked, "t-caller");
  EXPECT_TRUE(told.workspace);
  EXPECT_EQ(told.base, "main");
  EXPECT_EQ(told.report, ReportKind::done);
  EXPECT_EQ(told.notify, ReportWhen::when_idle);

  // A thread of the user's has no parent to report to, whatever the input says.
  const auto started = new_request(9, "p2", prompt_of("work"), asked);
  EXPECT_EQ(started.id, 9u);
  EXPECT_EQ(started.project_id, "p2");
  EXPECT_EQ(started.thread_id, std::nullopt);
  EXPECT_EQ(started.parent, std::nullopt);
  EXPECT_EQ(started.name, "probe");
  EXPECT_TRUE(started.workspace);
  EXPECT_EQ(started.base, "main");
  EXPECT_EQ(started.report, ReportKind::reply);
  EXPECT_EQ(started.notify, ReportWhen::asap);
}

// Nothing is trimmed: only an absent or empty value is missing.
TEST(RequiredFields, AnAbsentOrEmptyValueIsMissingAndBlanksAreAValue) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "error: `task` is required for spawn"},
      {"", "error: `task` is required for spawn"},
      {" \t ", " \t "},
      {"go", "go"},
  };
  for (const auto& [value, want] : cases) {
    auto got = require_field(value, "spawn", "task");
    EXPECT_EQ(got ? *got : "error: " + got.error().full(), want) << value.value_or("(absent)");
  }
}

}  // namespace
}  // namespace velmoran::service::orchestration
