#include "driver/engine/arguments.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "driver/engine/key_names.hpp"

namespace quv::engine {
namespace {

using boost::json::object;
using boost::json::value;

value json(std::string_view text) { return *velmoran::json::parse_tree(text); }

// Objects compared with their keys in byte order.
std::string sorted(const value& v) { return velmoran::json::write_sorted(v); }

TEST(Arguments, PerToolRewrites) {
  struct Case {
    std::string tool, in, out;  // out: the rewritten arguments, or "!" and the refusal
  } cases[] = {
      {"hotkey", R"({"keys":"ctrl + shift+ PgDn"})", R"({"keys":["ctrl","shift","pagedown"]})"},
      {"hotkey", R"({"keys":"ctrl++"})", R"({"keys":["ctrl"]})"},
      {"hotkey", R"({"keys":"+"})", R"({"keys":[]})"},
      {"hotkey", R"({"keys":["ArrowRight",3]})", R"({"keys":["right",3]})"},
      {"press_key", R"({"key":" Ctrl+Shift+s "})", R"({"key":"s","modifiers":["ctrl","shift"]})"},
      {"press_key", R"({"key":"ctrl+s","modifiers":["ctrl","alt"]})", R"({"key":"s","modifiers":["ctrl","alt"]})"},
      {"press_key", R"({"key":"ctrl++s"})", R"({"key":"ctrl++s"})"},
      {"press_key", R"({"key":"+"})", R"({"key":"+"})"},
      {"press_key", R"({"key":" Arrow-Up"})", R"({"key":"up"})"},
      {"press_key", R"({"key":" Ctrl+Shift+A ","modifiers":["shift"]})", R"({"key":"A","modifiers":["shift","ctrl"]})"},
      {"press_key", R"({"key":"ctrl+","modifiers":"shift"})", R"({"key":"ctrl+","modifiers":"shift"})"},
      {"press_key", R"({"key":"a+ +b"})", R"({"key":"a+ +b"})"},
      {"press_key", R"({"key":"Arrow_Left"})", R"({"key":"left"})"},
      {"invoke_menu", R"({"menu_path":"File > Save As"})", R"({"path":["File","Save As"]})"},
      {"invoke_menu", "{\"path\":\"Edit \xE2\x86\x92\xE2\x86\x92 Paste\"}", R"({"path":["Edit","Paste"]})"},
      {"invoke_menu", R"({"path":" [\"A\",\"B>C\"] "})", R"({"path":["A","B>C"]})"},
      {"invoke_menu", R"({"path":" > "})", R"({"path":" > "})"},
      {"invoke_menu", R"({"path":"[1, 2]"})", R"({"path":["[1, 2]"]})"},
      {"invoke_menu", R"({"path":" [] "})", R"({"path":" [] "})"},
      {"invoke_menu", R"({"path":"A>B","menu_path":"C"})", R"({"path":["A","B"],"menu_path":"C"})"},
      {"scroll", R"({"dy":-3})", R"({"amount":3,"direction":"up"})"},
      {"scroll", R"({"dx":"250","amount":9})", R"({"amount":9,"direction":"right"})"},
      {"scroll", R"({"dy":0.4})", R"({"amount":1,"direction":"down"})"},
      {"scroll", R"({"dy":5000})", R"({"amount":50,"direction":"down"})"},
      {"scroll", R"({"dy":240})", R"({"amount":2,"direction":"down"})"},
      {"scroll", R"({"dy":60})", R"({"amount":1,"direction":"down"})"},
      {"scroll", R"({"dy":10000})", R"({"amount":50,"direction":"down"})"},
      {"scroll", R"({"dx":1,"dy":1})",
       "!scroll moves along one axis per call, got dx=1 and dy=1. Pass only dx or dy (or direction and amount), "
       "or use two scroll steps in run_steps."},
      {"scroll", R"({"dx":"0"})",
       "!dx and dy are both 0, so there is nothing to scroll. Pass direction (up, down, left or right) and amount "
       "(wheel notches). To hover without scrolling, use move_cursor."},
      {"scroll", R"({"dx":3,"direction":"up"})", R"({"direction":"up"})"},
      {"scroll", R"({"dx":3,"dy":2.5})",
       "!scroll moves along one axis per call, got dx=3 and dy=2.5. Pass only dx or dy (or direction and amount), "
       "or use two scroll steps in run_steps."},
      {"scroll", R"({"dx":0,"dy":null})",
       "!dx and dy are both 0, so there is nothing to scroll. Pass direction (up, down, left or right) and amount "
       "(wheel notches). To hover without scrolling, use move_cursor."},
      {"scroll", R"({"dx":true})", "!dx/dy must be numbers, got true"},
      {"scroll", R"({"dy":"1e400"})", "!dx/dy must be numbers, got \"1e400\""},
      {"zoom", R"({"x":"10","width":5,"y":1,"h":"2"})", R"({"x1":10.0,"x2":15.0,"y1":1.0,"y2":3.0})"},
      {"zoom", R"({"x":1,"width":2,"x2":9})", R"({"width":2,"x":1,"x2":9})"},
      {"zoom", R"({"x":"10","y":20,"w":5,"h":"7.5"})", R"({"x1":10.0,"x2":15.0,"y1":20.0,"y2":27.5})"},
      {"zoom", R"({"x1":" inf ","w":5,"width":6,"y":"one"})", R"({"x1":null,"w":5,"width":6,"y":"one"})"},
      {"set_config", R"({"key":"fast_path","value":"on"})", R"({"fast_path":"on"})"},
      {"set_config", R"({"value":1})", "!value requires an exact key"},
      {"set_config", R"({"key":"theme","value":"dark","theme":"light"})", R"({"theme":"dark"})"},
      {"set_config", R"({"key":"","value":1})", R"({"":1})"},
      {"set_config", R"({"key":5,"value":1})", "!key requires an exact value"},
      {"set_config", R"({"key":"session","value":1})", "!key 'session' is reserved"},
      {"set_config", R"({"key":"a"})", "!key requires an exact value"},
      {"set_config", R"({"key":"_x","value":1})", "!key '_x' is reserved"},
      {"click", R"({"keys":"a+b"})", R"({"keys":"a+b"})"},
      // Names as long as a rewritten tool's are left alone too.
      {"get_config", R"({"key":"fast_path","value":"on"})", R"({"key":"fast_path","value":"on"})"},
      {"scrolls", R"({"dy":-3})", R"({"dy":-3})"},
  };
  for (const auto& c : cases) {
    value args = json(c.in);
    auto refused = normalize_tool_arguments(c.tool, args);
    if (c.out.starts_with('!')) {
      EXPECT_EQ(refused, c.out.substr(1)) << c.in;
    } else {
      EXPECT_FALSE(refused) << c.in << ": " << *refused;
      EXPECT_EQ(sorted(args), sorted(json(c.out))) << c.tool << " " << c.in;
    }
  }
}

TEST(Arguments, DeliveryModeAndNumbersAgainstTheSchema) {
  const value schema = json(R"({"properties":{"delivery_mode":{"type":"string"},"x":{"type":"integer"},
      "y":{"anyOf":[{"type":"number"},{"type":"null"}]},"s":{"type":"string"}}})");
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"dispatch":"FOREGROUND"})", R"({"delivery_mode":"foreground"})"},
      {R"({"delivery_mode":"fg","dispatch":"foreground"})", R"({"delivery_mode":"background"})"},
      {R"({"delivery_mode":null})", R"({"delivery_mode":"background"})"},
      {R"({"delivery_mode":"Foreground"})", R"({"delivery_mode":"foreground"})"},
      {R"({"delivery_mode":"foreground "})", R"({"delivery_mode":"background"})"},
      {R"({"delivery_mode":"auto"})", R"({"delivery_mode":"background"})"},
      {R"({"x":"12","y":"2.5","s":"7"})", R"({"x":12,"y":2.5,"s":"7"})"},
      {R"({"x":"1.5","y":"no"})", R"({"x":"1.5","y":"no"})"},
  };
  for (const auto& c : cases) {
    value args = json(c.in);
    coerce_string_arguments(schema, args);
    normalize_delivery_mode(schema, args);
    EXPECT_EQ(sorted(args), sorted(json(c.out))) << c.in;
  }
  value undeclared = json(R"({"dispatch":"foreground"})");
  normalize_delivery_mode(value(object{}), undeclared);
  EXPECT_EQ(sorted(undeclared), R"({"dispatch":"foreground"})");
}

TEST(Arguments, StringsBecomeWhatTheSchemaDeclares) {
  const value schema = json(R"({"properties":{
      "i":{"type":["integer","null"]}, "b":{"type":"boolean"}, "n":{"type":"number"},
      "either":{"anyOf":[{"type":"string"},{"type":"integer"}]}, "o":{"oneOf":[{"type":"boolean"}]},
      "bi":{"type":["boolean","integer"]}, "free":{}, "s":{"type":"string"}}})");
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"i":"42"})", R"({"i":42})"},
      {R"({"i":"-7"})", R"({"i":-7})"},
      {R"({"i":"+7"})", R"({"i":7})"},
      {R"({"i":"18446744073709551615"})", R"({"i":18446744073709551615})"},
      {R"({"i":"18446744073709551616"})", R"({"i":"18446744073709551616"})"},
      {R"({"i":"-18446744073709551615"})", R"({"i":"-18446744073709551615"})"},
      {R"({"i":"1.5"})", R"({"i":"1.5"})"},
      {R"({"i":"+-1"})", R"({"i":"+-1"})"},
      {R"({"b":"TRUE","o":"false"})", R"({"b":true,"o":false})"},
      {R"({"b":"yes"})", R"({"b":"yes"})"},
      {R"({"bi":"True","n":"2.5e1"})", R"({"bi":true,"n":25.0})"},
      {R"({"n":"NaN"})", R"({"n":"NaN"})"},
      {R"({"n":"inf"})", R"({"n":"inf"})"},
      {R"({"n":"infinity"})", R"({"n":"infinity"})"},
      {R"({"either":"12","s":"true","free":"3","other":"4"})", R"({"either":"12","s":"true","free":"3","other":"4"})"},
  };
  for (const auto& c : cases) {
    value args = json(c.in);
    coerce_string_arguments(schema, args);
    EXPECT_EQ(sorted(args), sorted(json(c.out))) << c.in;
  }
  value list = json(R"(["1"])");
  coerce_string_arguments(schema, list);
  EXPECT_EQ(sorted(list), R"(["1"])");
}

TEST(Arguments, UnknownMembersOfAClosedSchema) {
  const std::string hint =
      ". To target by role/name/app/window, send the same arguments as one run_steps step: run_steps "
      "{\"steps\":[{\"click\": {...}}]}";
  const char* closed = R"({"properties":{"session":{},"x":{},"a":{}},"additionalProperties":false})";
  struct Case {
    std::string tool;
    const char* schema;
    const char* arguments;
    std::optional<std::string> message;
  } cases[] = {
      {"click", R"({"properties":{"a":{}},"additionalProperties":true})", R"({"b":1})", std::nullopt},
      {"click", R"({"properties":{"a":{}}})", R"({"b":1})", std::nullopt},
      {"click", R"({"properties":{"a":{}},"additionalProperties":"no"})", R"({"b":1})", std::nullopt},
      {"click", closed, R"({"a":1,"x":2})", std::nullopt},
      {"click", closed, "{}", std::nullopt},
      {"click", closed, "[1]", std::nullopt},
      {"other", closed, R"({"session":"s","bogus":1})", "argument bogus; accepted: a, x"},
      {"click", closed, R"({"zz":1,"a":1,"b":2})", "arguments b, zz; accepted: a, x"},
      {"click", closed, R"({"role":"button","name":"OK"})", "arguments name, role; accepted: a, x" + hint},
      {"click", closed, R"({"role":"button","bogus":1})", "arguments bogus, role; accepted: a, x"},
      {"get_window_state", closed, R"({"role":"button","name":"OK"})", "arguments name, role; accepted: a, x"},
      {"click", R"({"additionalProperties":false})", R"({"nth":1})", "argument nth; accepted: " + hint},
      {"click", R"({"properties":{},"additionalProperties":false})", R"({"b":1})", "argument b; accepted: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unknown_arguments_message(c.tool, json(c.schema), json(c.arguments)), c.message)
        << c.tool << " " << c.arguments;
  }
}

TEST(Arguments, SmallReaders) {
  EXPECT_EQ(boost::json::serialize(split_plus_keys("ctrl + shift+s")), R"(["ctrl","shift","s"])");
  EXPECT_EQ(split_plus_keys_list("ctrl+"), (std::vector<std::string>{"ctrl", ""}));
  EXPECT_EQ(boost::json::serialize(split_plus_keys("ctrl++")), R"(["ctrl"])");
  EXPECT_EQ(menu_path_segments("File > Save As"), (std::vector<std::string>{"File", "Save As"}));
  EXPECT_EQ(menu_path_segments("Edit \xE2\x86\x92\xE2\x86\x92 Paste>"), (std::vector<std::string>{"Edit", "Paste"}));
  for (const value& bad : {value(true), value(" 1e400 "), value("x")}) {
    auto read = scroll_delta_arg(&bad);
    ASSERT_FALSE(read) << boost::json::serialize(bad);
    EXPECT_EQ(read.error().message, "dx/dy must be numbers, got " + boost::json::serialize(bad));
  }
  EXPECT_EQ(char_count("a\xC3\xA9\xE2\x86\x92"), 3u);
  EXPECT_EQ(scroll_delta_arg(nullptr), 0.0);
  value spaced(" -3.5 ");
  EXPECT_EQ(scroll_delta_arg(&spaced), -3.5);
  for (auto [name, canonical] : {std::pair{"PgDn", "pagedown"}, {"Page_Up", "pageup"}, {"ForwardDelete", "delete"},
                                 {"right arrow", "right"}}) {
    EXPECT_EQ(canonical_key_name(name), canonical) << name;
  }
  EXPECT_FALSE(canonical_key_name("Enter"));
  EXPECT_EQ(parse_pid_value(value(4242)), 4242u);
  for (const auto& bad : {value(0), value(-3), value(10.0), value("7"), value(4294967296LL)}) {
    EXPECT_FALSE(parse_pid_value(bad)) << boost::json::serialize(bad);
  }
}

}  // namespace
}  // namespace quv::engine
