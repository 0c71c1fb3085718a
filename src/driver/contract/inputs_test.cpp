// The readers of the action, window, screen and clipboard inputs, the
// arguments a tool reads once the engine's own members are gone, and the
// refusals a tool answers with.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/clipboard_inputs.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

TEST(ActionInputs, ReadersGiveTheContractTexts) {
  auto move = &tree_error<MoveCursorInput>;
  auto drag = &tree_error<DragInput>;
  auto scroll = &tree_error<ScrollInput>;
  auto type = &tree_error<TypeTextInput>;
  auto press = &tree_error<PressKeyInput>;
  auto hotkey = &tree_error<HotkeyInput>;
  test::expect_reads({
      {move, R"({"x":1,"y":-2.5,"target":{"kind":"desktop","display_id":"primary"},"session":null})", ""},
      {move, R"({"x":1,"y":2,"scope":"desktop"})", ""},
      {move, R"({"y":2})", "missing field `x`"},
      {move, R"({"x":1,"y":2,"scope":"window"})", "unknown variant `window`, expected `desktop`"},
      {move, R"({"x":1,"y":2,"pid":3})",
       "unknown field `pid`, expected one of `x`, `y`, `target`, `scope`, `session`"},
      {move, R"({"x":"1","y":2})", "invalid type: string \"1\", expected f64"},
      {move, "[1,2]", ""},
      {move, "[1]", "invalid length 1, expected struct MoveCursorInput with 5 elements"},
      {move, "[1,2,null,null,null,null]", "invalid length 6, expected fewer elements in array"},
      {move, "true", "invalid type: boolean `true`, expected struct MoveCursorInput"},
      {drag, "[0,0,1]", "invalid length 3, expected struct DragInput with 11 elements"},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"steps":-1})",
       "invalid value: integer `-1`, expected u64"},
      {drag, R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"modifier":"shift"})",
       "invalid type: string \"shift\", expected a sequence"},
      {scroll, "[1,2]", "invalid length 2, expected struct ScrollInput with 8 elements"},
      {scroll, R"({"x":1,"y":2,"direction":"Up"})",
       "unknown variant `Up`, expected one of `up`, `down`, `left`, `right`"},
      {scroll, R"({"x":1,"y":2,"direction":"up","amount":0})", ""},
      {type, "[]", "invalid length 0, expected struct TypeTextInput with 4 elements"},
      {type, R"({"text":""})", ""},
      {press, R"({"key":"a","modifiers":[1]})", "invalid type: integer `1`, expected a string"},
      {press, "[]", "invalid length 0, expected struct PressKeyInput with 5 elements"},
      {hotkey, R"({"keys":["ctrl","c"]})", ""},
      {hotkey, "[]", "invalid length 0, expected struct HotkeyInput with 4 elements"},
  });
}

TEST(WindowAndScreenInputs, ReadersGiveTheContractTexts) {
  auto frame = &tree_error<SetWindowFrameInput>;
  auto menu = &tree_error<InvokeMenuInput>;
  auto desktop = &tree_error<GetDesktopStateInput>;
  auto cursor = &tree_error<GetCursorPositionInput>;
  auto screen = &tree_error<GetScreenSizeInput>;
  test::expect_reads({
      {frame, R"({"pid":1,"window_id":2,"x":-1,"y":0,"width":0.5,"height":1})", ""},
      {frame, "[1,2,3,4,5]", "invalid length 5, expected struct SetWindowFrameInput with 7 elements"},
      {frame, R"({"pid":-1,"window_id":2,"x":0,"y":0,"width":1,"height":1})",
       "invalid value: integer `-1`, expected u32"},
      {frame, R"({"pid":1,"window_id":2.5,"x":0,"y":0,"width":1,"height":1})",
       "invalid type: floating point `2.5`, expected u64"},
      {menu, R"({"pid":1,"window_id":2,"path":[]})", ""},
      {menu, R"({"pid":1,"window_id":2,"path":"File > Save"})",
       "invalid type: string \"File > Save\", expected a sequence"},
      {menu, R"({"pid":1,"window_id":2,"path":["File"],"delivery_mode":"auto"})",
       "unknown variant `auto`, expected `background` or `foreground`"},
      {menu, "[1,2]", "invalid length 2, expected struct InvokeMenuInput with 5 elements"},
      {desktop, "{}", ""},
      {desktop, "[]", ""},
      {desktop, R"({"max_image_dimension":0})", ""},
      {desktop, R"({"max_image_dimension":-1})", "invalid value: integer `-1`, expected u32"},
      {desktop, "null", "invalid type: null, expected struct GetDesktopStateInput"},
      {cursor, "7", "invalid type: integer `7`, expected struct GetCursorPositionInput"},
      {screen, R"({"session":"s","x":1})", "unknown field `x`, expected `session`"},
      {screen, R"("s")", "invalid type: string \"s\", expected struct GetScreenSizeInput"},
  });
}

TEST(ClipboardInputs, ReadersGiveTheContractTexts) {
  auto read = &tree_error<ClipboardReadInput>;
  auto write = &tree_error<ClipboardWriteInput>;
  test::expect_reads({
      {read, "{}", ""},
      {read, R"({"include_text":null})", "invalid type: null, expected a boolean"},
      {read, R"({"include_text":"true"})", "invalid type: string \"true\", expected a boolean"},
      {read, R"({"include_text":true,"extra":1})",
       "unknown field `extra`, expected `include_text` or `session`"},
      {read, "[true,null,1]", "invalid length 3, expected fewer elements in array"},
      {read, "null", "invalid type: null, expected struct ClipboardReadInput"},
      {write, R"(["hello"])", ""},
      {write, R"(["a","b","c","d","e"])", "invalid length 5, expected fewer elements in array"},
      {write, R"({"text":"a","txt":"b"})",
       "unknown field `txt`, expected one of `text`, `image_path`, `file_path`, `session`"},
      {write, R"({"text":1})", "invalid type: integer `1`, expected a string"},
      {write, "1.5", "invalid type: floating point `1.5`, expected struct ClipboardWriteInput"},
  });
  auto empty = read_tree<ClipboardReadInput>(boost::json::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ClipboardReadInput{});
}

TEST(ClipboardWrite, TakesExactlyOneValueEmptyTextIncluded) {
  struct Case {
    const char* arguments;
    bool refused;
  };
  const Case cases[] = {
      {R"({"text":""})", false},
      {R"({"text":"a","file_path":null})", false},
      {R"({"image_path":"/tmp/a.png","session":"s"})", false},
      {R"({"file_path":"/tmp/a"})", false},
      {R"({"text":"a","image_path":"b"})", true},
      {R"({"text":"a","image_path":"b","file_path":"c"})", true},
      {"{}", true},
      {R"({"session":"s"})", true},
  };
  for (const auto& c : cases) {
    auto input = read_tree<ClipboardWriteInput>(boost::json::parse(c.arguments));
    ASSERT_TRUE(input) << c.arguments;
    auto refusal = clipboard_write_choice(*input);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.arguments;
    if (refusal) {
      EXPECT_EQ(refusal->message,
                "clipboard_write requires exactly one of text, image_path, or file_path");
      EXPECT_EQ(refusal->details, std::nullopt);
    }
  }
}

TEST(ToolArguments, TheEnginesMembersAreDroppedBeforeTheRecordIsRead) {
  boost::json::value arguments = boost::json::parse(
      R"({"z":1,"_session_id":"s","include_text":true,"_":0,"_transport_session_id":"t","a_b":2})");
  drop_meta_arguments(arguments);
  EXPECT_EQ(json::write_sorted(arguments), R"({"a_b":2,"include_text":true,"z":1})");
  EXPECT_EQ(arguments.as_object().begin()->key(), "z");  // the caller's order stays
  for (const char* other : {"[\"_x\"]", "\"_x\"", "null", "3"}) {
    boost::json::value v = boost::json::parse(other);
    drop_meta_arguments(v);
    EXPECT_EQ(v, boost::json::parse(other));
  }

  auto read = read_tool_arguments<ClipboardReadInput>(
      "clipboard_read", boost::json::parse(R"({"include_text":true,"_session_id":"x"})"));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->include_text);

  auto refused = read_tool_arguments<ClipboardReadInput>(
      "clipboard_read", boost::json::parse(R"({"include_text":true,"extra":1,"_session_id":"x"})"));
  ASSERT_FALSE(refused);
  const std::string detail = "unknown field `extra`, expected `include_text` or `session`";
  EXPECT_EQ(refused.error().message, "clipboard_read: invalid arguments: " + detail);
  EXPECT_EQ(json::write_sorted(*refused.error().details),
            R"({"code":"invalid_arguments","detail":")" + detail + R"(","tool":"clipboard_read"})");
}

}  // namespace
}  // namespace quv::contract
