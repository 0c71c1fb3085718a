// Typed text loses the orphan closing tags of an agent's call markup at its
// end, and nothing else.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "driver/snapshots/sanitize.hpp"

namespace quv::snapshots {
namespace {

// Written out of pieces so that the test's own text holds no markup.
std::string closing(std::string_view name) { return "\x3c/" + std::string(name) + ">"; }
std::string opening(std::string_view rest) { return "\x3c" + std::string(rest); }

TEST(StripTrailingProtocolTags, CutsOnlyOrphanClosingTagsOfKnownNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text  ", "plain text  "},
      {closing("invoke"), ""},
      {"hello" + closing("invoke"), "hello"},
      {"hello " + closing("INVOKE") + "  \n", "hello"},
      {"value" + closing("parameter") + "\n" + closing("invoke") + "\n" + closing("function_calls"), "value"},
      {"a\xE3\x80\x80" + closing("antml:parameter"), "a"},
      {opening("text>value") + closing("text"), opening("text>value") + closing("text")},
      {opening("textarea>value") + closing("text"), opening("textarea>value")},
      {"x" + closing("my tag"), "x" + closing("my tag")},
      {"x" + closing("div"), "x" + closing("div")},
      {"x" + closing(""), "x" + closing("")},
      {opening("invoke name=\"a\">v") + closing("parameter") + closing("invoke"),
       opening("invoke name=\"a\">v") + closing("parameter") + closing("invoke")},
      {opening("parameter") + closing("parameter"), opening("parameter") + closing("parameter")},
      {opening("parameter\xC2\xA0") + closing("parameter"), opening("parameter")},
  };
  for (const auto& [given, kept] : cases) EXPECT_EQ(strip_trailing_protocol_tags(given), kept) << given;
}

TEST(StripTrailingProtocolTags, SaysHowManyBytesItCut) {
  velmoran::log::Capture log;
  const std::string text = "value" + closing("parameter") + closing("invoke");
  EXPECT_EQ(strip_trailing_protocol_tags(text), "value");
  EXPECT_EQ(strip_trailing_protocol_tags("untouched"), "untouched");
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "type_text: stripped 21 byte(s) of trailing agent-protocol closing tags from text payload. Likely an LLM "
            "hallucinating its own tool-invocation tags into the parameter content. Original length: 26, kept: 5.");
}

}  // namespace
}  // namespace quv::snapshots
