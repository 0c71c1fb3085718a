/*
 * Drives the schema validator through tables of JSON text and compares verdicts, error paths and
 * message wording exactly. The accepting and rejecting tables compile each schema through a shared
 * helper, then put the same parsed instance to both the yes/no check and the error-reporting
 * check, so the two must agree. Schemas that must be refused go straight to compilation, where the
 * expected result is an error and no validator. The remaining tests build schemas in code to probe
 * property lookup, follow a self-reference, and run the window-listing output schema.
 */
#include "driver/contract/validator.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/windows.hpp"

namespace quv::contract {
namespace {

SchemaValidator compiled(std::string_view schema) {
  // Dereferencing the result yields an lvalue, so the return needs an explicit move: the validator
  // declares move operations, which leaves it without a copy constructor.
  auto v = SchemaValidator::compile(boost::json::parse(schema));
  // The streamed text is evaluated only when the expectation fails, so error() is not touched
  // after a successful compile.
  EXPECT_TRUE(v) << v.error().message;
  return std::move(*v);
}

TEST(SchemaValidator, ReportsTheFirstErrorWithItsInstancePath) {
  struct Case {
    std::string schema;
    std::string instance;
    std::string path;
    std::string message;
  };
  // Paths are JSON pointers, so a slash inside a key is written ~1. In the "b/c" case the array
  // [1,0] passes at index 0, because the minimum is inclusive, and fails at index 1, giving
  // /a/b~1c/1. Messages quote the instance as JSON, which is why 1.0 keeps its fraction.
  const std::vector<Case> cases = {
      {R"({"type":"string"})", "null", "", R"(null is not of type "string")"},
      {R"({"type":["integer","null"]})", "1.5", "", R"(1.5 is not of type "integer", "null")"},
      {R"({"enum":["markdown","elements","both"]})", R"("Both")", "",
       R"("Both" is not one of ["markdown","elements","both"])"},
      {R"({"const":"image/png"})", R"("image/PNG")", "", R"("image/png" was expected)"},
      {R"({"required":["pid","window_id"]})", R"({"pid":1})", "", R"("window_id" is a required property)"},
      {R"({"properties":{"a":{"properties":{"b/c":{"items":{"minimum":1}}}}}})",
       R"({"a":{"b/c":[1,0]}})", "/a/b~1c/1", "0 is less than the minimum of 1"},
      {R"({"maximum":120000})", "120001", "", "120001 is greater than the maximum of 120000"},
      {R"({"exclusiveMinimum":0})", "0", "", "0 is less than or equal to the minimum of 0"},
      {R"({"exclusiveMaximum":1})", "1.0", "", "1.0 is greater than or equal to the maximum of 1"},
      {R"({"minLength":1})", R"("")", "", R"("" is shorter than 1 character)"},
      {R"({"maxLength":2})", R"("abc")", "", R"("abc" is longer than 2 characters)"},
      {R"({"minItems":1})", "[]", "", "[] has less than 1 item"},
      {R"({"maxItems":2})", "[1,2,3]", "", "[1,2,3] has more than 2 items"},
      {R"({"pattern":"^a"})", R"("ba")", "", R"("ba" does not match "^a")"},
      {R"({"additionalProperties":false,"properties":{"pid":{}}})",
       R"({"pid":1,"capture_mode":"som","b":1})", "",
       "Additional properties are not allowed ('capture_mode', 'b' were unexpected)"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1", "",
       "1 is not valid under any of the schemas listed in the 'anyOf' keyword"},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1", "",
       "1 is valid under more than one of the schemas listed in the 'oneOf' keyword"},
      {R"({"not":{"type":"string"}})", R"("s")", "", R"({"type":"string"} is not allowed for "s")"},
      {R"({"prefixItems":[{}],"items":false})", "[1,2]", "/1", "False schema does not allow 2"},
      {R"({"$defs":{"n":{"type":"integer"}},"properties":{"x":{"$ref":"#/$defs/n"}}})",
       R"({"x":"1"})", "/x", R"("1" is not of type "integer")"},
      // A walk that only asks whether the instance passes stops at the
      // unexpected member; the error is still the one found going on past it.
      {R"({"additionalProperties":false,"properties":{"x":{"type":"integer"}}})", R"({"b":1,"x":"s"})", "/x",
       R"("s" is not of type "integer")"},
      {R"({"type":"integer","minimum":1})", "0", "", "0 is less than the minimum of 1"},
      {R"({"type":"integer"})", "2.5", "", R"(2.5 is not of type "integer")"},
      {R"({"type":"object"})", "[]", "", R"([] is not of type "object")"},
      {R"({"type":"number"})", R"("1")", "", R"("1" is not of type "number")"},
      {"false", "{}", "", "False schema does not allow {}"},
  };
  for (const auto& c : cases) {
    const auto validator = compiled(c.schema);
    const auto instance = boost::json::parse(c.instance);
    EXPECT_FALSE(validator.is_valid(instance)) << c.schema << " " << c.instance;
    auto err = validator.validate(instance);
    // Fatal, because the optional is dereferenced next; a missing error ends the whole test and
    // skips the cases after it.
    ASSERT_TRUE(err) << c.schema << " " << c.instance;
    EXPECT_EQ(err->instance_path, c.path) << c.schema;
    EXPECT_EQ(err->message, c.message) << c.schema;
  }
}

TEST(SchemaValidator, AdmitsWhatMeetsTheSchema) {
  // Several rows sit on an edge: 3 equals its maximum, 2.0 parses as a double yet counts as an
  // integer, and 18446744073709551615 is 2^64-1, which fits an unsigned 64-bit integer but not a
  // signed one.
  const struct {
    std::string schema, instance;
  } cases[] = {
      {R"({"type":"object"})", R"({"text":"hello","session":"s1"})"},
      {R"({"type":"integer","minimum":1,"maximum":3})", "3"},
      {R"({"type":"integer"})", "2.0"},
      {R"({"type":["number","null"]})", "null"},
      {R"({"type":"number"})", "18446744073709551615"},
      {"true", R"([1,"a"])"},
      {R"({"additionalProperties":false,"properties":{"x":{"type":"integer"}}})", R"({"x":-1})"},
  };
  for (const auto& c : cases) {
    const auto validator = compiled(c.schema);
    const auto instance = boost::json::parse(c.instance);
    EXPECT_TRUE(validator.is_valid(instance)) << c.schema << " " << c.instance;
    EXPECT_FALSE(validator.validate(instance)) << c.schema << " " << c.instance;
  }
}

// Keys of every length up to past eight bytes, each beside the keys that
// differ from it in one byte: a member meets its own property's schema,
// never a neighbour's.
TEST(SchemaValidator, EachMemberMeetsItsOwnPropertysSchema) {
  // For n = 3 the key is "aaa" and the neighbours are "baa", "aba" and "aab". For n = 0 the key is
  // the empty string and there are no neighbours, so just the key itself is tested.
  for (std::size_t n = 0; n <= 10; ++n) {
    // Parentheses select the fill constructor; braces would be taken as a list of characters.
    const std::string key(n, 'a');
    // The key demands an integer while its neighbours demand strings, so a lookup that lands on
    // the wrong property turns a pass into a failure and the reverse.
    boost::json::object properties{{key, boost::json::object{{"type", "integer"}}}};
    std::vector<std::string> neighbours;
    for (std::size_t k = 0; k < n; ++k) {
      neighbours.push_back(key);
      // Changes the copy just pushed; key itself stays all 'a' for the next round.
      neighbours.back()[k] = 'b';
      properties[neighbours.back()] = boost::json::object{{"type", "string"}};
    }
    auto validator = SchemaValidator::compile(boost::json::object{{"properties", properties}});
    ASSERT_TRUE(validator) << n;
    for (const auto& other : neighbours) {
      EXPECT_TRUE(validator->is_valid(boost::json::object{{other, "s"}})) << other;
      EXPECT_FALSE(validator->is_valid(boost::json::object{{other, 1}})) << other;
    }
    EXPECT_TRUE(validator->is_valid(boost::json::object{{key, 1}})) << n;
    auto err = validator->validate(boost::json::object{{key, "s"}});
    ASSERT_TRUE(err) << n;
    // With the empty key this expects "/", which points to a member named "", whereas "" would
    // mean the root.
    EXPECT_EQ(err->instance_path, "/" + key);
  }
}

TEST(SchemaValidator, RefusesSchemasItCannotHonour) {
  struct Case {
    std::string schema;
    std::string error;
  };
  // Locations here point into the schema and start with "#", unlike instance paths. They run down
  // to the offending keyword, so a dangling $ref is reported where it is written and not at its
  // target; a bad root gives plain "#".
  const std::vector<Case> cases = {
      {R"({"type":"integr"})", R"(schema at "#/type": "type" must name JSON types)"},
      {R"({"properties":{"a":{"minimum":"1"}}})", R"(schema at "#/properties/a/minimum": "minimum" must be a number)"},
      {R"({"pattern":"("})", R"(schema at "#/pattern": "pattern" is not a regular expression)"},
      {R"({"$ref":"other.json#/a"})",
       R"(schema at "#/$ref": only references within the document ("#...") are supported)"},
      {R"({"$ref":"#/$defs/none"})", R"(schema at "#/$ref": the reference "#/$defs/none" names nothing in the document)"},
      {R"({"$id":"https://x.test/s"})", R"(schema at "#/$id": "$id" is not supported)"},
      {R"({"anyOf":[]})", R"(schema at "#/anyOf": "anyOf" must be a non-empty array of schemas)"},
      {"3", R"(schema at "#": a schema must be an object or a boolean)"},
  };
  for (const auto& c : cases) {
    auto v = SchemaValidator::compile(boost::json::parse(c.schema));
    ASSERT_FALSE(v) << c.schema;
    EXPECT_EQ(v.error().message, c.error);
  }
}

TEST(SchemaValidator, RecursiveReferencesAndThePublishedDocuments) {
  // "#" refers back to the whole schema, so each next node must meet the same rules. Since next is
  // not required, a list ends at a node without it.
  auto list = compiled(R"({"type":"object","properties":{"next":{"$ref":"#"}},"required":["v"]})");
  EXPECT_TRUE(list.is_valid(boost::json::parse(R"({"v":1,"next":{"v":2}})")));
  auto deep = list.validate(boost::json::parse(R"({"v":1,"next":{"v":2,"next":{}}})"));
  ASSERT_TRUE(deep);
  // The third node lacks "v". The path names the object that misses the member, not the member
  // itself.
  EXPECT_EQ(deep->instance_path, "/next/next");

  auto windows = SchemaValidator::compile(list_windows_output_schema());
  // Also shows that the schema uses nothing the compiler refuses, such as $id or a reference
  // outside the document.
  ASSERT_TRUE(windows);
  auto err = windows->validate(boost::json::parse(
      R"({"windows":[{"window_id":1,"pid":-1,"app_name":"a","title":"t","is_on_screen":true,"z_index":null,"bounds":{"x":0,"y":0,"width":1,"height":1}}]})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->instance_path, "/windows/0/pid");
  EXPECT_EQ(err->message, "-1 is less than the minimum of 0");
}

}  // namespace
}  // namespace quv::contract
