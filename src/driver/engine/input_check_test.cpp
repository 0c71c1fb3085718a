#include "driver/engine/input_check.hpp"

#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::engine {
namespace {

using namespace quv::engine::testing;

value json(std::string_view text) { return *velmoran::json::parse_tree(text); }

std::string text_of(const ToolResult& r) { return r.first_text() ? before_next_line(*r.first_text()) : ""; }

// Through the whole pipeline, so that the order of the refusals around the
// schema's is the one callers meet.
TEST(InputCheck, ArgumentsOffTheSchemaAreRefusedBeforeTheToolRuns) {
  const object typed{{"type", "object"},
                     {"properties", object{{"x", object{{"type", "integer"}}}}},
                     {"required", boost::json::array{"x"}}};
  object closed = typed;
  closed["additionalProperties"] = false;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("get_config", echo_body(t.seen), typed));
    r.register_tool(fake("get_recording_state", echo_body(t.seen), closed));
    r.register_tool(fake("run_steps", echo_body(t.seen), typed));
    r.register_tool(fake("probe", echo_body(t.seen), object{{"type", "integr"}}));
  });
  const std::string not_integer = R"(invalid arguments at /x: "s" is not of type "integer")";
  struct Case {
    std::string tool, args;
    std::string text;  // the refusal, or empty when the tool ran
  } cases[] = {
      {"get_config", R"({"x":1})", ""},
      {"get_config", R"({"x":"s"})", "get_config: " + not_integer},
      {"get_config", "{}", R"(get_config: invalid arguments: "x" is a required property)"},
      {"get_config", R"({"x":"s","session":"a\u0000b"})", "get_config: " + not_integer},
      {"get_config", R"({"x":1,"session":"a\u0000b"})",
       "get_config: invalid arguments at /session: a session label can't hold a NUL character"},
      {"get_recording_state", R"({"x":"s"})", "get_recording_state: " + not_integer},
      // The unknown member is named, before the schema is asked about the rest.
      {"get_recording_state", R"({"x":"s","zz":1})", "get_recording_state: unknown argument zz; accepted: x"},
      // A tool that words its own refusals reads what the schema would refuse.
      {"run_steps", R"({"x":"s"})", ""},
      {"probe", "{}", R"(probe: input schema is unusable: schema at "#/type": "type" must name JSON types)"},
  };
  for (const auto& c : cases) {
    const std::size_t before = t.seen->size();
    auto r = t.call(c.tool, json(c.args));
    ASSERT_TRUE(r) << c.tool << " " << c.args;
    if (c.text.empty()) {
      EXPECT_FALSE(r->error()) << c.tool << " " << c.args << ": " << text_of(*r);
      EXPECT_EQ(t.seen->size(), before + 1) << c.tool << " " << c.args;
    } else {
      EXPECT_EQ(text_of(*r), c.text) << c.tool << " " << c.args;
      EXPECT_TRUE(r->error()) << c.tool << " " << c.args;
      EXPECT_EQ(t.seen->size(), before) << c.tool << " " << c.args;
    }
  }
}

}  // namespace
}  // namespace quv::engine
