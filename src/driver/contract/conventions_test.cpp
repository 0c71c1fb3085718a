/*
 * Pins the exact error texts of the record reader and the exact JSON of finished schemas, so a
 * change in wording or in a finishing rule shows up as a string mismatch. Small records declared
 * beside the tests supply one shape each: a single required member, two, none, an optional
 * enumeration, nested and open records. Reader tests build a JSON text, read it as one of these
 * records and compare the message. Schema tests either parse a schema literal and run one pass on
 * it, or generate a record's schema through input_schema_for. Results are compared as key-sorted
 * text.
 */
#include "driver/contract/conventions.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

struct Text {
  std::string text;
  static constexpr std::string_view json_name = "Text";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{required("text", &Text::text)};
};

struct Flag {
  bool flag = false;
  static constexpr std::string_view json_name = "Flag";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{required("flag", &Flag::flag)};
};

TEST(ReaderTexts, NameTheValueFound) {
  struct Case {
    std::string value;
    std::string found;
  };
  // Numbers are reported from the parsed value, not echoed: 1e3 comes back as 1000.0, and 2.0
  // keeps its fraction so that it still reads as floating point. 18446744073709551615 is the
  // largest unsigned 64-bit integer and must not turn negative or become floating point. Quotes
  // and newlines inside a string are escaped again in the message.
  const std::vector<Case> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.0", "floating point `2.0`"},
      {"-0.5", "floating point `-0.5`"},
      {"1e3", "floating point `1000.0`"},
      {"\"x\"", "string \"x\""},
      {R"("say \"hi\"\n")", R"(string "say \"hi\"\n")"},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
  };
  // Booleans are read where a text is wanted, everything else where a flag is.
  for (const auto& c : cases) {
    // Every case has to be a type mismatch. Flag would accept true and produce no error, so the
    // two booleans go to Text, and the strings, which Text would accept, go to Flag.
    bool boolean = c.value == "true" || c.value == "false";
    EXPECT_EQ(boolean ? test::tree_error<Text>(R"({"text":)" + c.value + "}")
                      : test::tree_error<Flag>(R"({"flag":)" + c.value + "}"),
              "invalid type: " + c.found + (boolean ? ", expected a string" : ", expected a boolean"))
        << c.value;
  }
}

struct One {
  bool a = false;
  static constexpr std::string_view json_name = "One";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{required("a", &One::a)};
};
struct Two {
  bool a = false, b = false;
  static constexpr std::string_view json_name = "Two";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{required("a", &Two::a), required("b", &Two::b)};
};
struct None {
  static constexpr std::string_view json_name = "None";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{};
};

// The wording depends on how many names the record has: one stands alone, two are joined by "or",
// none has its own sentence. In array form a short list names the struct and its element count,
// singular for One, while a long list gets the "fewer elements" text because kClosedRules sets
// fewer_elements.
TEST(ReaderTexts, ListTheAcceptedNames) {
  EXPECT_EQ(test::tree_error<One>(R"({"c":1})"), "unknown field `c`, expected `a`");
  EXPECT_EQ(test::tree_error<Two>(R"({"c":1})"), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(test::tree_error<None>(R"({"c":1})"), "unknown field `c`, there are no fields");
  EXPECT_EQ(test::tree_error<Two>(R"({"a":true})"), "missing field `b`");
  EXPECT_EQ(test::tree_error<Two>("[true]"), "invalid length 1, expected struct Two with 2 elements");
  EXPECT_EQ(test::tree_error<One>("[true,false]"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(test::tree_error<One>("[]"), "invalid length 0, expected struct One with 1 element");
}

// The names stand in enumerator order, so "auto" reads as auto_, whose underscore is there because
// auto is a C++ keyword.
enum class Motion : std::uint8_t { auto_, on, off };
constexpr auto json_enum(Motion) { return contract_enum<Motion, 3>({"auto", "on", "off"}); }

struct Pick {
  std::optional<Motion> motion;
  static constexpr std::string_view json_name = "Pick";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{optional("motion", &Pick::motion)};
};

TEST(ReaderTexts, AnOptionalEnumerationTakesNullAStringOrAOneKeyMap) {
  struct Case {
    std::string value;
    std::optional<Motion> read;
    std::string error;
  };
  // Null leaves the optional empty, while an object must hold exactly one key, so both {} and two
  // keys fail with the same text. The key's value must be null: {"on":true} names the variant
  // correctly and is still refused. Matching is case sensitive, hence the error for "Auto".
  const std::vector<Case> cases = {
      {"null", std::nullopt, ""},
      {"\"auto\"", Motion::auto_, ""},
      {R"({"on":null})", Motion::on, ""},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"on":null,"off":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"on":true})", std::nullopt, "invalid type: boolean `true`, expected unit variant"},
      {"7", std::nullopt, "invalid type: integer `7`, expected string or map"},
      {"\"Auto\"", std::nullopt, "unknown variant `Auto`, expected one of `auto`, `on`, `off`"},
  };
  for (const auto& c : cases) {
    auto r = read_tree<Pick>(boost::json::parse(R"({"motion":)" + c.value + "}"));
    // A successful read counts as the empty message, so this one comparison also catches a case
    // that should have failed but was read, and the reverse.
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.value;
    // The value exists only after a successful read; for failing cases the `read` column is just a
    // filler.
    if (r) {
      EXPECT_EQ(r->motion, c.read) << c.value;
    }
  }
}

// Sorting the keys makes the comparison independent of the order in which a pass inserts them, so
// expected texts must list their keys in byte order too. Arrays keep their own order.
std::string sorted(const boost::json::value& v) { return json::write_sorted(v); }

TEST(Finishing, InputPassMakesSchemasPortable) {
  struct Case {
    std::string schema, finished;
  };
  // A null default goes, but "auto" stays although its type list loses null. Null is removed from
  // type lists and enum lists only: the anyOf alternative of a nullable member survives. In the
  // last case the nested ["object","null"] collapses to "object" and still gains the three object
  // keys, so a nullable object is completed like a plain one.
  const std::vector<Case> cases = {
      {R"({"type":["integer","null"],"default":null,"minimum":1,"title":"T"})",
       R"({"minimum":1,"type":"integer"})"},
      {R"({"type":["string","null"],"default":"auto"})", R"({"default":"auto","type":"string"})"},
      {R"({"const":"desktop"})", R"({"enum":["desktop"],"type":"string"})"},
      {R"({"type":["string","null"],"enum":["on","off",null]})", R"({"enum":["on","off"],"type":"string"})"},
      {R"({"type":"object"})", R"({"additionalProperties":true,"properties":{},"required":[],"type":"object"})"},
      {R"({"type":"object","additionalProperties":false})",
       R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"type":"object","properties":{"a":{"type":["object","null"],"description":"kept"}}})",
       R"({"additionalProperties":true,"properties":{"a":{"additionalProperties":true,"description":"kept",)"
       R"("properties":{},"required":[],"type":"object"}},"required":[],"type":"object"})"},
  };
  for (const auto& c : cases) {
    auto v = boost::json::parse(c.schema);
    normalise_input_schema(v);
    EXPECT_EQ(sorted(v), c.finished) << c.schema;
  }
}

// Its only member is optional and its inner record has no fields, so "required" is empty both at
// the root and one level down, which is what tells a root-only removal from a deep one.
struct Nested {
  std::optional<None> inner;
  static constexpr std::string_view json_name = "Nested";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{optional("inner", &Nested::inner)};
};

// Leaving out an empty "required" touches the root only, and never a list
// that names something.
TEST(Finishing, AnEmptyRequiredListIsLeftOutAtTheRootOnly) {
  EXPECT_EQ(sorted(input_schema_for<Nested>(false, EmptyRequired::left_out)),
            R"({"additionalProperties":false,"properties":{"inner":{"additionalProperties":false,)"
            R"("properties":{},"required":[],"type":"object"}},"type":"object"})");
  // By default the root keeps its empty list. Only the tail is compared: the two closing braces
  // end "inner" and "properties", so the "required" after them is the root's.
  EXPECT_TRUE(sorted(input_schema_for<Nested>(false)).ends_with(R"(}},"required":[],"type":"object"})"));
  EXPECT_EQ(sorted(input_schema_for<Text>(false, EmptyRequired::left_out)),
            R"({"additionalProperties":false,"properties":{"text":{"type":"string"}},"required":["text"],)"
            R"("type":"object"})");
}

// Covers the two kinds of openness: kOpenRules makes the record itself state that extra keys are
// admitted, while `args` holds any JSON value and publishes only the bare object schema plus its
// description.
struct Step {
  std::optional<std::string> tool;
  std::optional<boost::json::value> args;
  static constexpr std::string_view json_name = "Step";
  static constexpr auto json_rules = kOpenRules;
  static constexpr auto json_fields = std::tuple{
      optional("tool", &Step::tool),
      optional("args", &Step::args).with_schema(&object_schema).describe("Free arguments.")};
};

// Puts an open record and a closed one under a closed root, with None two levels down through
// Nested.
struct Batch {
  std::optional<Step> step;
  std::optional<Nested> nested;
  static constexpr std::string_view json_name = "Batch";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields =
      std::tuple{optional("step", &Batch::step), optional("nested", &Batch::nested)};
};

// As declared, nothing below the root is filled in: a free object stays
// bare, an open record says it is open, a closed one says it is closed; the
// root still names its properties and, unless left out, its empty list.
TEST(Finishing, AsDeclaredFillsInTheRootOnly) {
  // An unfinished document that both expectations complete. It can be shared because "required"
  // and "type" sort after "properties", so the two forms differ only at the end. The innermost
  // None has neither "properties" nor "required" here, whereas the completed form would give it
  // both, empty.
  const std::string inner =
      R"({"additionalProperties":false,"properties":{"nested":{"additionalProperties":false,"properties":)"
      R"({"inner":{"additionalProperties":false,"type":"object"}},"type":"object"},)"
      R"("step":{"additionalProperties":true,"properties":{"args":{"description":"Free arguments.",)"
      R"("type":"object"},"tool":{"type":"string"}},"type":"object"}},)";
  EXPECT_EQ(sorted(input_schema_for<Batch>(false, EmptyRequired::listed, Inner::as_declared)),
            inner + R"("required":[],"type":"object"})");
  EXPECT_EQ(sorted(input_schema_for<Batch>(false, EmptyRequired::left_out, Inner::as_declared)),
            inner + R"("type":"object"})");
  // None has no objects below its root, so both modes must give the same document.
  EXPECT_EQ(sorted(input_schema_for<None>(false, EmptyRequired::left_out, Inner::as_declared)),
            sorted(input_schema_for<None>(false, EmptyRequired::left_out)));
}

// GoogleTest runs each statement in a child process and matches its standard error against a
// regular expression, hence the escaped brackets. Zero non-null types and two are both refused,
// since neither leaves a single type to collapse to.
TEST(FinishingDeathTest, InputPassStopsOnAFaultyDeclaration) {
  auto finish = [](std::string_view text) {
    auto v = boost::json::parse(text);
    normalise_input_schema(v);
  };
  EXPECT_DEATH(finish(R"({"type":["null"]})"), R"(exactly one non-null type, got \["null"\])");
  EXPECT_DEATH(finish(R"({"type":["string","integer"]})"),
               R"(exactly one non-null type, got \["string","integer"\])");
  EXPECT_DEATH(finish(R"({"const":3})"), "schema const must be a string, got 3");
}

// Under "properties" the keys "description" and "title" are property names and survive, but the
// schemas they hold are cleaned, so the second becomes {}. Unlike the input pass, this one leaves
// the nullable type list and the boolean const alone.
TEST(Finishing, OutputPassDropsTheDocumentationOnly) {
  auto v = boost::json::parse(
      R"({"title":"R","description":"d","type":["object","null"],"const":false,"default":1,)"
      R"("properties":{"description":{"type":"string","description":"x"},"title":{"title":"t"}},)"
      R"("anyOf":[{"description":"y","type":"null"}]})");
  normalise_output_schema(v);
  EXPECT_EQ(sorted(v),
            R"({"anyOf":[{"type":"null"}],"const":false,"default":1,)"
            R"("properties":{"description":{"type":"string"},"title":{}},"type":["object","null"]})");

  auto formats = boost::json::parse(
      R"({"format":"uint32","minimum":0,"items":{"format":"int64"},"properties":{"x":{"format":"double"},"d":{"format":"uint64"}}})");
  // drop_numeric_format handles one schema object; apply_everywhere carries it into "items" and
  // "properties". The int64 format stays because it is not among those dropped.
  json::apply_everywhere(formats.as_object(), &drop_numeric_format);
  EXPECT_EQ(sorted(formats), R"({"items":{"format":"int64"},"minimum":0,"properties":{"d":{},"x":{}}})");
}

TEST(Finishing, ValidationBoundsGoWhereTheTypeTakesThem) {
  struct Case {
    std::string schema, type, keyword;
    std::string bounded;
  };
  // The match runs one way: a "number" bound reaches an integer schema, but an "integer" bound
  // leaves a number schema unchanged. A type list counts if it holds the type, and a schema
  // without "type" is never touched.
  const std::vector<Case> cases = {
      {R"({"type":"integer"})", "number", "minimum", R"({"minimum":1,"type":"integer"})"},
      {R"({"type":["number","null"]})", "number", "maximum", R"({"maximum":1,"type":["number","null"]})"},
      {R"({"type":"array"})", "string", "minLength", R"({"type":"array"})"},
      {R"({"type":"array"})", "array", "minItems", R"({"minItems":1,"type":"array"})"},
      {R"({"type":"number"})", "integer", "minimum", R"({"type":"number"})"},
      {R"({"anyOf":[]})", "number", "minimum", R"({"anyOf":[]})"},
  };
  for (const auto& c : cases) {
    auto s = boost::json::parse(c.schema).as_object();
    insert_validation_bound(s, c.type, c.keyword, 1);
    EXPECT_EQ(sorted(s), c.bounded) << c.schema << " " << c.type << " " << c.keyword;
  }
}

}  // namespace
}  // namespace quv::contract
