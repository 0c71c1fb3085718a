/*
 * Checks that one field table in a struct drives the reader, the writer and the published JSON
 * Schema alike. Small structs carry a name, rules and a tuple of field entries as static
 * constants, and the tests compare what is made from them with literal JSON. Schemas are mostly
 * compared as sorted text, so the order in which they are built does not matter. The last test
 * covers the key sorting itself. The topic text is mutable and shared by the whole process, and
 * one test changes it.
 */
#include "base/json_schema.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json_indent.hpp"
#include "base/json_tree.hpp"

namespace velmoran::json {
namespace {

std::string sorted(const boost::json::object& o) { return write_sorted(boost::json::value(o)); }

TEST(JsonSchema, NullableForms) {
  struct Case {
    std::string schema;
    std::string nullable;
  };
  // Null is added where the schema has room for it: once in a type list, and also in an enum
  // beside it. A const becomes an enum of two values. A oneOf is wrapped whole, since it asks for
  // exactly one match and a null branch inside would clash with {}, which accepts null too. Where
  // there is no type to extend, as in {"minimum":1}, an anyOf goes round it.
  const std::vector<Case> cases = {
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":["integer","string"]})", R"({"type":["integer","string","null"]})"},
      {R"({"type":["integer","null"]})", R"({"type":["integer","null"]})"},
      {R"({"enum":["a","b"],"type":"string"})", R"({"enum":["a","b",null],"type":["string","null"]})"},
      {R"({"const":"a"})", R"({"enum":["a",null]})"},
      {R"({"oneOf":[{},{}]})", R"({"anyOf":[{"oneOf":[{},{}]},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"string"}]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"minimum":1})", R"({"anyOf":[{"minimum":1},{"type":"null"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(nullable(boost::json::parse(c.schema).as_object())), c.nullable) << c.schema;
  }
}

enum class Tone { low, high };
// The names stand in the order of the enumerators; swapping them would swap what Tone::low and
// Tone::high are written as.
constexpr auto json_enum(Tone) { return EnumSpec<Tone, 2>{{"low", "high"}, std::nullopt, false, "How loud."}; }

// Takes the place of the schema derived from the member's type: zeta, of the same type, gets a
// uint32 format and a minimum of 0.
boost::json::object fixed() { return {{"type", "integer"}, {"minimum", 1}}; }

struct Inner {
  double at = 0;
  static constexpr std::string_view json_name = "Inner";
  // No rule on unknown keys is set, so the schema made from Inner says nothing of
  // additionalProperties.
  static constexpr auto json_rules = Rules{.byte_ordered = true, .fewer_elements = true};
  static constexpr auto json_fields = std::tuple{required("at", &Inner::at)};
};

struct Sample {
  std::uint32_t zeta = 0;
  std::optional<std::string> alpha;
  std::vector<Tone> tones;
  std::optional<Inner> inner;
  std::uint32_t fixed_one = 1;
  static constexpr std::string_view json_name = "Sample";
  static constexpr std::string_view json_description = "A sample.";
  static constexpr auto json_rules = Rules{.byte_ordered = true, .refuse_unknown = true,
                                           .whole_array = true, .fewer_elements = true};
  // Array input, the required list and the names in unknown-field messages follow this order,
  // while the written members come out sorted by name. Moving an entry changes which array element
  // fills it.
  static constexpr auto json_fields = std::tuple{
      required("zeta", &Sample::zeta).describe("Last by name, first declared."),
      omittable("alpha", &Sample::alpha),
      defaulted("tones", &Sample::tones, +[] { return std::vector<Tone>{Tone::high}; }),
      omittable("inner", &Sample::inner),
      required("fixed_one", &Sample::fixed_one).with_schema(&fixed)};
};

struct Empty {
  static constexpr std::string_view json_name = "Empty";
  static constexpr auto json_rules = Rules{.refuse_unknown = true};
  static constexpr auto json_fields = std::tuple{};
};

TEST(JsonSchema, OneTableGivesReaderWriterAndSchema) {
  // Omittable and defaulted fields stay out of required, and Inner's schema is put in place with
  // null added to its type.
  EXPECT_EQ(
      write_sorted(boost::json::value(root_schema<Sample>({kDraft202012, nullptr}))),
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)"
      R"("description":"A sample.","properties":{"alpha":{"type":["string","null"]},)"
      R"("fixed_one":{"minimum":1,"type":"integer"},)"
      R"("inner":{"properties":{"at":{"format":"double","type":"number"}},"required":["at"],"type":["object","null"]},)"
      R"("tones":{"default":["high"],"items":{"description":"How loud.","enum":["low","high"],"type":"string"},"type":"array"},)"
      R"("zeta":{"description":"Last by name, first declared.","format":"uint32","minimum":0,"type":"integer"}},)"
      R"("required":["zeta","fixed_one"],"title":"Sample","type":"object"})");

  Sample s{7, std::nullopt, {Tone::low}, Inner{std::nan("")}, 2};
  EXPECT_EQ(write(s), R"({"fixed_one":2,"inner":{"at":null},"tones":["low"],"zeta":7})");

  auto read_one = [](std::string_view text) {
    auto r = read_tree<Sample>(boost::json::parse(text));
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(read_one(R"({"zeta":1,"fixed_one":1,"other":1})"),
            "unknown field `other`, expected one of `zeta`, `alpha`, `tones`, `inner`, `fixed_one`");
  // Four elements are one short of the five fields and six are one too many; the two failures are
  // worded differently.
  EXPECT_EQ(read_one(R"([1,null,[],null])"), "invalid length 4, expected struct Sample with 5 elements");
  EXPECT_EQ(read_one(R"([1,null,[],null,1,2])"), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(read_one(R"({"zeta":1,"fixed_one":1,"tones":[{"low":{}}]})"),
            "invalid type: map, expected unit variant");
  EXPECT_EQ(read_one(R"({"zeta":1,"fixed_one":1})"), "");
  EXPECT_EQ(read_tree<Empty>(boost::json::parse(R"({"a":1})")).error().message,
            "unknown field `a`, there are no fields");
}

struct Listed {
  std::optional<std::string> note;
  std::optional<Tone> tone;
  std::map<std::string, boost::json::value> extra;
  static constexpr std::string_view json_name = "Listed";
  static constexpr auto json_extra = &Listed::extra;
  // always_listed puts note under required though it may be null, and gives its null as an anyOf
  // branch. The plain optional tone gets null in both its type list and its enum.
  static constexpr auto json_fields =
      std::tuple{optional("note", &Listed::note).always_listed(), optional("tone", &Listed::tone)};
};

TEST(JsonSchema, AlwaysListedMembersAndExtraMembers) {
  EXPECT_EQ(sorted(schema_of<Listed>()),
            R"({"additionalProperties":true,"properties":{)"
            R"("note":{"anyOf":[{"type":"string"},{"type":"null"}]},)"
            R"("tone":{"description":"How loud.","enum":["low","high",null],"type":["string","null"]}},)"
            R"("required":["note"],"type":"object"})");
}

std::string g_topics = "a, b";
std::string topic_text() { return "One of: " + g_topics + "."; }

// Unknown keys skipped and said to be admitted; a description made as the
// schema is, so it follows what the program holds then.
struct Open {
  std::optional<std::string> topic;
  static constexpr std::string_view json_name = "Open";
  static constexpr auto json_rules = Rules{.stated_unknown = UnknownKeys::admitted};
  // The table is a compile-time constant, so it holds the address of topic_text rather than a
  // text; calling it for each schema lets a later g_topics show.
  static constexpr auto json_fields = std::tuple{optional("topic", &Open::topic).describe_with(&topic_text)};
};

// Read the same way, published closed: a check before the reader refuses
// the keys it does not name.
struct Checked {
  std::optional<std::string> topic;
  static constexpr std::string_view json_name = "Checked";
  static constexpr auto json_rules = Rules{.stated_unknown = UnknownKeys::refused};
  static constexpr auto json_fields = std::tuple{optional("topic", &Checked::topic)};
};

TEST(JsonSchema, OpenRecordsAndDescriptionsMadeAtRunTime) {
  EXPECT_EQ(sorted(schema_of<Open>()),
            R"({"additionalProperties":true,"properties":{"topic":{"description":"One of: a, b.",)"
            R"("type":["string","null"]}},"type":"object"})");
  // Has to follow the check above, which expects the two initial topics.
  g_topics = "a, b, c";
  EXPECT_EQ(schema_of<Open>().at("properties").at("topic").at("description"), "One of: a, b, c.");
  EXPECT_EQ(read_tree<Open>(boost::json::parse(R"({"topic":"a","other":1})"))->topic, "a");
  EXPECT_EQ(sorted(schema_of<Checked>()),
            R"({"additionalProperties":false,"properties":{"topic":{"type":["string","null"]}},"type":"object"})");
  EXPECT_EQ(read_tree<Checked>(boost::json::parse(R"({"topic":"a","other":1})"))->topic, "a");
}

TEST(JsonTree, SortsKeysAtEveryDepth) {
  // A prefix sorts before the longer key, so "a" comes before "ab"; the object inside the array is
  // sorted too.
  auto v = boost::json::parse(R"({"b":[{"z":1,"a":2}],"ab":1,"a":{"y":1.5,"x":null}})");
  EXPECT_EQ(write_sorted(v), R"({"a":{"x":null,"y":1.5},"ab":1,"b":[{"a":2,"z":1}]})");
  EXPECT_EQ(write_indented(v, KeyOrder::sorted),
            "{\n  \"a\": {\n    \"x\": null,\n    \"y\": 1.5\n  },\n  \"ab\": 1,\n"
            "  \"b\": [\n    {\n      \"a\": 2,\n      \"z\": 1\n    }\n  ]\n}");
  EXPECT_TRUE(write_indented(v).starts_with("{\n  \"b\": ["));
  // Sorts in place, so it must come after the check that the default order keeps "b" first.
  sort_keys(v);
  EXPECT_EQ(serialize(v), R"({"a":{"x":null,"y":1.5},"ab":1,"b":[{"a":2,"z":1}]})");
}

}  // namespace
}  // namespace velmoran::json
