#include "driver/sdk/envelope.hpp"

#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "driver/sdk/records_test_support.hpp"

namespace quv::sdk {
namespace {

template <class T>
std::string outcome(const std::string& text) {
  auto read = velmoran::json::read_text<T>(text);
  return read ? "ok" : read.error().message;
}

TEST(Envelope, RecordsReadLikeTheReference) {
  const std::string program = test::records_reference();
  if (program.empty()) GTEST_SKIP() << "needs Debian's cargo and librust-serde-derive-dev (scripts/deps)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"envelope", R"({"envelope_version":1,"request_id":"r","operation":"list","deadline_unix_ms":5,"extra":[1]})"},
      {"envelope", R"({"envelope_version":1,"request_id":"r","operation":"call","name":null,"arguments":null,"deadline_unix_ms":5})"},
      {"envelope", R"([1,"r","call","click",{"x":1},340282366920938463463374607431768211455])"},
      {"envelope", R"([1,"r","call",null,null])"},
      {"envelope", R"({"envelope_version":"1","request_id":"r","operation":"list","deadline_unix_ms":5})"},
      {"envelope", R"({"envelope_version":4294967296,"request_id":"r","operation":"list","deadline_unix_ms":5})"},
      {"envelope", R"({"envelope_version":1,"request_id":"r","operation":"list"})"},
      {"envelope", R"({"envelope_version":1,"request_id":"r","request_id":"s","operation":"list","deadline_unix_ms":5})"},
      {"envelope", R"({"envelope_version":1,"request_id":"r","operation":"list","deadline_unix_ms":5} x)"},
      {"cancel", R"({"request_id":"r"})"},
      {"cancel", R"(["r"])"},
      {"cancel", R"({"request_id":"r","x":1})"},
      {"cancel", R"({})"},
  };
  const auto answers = test::reference_answers(program, cases);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [record, text] = cases[i];
    const std::string ours =
        record == "cancel" ? outcome<Cancel>(text) : outcome<DriverRequestEnvelope>(text);
    EXPECT_EQ(ours, test::without_position(ours, answers[i])) << text;
  }
}

// The reference reads a 128-bit number by its own digits alone and fails
// on what follows them; ours reads the number first.
TEST(Envelope, ADeadlineIsANonNegativeInteger) {
  struct Case {
    const char* deadline;
    std::string outcome;
  } cases[] = {
      {"-1", "invalid value: integer `-1`, expected u128"},
      {"2.5", "invalid type: floating point `2.5`, expected u128"},
      {"\"5\"", "invalid type: string \"5\", expected u128"},
      {"340282366920938463463374607431768211456", "invalid type: floating point `3.402823669209385e38`, expected u128"},
      {"18446744073709551616", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<DriverRequestEnvelope>(
                  std::string(R"({"envelope_version":1,"request_id":"r","operation":"list","deadline_unix_ms":)") +
                  c.deadline + "}"),
              c.outcome)
        << c.deadline;
  }
}

TEST(Envelope, ValuesSurviveAndWritersSortMembers) {
  auto read = velmoran::json::read_text<DriverRequestEnvelope>(
      R"([1,"r","call","click",{"x":1},340282366920938463463374607431768211455])");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(unix_ms_text(read->deadline_unix_ms), "340282366920938463463374607431768211455");
  EXPECT_EQ(read->name, "click");
  auto nulls = velmoran::json::read_text<DriverRequestEnvelope>(
      R"({"envelope_version":1,"request_id":"r","operation":"list","name":null,"arguments":null,"deadline_unix_ms":7})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->name);
  EXPECT_FALSE(nulls->arguments);
  EXPECT_EQ(velmoran::json::write(*nulls),
            R"({"deadline_unix_ms":7,"envelope_version":1,"operation":"list","request_id":"r"})");

  DriverReplyEnvelope reply = refused_reply("r1", refusal::interrupted_after_dispatch, "call");
  EXPECT_EQ(velmoran::json::write(reply),
            R"({"completion_known":false,"envelope_version":1,"error":"Request interrupted after dispatch","error_code":"action_interrupted","ok":false,"request_id":"r1"})");
  EXPECT_TRUE(refused_reply("r1", refusal::interrupted_after_dispatch, "list").completion_known);
  EXPECT_FALSE(refused_reply("r1", refusal::duplicate_request, "list").completion_known);
  EXPECT_EQ(velmoran::json::write(EnvelopeCapabilities{}),
            R"({"maximum_envelope_version":1,"minimum_envelope_version":1,"supports_cancellation":true})");
  EXPECT_EQ(velmoran::json::write_sorted(acknowledgement()), R"({"ok":true})");
  EXPECT_EQ(route_error::exchange_limit.status, 429u);
}

TEST(Envelope, OnlyTheRemoteToolsAreCallable) {
  for (const char* yes : {"click", "verify_state", "set_agent_cursor_enabled", "clipboard_write", "get_cursor_position"}) {
    EXPECT_TRUE(is_remote_callable_tool(yes)) << yes;
  }
  for (const char* no : {"double_click", "Click", "click ", "run_steps", "get_agent_cursor_state2", ""}) {
    EXPECT_FALSE(is_remote_callable_tool(no)) << no;
  }
}

}  // namespace
}  // namespace quv::sdk
