#include "protocol/block.hpp"

#include <boost/json/parse.hpp>

#include "protocol/log_test_support.hpp"

namespace velmoran::protocol {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;

TEST(Block, WritesOnlyTheKeysThatHoldSomething) {
  struct Case {
    Block block;
    std::string_view text;
  } cases[] = {
      {Block::Text{"hi"}, R"({"type":"text","text":"hi"})"},
      {Block::Text{"![x](b.png) ![y](a.png)", {{"b.png", "B"}, {"a.png", "A"}}},
       R"j({"type":"text","text":"![x](b.png) ![y](a.png)","blobs":{"a.png":"A","b.png":"B"}})j"},
      {Block::Thinking{"why"}, R"({"type":"thinking","text":"why"})"},
      {Block::Thinking{"", "opaque", true},
       R"({"type":"thinking","text":"","signature":"opaque","redacted":true})"},
      {Block::Thinking{"t", ""}, R"({"type":"thinking","text":"t","signature":""})"},
      {Block::ToolCall{"c1", "shell", nullptr},
       R"({"type":"tool_call","id":"c1","name":"shell","input":null})"},
      // Key order and the kinds of numbers survive: 5 stays apart from 5.0.
      {Block::ToolCall{"c2", "edit", boost::json::parse(R"({"z":5,"a":5.0,"m":[-1,1e300]})")},
       R"({"type":"tool_call","id":"c2","name":"edit","input":{"z":5,"a":5.0,"m":[-1,1e300]}})"},
      {Block::Image{"image/png", "blob-1"}, R"({"type":"image","mime":"image/png","blob":"blob-1"})"},
      {Block::Text{"\"\\\x01\x7f/é\n"}, "{\"type\":\"text\",\"text\":\"\\\"\\\\\\u0001\x7f/é\\n\"}"},
  };
  for (const auto& c : cases) expect_round_trip(c.block, c.text);
}

TEST(Block, Reads) {
  expect_reads<Block>({
      {R"({"text":"a","type":"text","mime":"x"})", R"({"type":"text","text":"a"})"},
      {R"({"type":"thinking","text":"a","signature":null})", R"({"type":"thinking","text":"a"})"},
      {R"({"type":"thinking","text":"a","redacted":false})", R"({"type":"thinking","text":"a"})"},
      {R"({"type":"text","text":"a","blobs":{"k":"1","k":"2"}})",
       R"({"type":"text","text":"a","blobs":{"k":"2"}})"},
      {R"({"type":"image","mime":"m","blob":"b","text":"t"})",
       R"({"type":"image","mime":"m","blob":"b"})"},
      {R"({"type":"tool_call","id":"i","name":"n","input":{"b":1,"a":2,"b":3}})",
       R"({"type":"tool_call","id":"i","name":"n","input":{"b":3,"a":2}})"},
      {R"({"type":2,"id":"i","name":"n","input":[]})",
       R"({"type":"tool_call","id":"i","name":"n","input":[]})"},
      {R"(["text","s"])", R"({"type":"text","text":"s"})"},
      {R"(["thinking","s","sig"])", R"({"type":"thinking","text":"s","signature":"sig"})"},
      {R"([1,"s",null,true])", R"({"type":"thinking","text":"s","redacted":true})"},
      {R"(["image","m","b"])", R"({"type":"image","mime":"m","blob":"b"})"},
  });
}

TEST(Block, Refusals) {
  constexpr std::string_view tags = "expected one of `text`, `thinking`, `tool_call`, `image`";
  expect_reads<Block>({
      {R"({"text":"a"})", "missing field `type`"},
      {R"({"type":"text","type":"text","text":"a"})", "duplicate field `type`"},
      {R"({"type":"video"})", std::string("unknown variant `video`, ").append(tags)},
      {R"({"type":"Text","text":"a"})", std::string("unknown variant `Text`, ").append(tags)},
      {R"({"type":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"thinking","text":"a","redacted":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"image","mime":"m"})", "missing field `blob`"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"text","text":"a","blobs":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"text","text":"a","blobs":null})", "invalid type: null, expected a map"},
      {R"({"type":"text","text":"a","blobs":{"k":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"tool_call","id":"i","name":"n"})", "missing field `input`"},
      {"[]", "missing field `type`"},
      {R"(["text"])", "invalid length 0, expected struct text with 2 elements"},
      {R"(["image","m"])", "invalid length 1, expected struct image with 2 elements"},
      {R"(["text","a",{},3])", "invalid length 3, expected 2 elements in sequence"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum Block"},
  });
}

TEST(Block, ContentText) {
  struct Case {
    std::vector<Block> blocks;
    std::string_view want;
  } cases[] = {
      {{Block::Text{"a"}, Block::Thinking{"x"}, Block::Text{""}, Block::Text{"b"}}, "a\nb"},
      {{}, ""},
      {{Block::ToolCall{"i", "n", nullptr}, Block::Image{"m", "b"}}, ""},
      {{Block::Text{"a\n"}, Block::Text{" b", {{"k", "v"}}}}, "a\n\n b"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_text(c.blocks), c.want);
}

}  // namespace
}  // namespace velmoran::protocol
