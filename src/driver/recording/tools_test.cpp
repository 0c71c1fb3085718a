// start_recording's arguments, and the recording tools' texts and state.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/test_support.hpp"
#include "driver/recording/tools.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace quv::recording {
namespace {

// Each row holds the arguments and either the exact error text or a summary of the request they
// make. An integer out of range is clamped, so 50 gives 100 and 500000 gives 120000, while -5, the
// double 1500.0 and the string "2000" fall back to the default of 1000. The second row has two bad
// members and expects the `output_dir` message, which pins the order of the checks.
TEST(StartArguments, BudgetsClampAndRedactValuesSortOrFail) {
  struct Case {
    std::string arguments;
    std::string want;  // the error, or "walk=<ms|off> redact=<a,b>"
  };
  const std::vector<Case> cases{
      {R"({"output_dir":""})", "`output_dir` is required."},
      {R"({"output_dir":5,"redact_values":"x"})", "`output_dir` is required."},
      {R"({"output_dir":"o"})", "walk=1000 redact="},
      {R"({"output_dir":"o","state_timeout_ms":50})", "walk=100 redact="},
      {R"({"output_dir":"o","state_timeout_ms":500000})", "walk=120000 redact="},
      {R"({"output_dir":"o","state_timeout_ms":1500.0})", "walk=1000 redact="},
      {R"({"output_dir":"o","state_timeout_ms":"2000"})", "walk=1000 redact="},
      {R"({"output_dir":"o","state_timeout_ms":-5})", "walk=1000 redact="},
      {R"({"output_dir":"o","include_accessibility_tree":false,"state_timeout_ms":300})", "walk=off redact="},
      {R"({"output_dir":"o","redact_values":["ab","abc","ab","b"]})", "walk=1000 redact=abc,ab,b"},
      {R"({"output_dir":"o","redact_values":null})", "walk=1000 redact="},
      {R"({"output_dir":"o","redact_values":[]})", "walk=1000 redact="},
      {R"({"output_dir":"o","redact_values":["x",""]})", "`redact_values[1]` must be a non-empty string."},
      {R"({"output_dir":"o","redact_values":"x"})", "`redact_values` must be an array of strings."},
  };
  for (const auto& c : cases) {
    auto read = read_start_arguments(boost::json::parse(c.arguments));
    std::string got;
    if (!read) {
      got = read.error().message;
    } else {
      std::string redact;
      // The join keeps the request's own order, so the row with "ab", "abc", "ab", "b" proves both
      // that the duplicate is dropped and that the longest value comes first. redact_text replaces
      // values in the order given, so with "ab" ahead of "abc" it would leave a stray "c" behind.
      for (const auto& v : *read->redact) redact += (redact.empty() ? "" : ",") + v;
      got = fmt::format("walk={} redact={}", read->walk_ms ? std::to_string(*read->walk_ms) : "off", redact);
    }
    EXPECT_EQ(got, c.want) << c.arguments;
  }
  boost::json::array many;
  // The list is one over the limit and also has an empty string at index 3. Expecting the count
  // message shows that the size is checked before the items.
  for (int i = 0; i < 65; ++i) many.push_back(i == 3 ? "" : "v");
  EXPECT_EQ(read_start_arguments(boost::json::object{{"output_dir", "o"}, {"redact_values", many}}).error().message,
            "`redact_values` accepts at most 64 values.");
  // The owner is the call's session, from its scope: a member names none.
  auto owned = read_start_arguments(boost::json::parse(R"({"output_dir":"o","record_video":"true","_session_id":"k"})"));
  // The string "true" is not a boolean, so it leaves video off instead of failing the call.
  EXPECT_FALSE(owned->record_video);
  EXPECT_FALSE(owned->owner);
}

// The schemas and hints agents see: bounds and defaults of the start
// arguments, closed objects for the two that take none.
TEST(RecordingTools, DescriptorsPublishTheirSchemasAndHints) {
  // No tool is called in this test, so a recorder over an empty platform is enough to build the
  // three descriptors.
  snapshots::testing::ToolCaller caller;
  auto recorder = std::make_shared<Recorder>(RecorderPlatform{});
  auto start = make_start_recording_tool(recorder, caller.pool.executor());
  auto stop = make_stop_recording_tool(recorder, caller.pool.executor());
  auto state = make_get_recording_state_tool(recorder, caller.pool.executor());
  const auto& schema = start->descriptor().input_schema.as_object();
  EXPECT_EQ(schema.at("type"), "object");
  EXPECT_EQ(schema.at("required"), boost::json::parse(R"(["output_dir"])"));
  EXPECT_EQ(schema.at("additionalProperties"), false);
  const auto& properties = schema.at("properties").as_object();
  const std::pair<const char*, const char*> expected[] = {
      {"output_dir", R"({"type":"string"})"},
      {"record_video", R"({"type":"boolean"})"},
      {"state_timeout_ms", R"({"type":"integer","minimum":100,"maximum":120000,"default":1000})"},
      {"include_accessibility_tree", R"({"type":"boolean","default":true})"},
      {"redact_values", R"({"type":"array","items":{"type":"string","minLength":1},"minItems":1,"maxItems":64})"},
  };
  for (const auto& [name, shape] : expected) {
    ASSERT_TRUE(properties.contains(name)) << name;
    // This is a copy, so erasing the description leaves the descriptor itself untouched. The
    // wording is dropped to compare just the type, bounds and default, and a mismatch prints the
    // shape that was seen.
    auto seen = properties.at(name).as_object();
    seen.erase("description");
    EXPECT_EQ(boost::json::value(seen), boost::json::parse(shape)) << name << ": " << boost::json::serialize(seen);
  }
  // `session` is checked for presence alone, as its shape is not in the table above.
  EXPECT_TRUE(properties.contains("session"));
  EXPECT_EQ(properties.at("output_dir").at("description"),
            "Absolute or ~-rooted directory where turn folders and (when enabled) the video file are written.");
  const auto closed = boost::json::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(stop->descriptor().input_schema, closed);
  EXPECT_EQ(state->descriptor().input_schema, closed);
  using Hints = contract::ToolAnnotations;
  // The flags are positional. Start and stop carry the same four, and the state tool differs from
  // them in the first one alone, in step with the read-only sentence that ends its description.
  EXPECT_EQ(start->descriptor().annotations, (Hints{false, false, true, false}));
  EXPECT_EQ(stop->descriptor().annotations, (Hints{false, false, true, false}));
  EXPECT_EQ(state->descriptor().annotations, (Hints{true, false, true, false}));
  EXPECT_TRUE(state->descriptor().description.ends_with("\n\nPure read-only."));
}

// The three tools share one recorder, so the calls form a sequence: each expected text depends on
// the calls before it.
TEST(RecordingTools, StateTextsFollowTheRecorder) {
  velmoran::test_support::TempDir dir;
  snapshots::testing::ToolCaller caller;
  auto recorder = std::make_shared<Recorder>(RecorderPlatform{});
  auto start = make_start_recording_tool(recorder, caller.pool.executor());
  auto stop = make_stop_recording_tool(recorder, caller.pool.executor());
  auto state = make_get_recording_state_tool(recorder, caller.pool.executor());
  EXPECT_EQ(*caller.call(*state, "{}").first_text(), "\u2705 recording: disabled");
  // HOME has to be set before the start call, because `~/rec` is expected to resolve beneath it.
  // The test does not create this directory itself.
  const auto home = dir.path() / "home";
  ::setenv("HOME", home.c_str(), 1);
  auto r = caller.call(*start, R"({"output_dir":"~/rec"})");
  EXPECT_EQ(*r.first_text(), "\u2705 Recording started -> " + (home / "rec").string());
  // No action has been recorded since the start, so the next turn is still 1.
  r = caller.call(*state, "{}");
  EXPECT_EQ(*r.first_text(), "\u2705 recording: enabled output_dir=" + (home / "rec").string() + " next_turn=1");
  // The result is compared as serialized text, so the order of the keys is part of the check, as
  // are the nulls for members that have no value yet.
  EXPECT_EQ(boost::json::serialize(*r.structured),
            fmt::format(R"({{"enabled":true,"last_error":null,"last_video_path":null,"next_turn":1,)"
                        R"("output_dir":"{}","owner":null,"recording":true,"video_active":false}})",
                        (home / "rec").string()));
  EXPECT_EQ(*caller.call(*stop, "{}").first_text(), "\u2705 Recording stopped.");
  // Stopping when nothing is being recorded is not an error and gives the same text as a real
  // stop.
  EXPECT_EQ(*caller.call(*stop, "{}").first_text(), "\u2705 Recording stopped.");
  // The session file outlives the stop.
  EXPECT_TRUE(std::filesystem::exists(home / "rec" / "session.json"));
}

}  // namespace
}  // namespace quv::recording
