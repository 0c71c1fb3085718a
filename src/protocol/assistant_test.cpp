#include "protocol/assistant.hpp"

#include "protocol/log_test_support.hpp"

namespace velmoran::protocol {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;
using testing::with_zero_usage;

TEST(Assistant, RoundTrips) {
  Assistant bare{{}, "m", "", Api::anthropic, {}, {}, Stop::end, {}, 0};
  expect_round_trip(bare, with_zero_usage(R"({"content":[],"model":"m","provider":"","api":"anthropic","effort":null,"usage":)",
                                          R"(,"stop":"end","error":null,"duration_ms":0})"));
  Assistant full{{Block::Thinking{"t", "s"}, Block::Text{"hi"}, Block::ToolCall{"c", "n", {{"a", 1}}}},
                 "m2", "p", Api::codex, "high", Usage{1, 2, 3, 4, Cost{0.25, 0, 0, 0}},
                 Stop::error, "overloaded", -5};
  expect_round_trip(
      full,
      R"({"content":[{"type":"thinking","text":"t","signature":"s"},{"type":"text","text":"hi"},{"type":"tool_call","id":"c","name":"n","input":{"a":1}}],"model":"m2","provider":"p","api":"codex","effort":"high","usage":{"input":1,"output":2,"cache_read":3,"cache_write":4,"cost":{"input":0.25,"output":0.0,"cache_read":0.0,"cache_write":0.0}},"stop":"error","error":"overloaded","duration_ms":-5})");
  for (Stop s : {Stop::end, Stop::tool_use, Stop::max_tokens, Stop::error, Stop::aborted}) {
    bare.stop = s;
    expect_round_trip(bare, json::write(bare));
  }
}

TEST(Assistant, Reads) {
  const std::string minimal =
      with_zero_usage(R"({"content":[],"model":"m","provider":"","api":"anthropic","effort":null,"usage":)",
                      R"(,"stop":"end","error":null,"duration_ms":0})");
  expect_reads<Assistant>({
      {R"({"stop":"end","api":"anthropic","model":"m","content":[],"cost":{"x":1}})", minimal},
      {R"({"content":[],"model":"m","api":{"anthropic":null},"stop":{"end":{}},"effort":null,"error":null})",
       minimal},
      {R"([[],"m","",0,null,{},"end"])", "invalid type: integer `0`, expected string or map"},
      {R"([[],"m","","anthropic",null,{},"end"])", minimal},
      {R"([[],"m","","anthropic",null,[],"end",null,0])", minimal},
  });
}

TEST(Assistant, Refusals) {
  const std::string stops = "expected one of `end`, `tool_use`, `max_tokens`, `error`, `aborted`";
  expect_reads<Assistant>({
      {R"({"content":[],"model":"m","api":"anthropic"})", "missing field `stop`"},
      {R"({"content":[],"model":"m","stop":"end"})", "missing field `api`"},
      {R"({"model":"m","api":"anthropic","stop":"end"})", "missing field `content`"},
      {R"({"content":[],"api":"anthropic","stop":"end"})", "missing field `model`"},
      {R"({"content":[],"model":"m","model":"n","api":"anthropic","stop":"end"})",
       "duplicate field `model`"},
      {R"({"content":[],"model":"m","api":"anthropic","stop":"end","usage":null})",
       "invalid type: null, expected struct Usage"},
      {R"({"content":[],"model":"m","api":"anthropic","stop":"end","provider":null})",
       "invalid type: null, expected a string"},
      {R"({"content":[],"model":"m","api":"anthropic","stop":"end","effort":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"content":[],"model":"m","api":"openai","stop":"end"})",
       "unknown variant `openai`, expected `anthropic` or `codex`"},
      {R"({"content":[],"model":"m","api":"anthropic","stop":"end_turn"})",
       "unknown variant `end_turn`, " + stops},
      {R"({"content":[],"model":"m","api":{"codex":1},"stop":"end"})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"content":[],"model":"m","api":{},"stop":"end"})",
       "invalid value: map, expected map with a single key"},
      {R"({"content":[],"model":"m","api":{"codex":null,"x":null},"stop":"end"})",
       "invalid value: map, expected map with a single key"},
      {R"({"content":[],"model":"m","api":"anthropic","stop":"end","duration_ms":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"content":[],"model":"m","api":"anthropic","stop":"end","duration_ms":"5"})",
       "invalid type: string \"5\", expected i64"},
      {R"({"content":[],"model":"m","api":"anthropic","stop":"end","duration_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"content":{},"model":"m","api":"anthropic","stop":"end"})",
       "invalid type: map, expected a sequence"},
      {R"({"content":[{"type":"audio"}],"model":"m","api":"anthropic","stop":"end"})",
       "unknown variant `audio`, expected one of `text`, `thinking`, `tool_call`, `image`"},
      {R"([[],"m"])", "invalid length 3, expected struct Assistant with 9 elements"},
      {R"([[],"m","","anthropic",null,{}])", "invalid length 6, expected struct Assistant with 9 elements"},
      {R"([[],"m","","anthropic",null,{},"end",null,0,1])",
       "invalid length 10, expected 9 elements in sequence"},
  });
}

TEST(ToolResult, ReadsAndRefuses) {
  expect_round_trip(ToolResult{"c", "shell", {}, false, 0},
                    R"({"call_id":"c","tool":"shell","content":[],"is_error":false,"duration_ms":0})");
  expect_round_trip(ToolResult{"c", "shell", {Block::Text{"no"}, Block::Image{"m", "b"}}, true, 12},
                    R"({"call_id":"c","tool":"shell","content":[{"type":"text","text":"no"},{"type":"image","mime":"m","blob":"b"}],"is_error":true,"duration_ms":12})");
  const std::string_view empty =
      R"({"call_id":"c","tool":"t","content":[],"is_error":false,"duration_ms":0})";
  expect_reads<ToolResult>({
      {R"({"tool":"t","content":[],"call_id":"c"})", empty},
      {R"(["c","t",[]])", empty},
      {R"({"call_id":"c","tool":"t","content":[],"is_error":null})",
       "invalid type: null, expected a boolean"},
      {R"({"call_id":"c","tool":"t","content":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"call_id":"c","content":[]})", "missing field `tool`"},
      {R"(["c","t"])", "invalid length 2, expected struct ToolResult with 5 elements"},
      {R"(["c","t",[],false,0,0])", "invalid length 6, expected 5 elements in sequence"},
  });
}

}  // namespace
}  // namespace velmoran::protocol
