/*
 * Exercises the record reader and writer by turning short JSON texts into small typed records and
 * comparing what is written back, or the error message, with an exact string. The struct types are
 * fixtures whose json_fields tables and json_ constants steer the library. Values arrive on two
 * paths: Document::parse followed by read, which takes integer tags and gives no place in its
 * errors, and read_text, which wants string tags and can add a line and column. Most tests loop
 * over a local table of cases, so a new behavior usually needs one more row.
 */
#include "base/json_record.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json_tree.hpp"

namespace velmoran::json {
namespace {

enum class Mode { prompt, steer, follow_up };
// The argument only selects the overload; its value is unused. Names stand in enumerator order, so
// Mode::steer, the second, is written as "steer". A new enumerator needs its name at the same
// place and the count 3 raised.
constexpr auto json_enum(Mode) { return EnumSpec<Mode, 3>{{"prompt", "steer", "follow_up"}}; }

struct Image {
  std::string mime_type;
  std::string data;
  // An empty n is still written, as "n":null, because its table entry is optional and not
  // omittable.
  std::optional<std::uint32_t> n;
  static constexpr std::string_view json_name = "Image";
  static constexpr auto json_fields = std::tuple{
      required("mime_type", &Image::mime_type), required("data", &Image::data),
      optional("n", &Image::n)};
  friend bool operator==(const Image&, const Image&) = default;
};

struct Say {
  static constexpr std::string_view json_tag = "say";
  std::uint64_t id = 0;
  std::string text;
  Mode mode = Mode::prompt;
  std::vector<Image> images;
  // Table order is both the order of keys when written and the order of elements in the array
  // form. The default for mode is steer while the member initializer is prompt, so a text without
  // "mode" shows which of the two the reader applied.
  static constexpr auto json_fields = std::tuple{
      required("id", &Say::id), required("text", &Say::text),
      defaulted("mode", &Say::mode, +[] { return Mode::steer; }),
      defaulted("images", &Say::images)};
  friend bool operator==(const Say&, const Say&) = default;
};

struct Ping {
  static constexpr std::string_view json_tag = "ping";
  std::uint64_t id = 0;
  static constexpr auto json_fields = std::tuple{required("id", &Ping::id)};
  friend bool operator==(const Ping&, const Ping&) = default;
};

// Last alternative of Message and the one an unknown tag such as "nope" ends up in; it has no
// fields, so the other members of that object are dropped.
struct Other {
  static constexpr std::string_view json_tag = "other";
  static constexpr auto json_fields = std::tuple{};
  friend bool operator==(const Other&, const Other&) = default;
};

struct Message : std::variant<Say, Ping, Other> {
  using variant::variant;
  static constexpr std::string_view json_name = "Message";
  static constexpr std::string_view json_tag_key = "type";
  static constexpr bool json_catch_all = true;
};

// A parse failure is passed on as the error of the result, so callers check one place. The Message
// owns its strings and vectors and therefore outlives the local document.
Result<Message> read_message(std::string text) {
  auto doc = Document::parse(std::move(text));
  if (!doc) return fail(doc.error().message());
  return read<Message>(doc->root());
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  // The tag stands behind another key here, so the reader cannot count on meeting it first. The
  // unknown "x" is skipped with its nested content, and "mode" and "images" are absent to bring in
  // their defaults.
  auto m = read_message(R"({"text":"hi","type":"say","id":3,"x":{"y":[1]}})");
  ASSERT_TRUE(m) << m.error().message;
  const auto& say = std::get<Say>(*m);
  EXPECT_EQ(say.text, "hi");
  EXPECT_EQ(say.mode, Mode::steer);
  // Writing puts the tag first, then the fields in table order, and spells out defaulted fields
  // even though the input had none.
  EXPECT_EQ(write(*m), R"({"type":"say","id":3,"text":"hi","mode":"steer","images":[]})");
  EXPECT_EQ(serialize(to_value_of(*m)), write(*m));

  // In the array form the tag is element 0 and the fields follow by position. The nested Image is
  // an array as well, without a tag, and its closing null leaves n empty.
  auto a = read_message(R"(["say",4,"yo","prompt",[["image/png","AA==",null]]])");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(std::get<Say>(*a).images.at(0).mime_type, "image/png");
  EXPECT_EQ(write(*a),
            R"({"type":"say","id":4,"text":"yo","mode":"prompt","images":[{"mime_type":"image/png","data":"AA==","n":null}]})");
}

// Each row pins one complete message. Lengths count the elements after the tag, so ["ping"] has
// length 0 and ["ping",1,2] has length 2. A number with a fraction part is refused for an integer
// field even when whole, as 3.0 is, and enum names are case-sensitive, so "Steer" is unknown.
TEST(JsonRecord, Failures) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":"say","id":3})", "missing field `text`"},
      {R"({"type":"say","id":3,"id":4,"text":""})", "duplicate field `id`"},
      {R"({"type":"say","id":-1,"text":""})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"say","id":3.0,"text":""})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"say","id":1,"text":"","mode":"Steer"})",
       "unknown variant `Steer`, expected one of `prompt`, `steer`, `follow_up`"},
      {R"({"type":"say","id":1,"text":"","mode":null})",
       "invalid type: null, expected string or map"},
      {R"({"type":"say","id":1,"text":"","images":[5]})",
       "invalid type: integer `5`, expected struct Image"},
      {R"({"id":1})", "missing field `type`"},
      {R"({"type":"ping","type":"ping","id":1})", "duplicate field `type`"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"(["ping"])", "invalid length 0, expected struct ping with 1 element"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Message"},
  };
  for (const auto& c : cases) {
    auto m = read_message(c.text);
    // ASSERT leaves the test at once, so error() is not reached on a result that holds a value.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, c.error) << c.text;
  }
  // An unknown tag takes the catch-all alternative.
  auto other = read_message(R"({"type":"nope","z":1})");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<Other>(*other));
  // An integer tag is the index of the alternative: Say is 0, Ping 1, Other 2. So [1,9] is a Ping
  // whose id is 9.
  auto by_index = read_message(R"([1,9])");
  ASSERT_TRUE(by_index);
  EXPECT_EQ(std::get<Ping>(*by_index).id, 9u);
}

// A tagged record inside a tagged record, with keys left out when empty.
struct Loud {
  static constexpr std::string_view json_tag = "loud";
  std::string text;
  std::optional<std::string> note;
  bool urgent = false;
  std::map<std::string, std::uint64_t> counts;
  std::optional<std::array<float, 2>> at;
  // Returns true when the key is to be left out. The empty test comes first and guards the
  // dereferences behind it. A point with one bad coordinate, such as {NAN, 1.0}, goes as a whole,
  // since JSON has no number for NaN or infinity.
  static bool no_point(const std::optional<std::array<float, 2>>& p) {
    return !p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1]);
  }
  static constexpr auto json_fields = std::tuple{
      required("text", &Loud::text), omittable("note", &Loud::note),
      omittable("urgent", &Loud::urgent), omittable("counts", &Loud::counts),
      omittable("at", &Loud::at, &Loud::no_point)};
  friend bool operator==(const Loud&, const Loud&) = default;
};
struct Quiet {
  static constexpr std::string_view json_tag = "quiet";
  static constexpr auto json_fields = std::tuple{};
  friend bool operator==(const Quiet&, const Quiet&) = default;
};
// Plays two parts: json_tag "said" is its name as an alternative of Outer, and json_tag_key "kind"
// is where it looks for its own alternatives. Both tags land in one flat object,
// {"type":"said","kind":"quiet"}, so the two keys must differ.
struct Kind : std::variant<Loud, Quiet> {
  using variant::variant;
  static constexpr std::string_view json_name = "Kind";
  static constexpr std::string_view json_tag = "said";
  static constexpr std::string_view json_tag_key = "kind";
  static constexpr bool json_catch_all = false;
};
struct Outer : std::variant<Ping, Kind> {
  using variant::variant;
  static constexpr std::string_view json_name = "Outer";
  static constexpr std::string_view json_tag_key = "type";
  static constexpr bool json_catch_all = false;
};

// Omittable keys vanish at their empty value: no note, false, an empty map, or a point that
// no_point rejects. An engaged but empty note is not absent and is written as "". The counts are
// given as b, a and come out as a, b because std::map sorts its keys.
TEST(JsonRecord, NestedTagsAndLeftOutKeys) {
  struct Case {
    Outer value;
    const char* text;
  } cases[] = {
      {Kind(Loud{"a"}), R"({"type":"said","kind":"loud","text":"a"})"},
      {Kind(Loud{"a", "", true, {{"b", 2}, {"a", 1}}, std::array{10.0F, 0.1F}}),
       R"({"type":"said","kind":"loud","text":"a","note":"","urgent":true,"counts":{"a":1,"b":2},"at":[10.0,0.1]})"},
      {Kind(Loud{"a", {}, false, {}, std::array{NAN, 1.0F}}),
       R"({"type":"said","kind":"loud","text":"a"})"},
      {Kind(Quiet{}), R"({"type":"said","kind":"quiet"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.text);
    // Only the outer tag is reported, not the "loud" or "quiet" beneath it.
    EXPECT_EQ(tag_of(c.value), "said");
  }
  // The generic value holds floats widened to 64 bits.
  EXPECT_EQ(serialize(to_value_of(cases[1].value)),
            R"({"type":"said","kind":"loud","text":"a","note":"","urgent":true,"counts":{"a":1,"b":2},"at":[10.0,0.10000000149011612]})");
  // Case 1 is left out because the two forms differ there: 0.1F is written directly as 0.1, but as
  // 0.10000000149011612 once widened to a double.
  for (int k : {0, 2, 3}) EXPECT_EQ(serialize(to_value_of(cases[k].value)), write(cases[k].value));
  // Case 2 cannot make the round trip: its NaN point is dropped on writing and reads back as an
  // empty optional.
  for (int k : {0, 1, 3}) {
    auto back = read_text<Outer>(cases[k].text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, cases[k].value);
  }

  // Type 1 selects Kind and kind 0 selects Loud, by index. A repeated key in a map keeps the last
  // value, so {"x":1,"x":2} gives 2, whereas a repeated tag is an error. Trailing omittable
  // elements may be missing from an array or given as their empty values; null suits the optionals
  // but not the bool urgent.
  struct Read {
    const char* text;
    const char* result;  // written back, or the error
  } reads[] = {
      {R"({"kind":0,"text":"a","type":1,"counts":{"x":1,"x":2}})",
       R"({"type":"said","kind":"loud","text":"a","counts":{"x":2}})"},
      {R"([1,"loud","a"])", R"({"type":"said","kind":"loud","text":"a"})"},
      {R"([1,"loud","a",null,false,{},null])", R"({"type":"said","kind":"loud","text":"a"})"},
      {R"([1,0,"a",null,false,{},[1,2.5]])",
       R"({"type":"said","kind":"loud","text":"a","at":[1.0,2.5]})"},
      {R"({"type":1,"kind":"quiet","extra":[]})", R"({"type":"said","kind":"quiet"})"},
      {R"({"type":1,"text":"a"})", "missing field `kind`"},
      {R"({"type":1,"kind":"loud","kind":"loud","text":"a"})", "duplicate field `kind`"},
      {R"({"type":1,"kind":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":1,"kind":"Loud"})", "unknown variant `Loud`, expected `loud` or `quiet`"},
      {R"({"type":1,"kind":0,"text":"a","urgent":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":1,"kind":0,"text":"a","counts":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":1,"kind":0,"text":"a","at":[1]})",
       "invalid length 1, expected an array of length 2"},
      {R"({"type":1,"kind":0,"text":"a","at":[1,null]})", "invalid type: null, expected f32"},
  };
  for (const auto& r : reads) {
    auto doc = Document::parse(r.text);
    ASSERT_TRUE(doc) << r.text;
    auto v = read<Outer>(doc->root());
    EXPECT_EQ(v ? write(*v) : v.error().message, r.result) << r.text;
  }
}

// A record that keeps what it does not know, one member read its own way,
// and free JSON held as text.
enum class Shade { dark, light };
// Two names lead to Shade::dark, so "black" is accepted and written back as "dark". The error for
// an unknown name lists these three, not just the two that are written.
constexpr EnumName<Shade> kShadeNames[] = {
    {"dark", Shade::dark}, {"black", Shade::dark}, {"light", Shade::light}};
constexpr auto json_enum(Shade) {
  EnumSpec<Shade, 2> spec{{"dark", "light"}, std::nullopt, false};
  spec.accepted = kShadeNames;
  return spec;
}

// Stands in for the ordinary integer reader of one field. The type is tested before the value is
// taken, so the string "2" fails with the same text as 0. On failure err becomes the whole message
// and out keeps its old value.
bool read_positive(View v, std::int64_t& out, std::string& err) {
  if (v.type() != Type::u64 || v.as_u64() == 0) {
    err = "count must be positive";
    return false;
  }
  out = static_cast<std::int64_t>(v.as_u64());
  return true;
}

// Unknown members are collected in extra instead of being skipped, and are written after the
// fields in the key order of the map. The array form is refused for this record.
struct Open {
  std::int64_t count = 1;
  Shade shade = Shade::dark;
  std::optional<JsonText> blob;
  std::map<std::string, boost::json::value> extra;
  static constexpr std::string_view json_name = "Open";
  static constexpr auto json_extra = &Open::extra;
  static constexpr auto json_fields = std::tuple{
      required("count", &Open::count).read_with(&read_positive), required("shade", &Open::shade),
      omittable("blob", &Open::blob)};
  friend bool operator==(const Open&, const Open&) = default;
};

// Redeclares the tables to hide those of Open. Its count entry has no read_with, so the rule of
// read_positive does not apply here; the test below only writes this type.
struct SortedOpen : Open {
  static constexpr auto json_rules = Rules{.byte_ordered = true};
  static constexpr auto json_extra = &SortedOpen::extra;
  static constexpr auto json_fields = std::tuple{
      required("count", &SortedOpen::count), required("shade", &SortedOpen::shade),
      omittable("blob", &SortedOpen::blob)};
};

TEST(JsonRecord, ExtraMembersOwnReadersAndHeldText) {
  struct Case {
    const char* text;
    const char* result;  // written back, or the error
  } cases[] = {
      {R"({"z":[1],"count":2,"a":{"y":1,"x":2},"shade":"black"})",
       R"({"count":2,"shade":"dark","a":{"x":2,"y":1},"z":[1]})"},
      {R"({"count":0,"shade":"dark"})", "count must be positive"},
      {R"({"count":"2","shade":"dark"})", "count must be positive"},
      {R"({"count":1,"shade":"grey"})",
       "unknown variant `grey`, expected one of `dark`, `black`, `light`"},
      {R"({"count":1,"shade":{"light":{}}})", "invalid type: map, expected unit variant"},
      {R"({"count":1,"shade":"light","blob":{"b":[true,{"d":1,"c":null}],"a":1.5}})",
       R"({"count":1,"shade":"light","blob":{"a":1.5,"b":[true,{"c":null,"d":1}]}})"},
      {R"({"count":1,"shade":"light","blob":null})", R"({"count":1,"shade":"light"})"},
      {R"([1,"dark"])", "invalid type: sequence, expected struct Open"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto v = read<Open>(doc->root());
    EXPECT_EQ(v ? write(*v) : v.error().message, c.result) << c.text;
  }
  auto held = read_text<Open>(R"({"count":1,"shade":"light","blob":[ 1, "two" ]})");
  ASSERT_TRUE(held) << held.error().message;
  // The held text is the value written anew, not a slice of the input: the blanks inside the
  // brackets are gone. In the table above, object keys in a blob come out sorted too.
  EXPECT_EQ(held->blob->text, R"([1,"two"])");

  // Written in byte order, the extra members stand among the fields; one
  // that bears a field's name gives way to the field.
  SortedOpen sorted;
  sorted.count = 3;
  // The map says 9 for "count" and the output shows 3, the value of the field. The null under "zz"
  // is a real value and is written, unlike an empty blob.
  sorted.extra = {{"a", 1}, {"count", 9}, {"r", true}, {"zz", nullptr}};
  sorted.blob = JsonText{R"({"k":1})"};
  EXPECT_EQ(write(sorted), R"({"a":1,"blob":{"k":1},"count":3,"r":true,"shade":"dark","zz":null})");
  EXPECT_EQ(serialize(to_value_of(sorted)), R"({"a":1,"blob":{"k":1},"count":3,"r":true,"shade":"dark","zz":null})");
  // A held text that is no JSON writes as null.
  sorted.blob = JsonText{"{"};
  sorted.extra.clear();
  // The blob is engaged, so its key stays and only the value turns into null.
  EXPECT_EQ(write(sorted), R"({"blob":null,"count":3,"shade":"dark"})");
}

// Floats just above 1 are 2^-23 apart, so the midpoint is 1 + 2^-24. Going through a double would
// land exactly on it and round to even, giving 1.0 instead of 1.00000011920928955; the digits must
// therefore survive parsing.
TEST(JsonRecord, FloatsAreReadToTheNearestFloat) {
  // 1.00000005960464477539 lies exactly between two floats when read as a
  // double first; the text itself is just above the midpoint.
  struct Case {
    const char* text;
    // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even 16777216. 1e39
    // exceeds the largest float and reads as infinity without an error.
    float want;
  } cases[] = {
      {"[1.000000059604644776,0]", 1.00000011920928955F},
      {"[16777217,-3]", 16777216.0F},
      {"[1e39,0.5]", INFINITY},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_TRUE(doc);
    auto v = read<std::array<float, 2>>(doc->root());
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ((*v)[0], c.want) << c.text;
  }
}

// The same integer tags that pass through a Document are refused by read_text. The catch-all still
// applies to strings, so "nope" reads as a Message.
TEST(JsonRecord, TextTagsMustBeStrings) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  } cases[] = {
      {R"( {"type":"ping","id":1} )", ""},
      {R"({"type":0,"id":1})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"([0,1])", "invalid type: integer `0`, expected variant identifier at line 1 column 2"},
      {R"({"type":"nope"})", ""},
      {R"({"type":"ping","id":1}x)", "trailing characters at line 1 column 23"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Message at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto m = read_text<Message>(c.text);
    EXPECT_EQ(m ? "" : m.error().message, c.error) << c.text;
  }
  auto outer = read_text<Outer>(R"({"type":"nope"})");
  ASSERT_FALSE(outer);
  // Comparing 38 characters ends the check right after "`ping", leaving the rest of the message
  // open.
  EXPECT_EQ(outer.error().message.substr(0, 38), "unknown variant `nope`, expected `ping");
}

struct Spot {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  static constexpr std::string_view json_name = "Spot";
  static constexpr Rules json_rules{.positions = true};
  static constexpr auto json_fields = std::tuple{required("x", &Spot::x), required("y", &Spot::y)};
};

struct Placed {
  std::string id;
  std::vector<Spot> spots;
  static constexpr std::string_view json_name = "Placed";
  static constexpr Rules json_rules{.refuse_unknown = true, .positions = true};
  static constexpr auto json_fields = std::tuple{required("id", &Placed::id), defaulted("spots", &Placed::spots)};
};

// Refuses unknown keys like Placed but does not set positions, which makes it the counterpart for
// messages without a place.
struct Unplaced {
  std::string id;
  static constexpr std::string_view json_name = "Unplaced";
  static constexpr Rules json_rules{.refuse_unknown = true};
  static constexpr auto json_fields = std::tuple{required("id", &Unplaced::id)};
};

// Where reading stopped: past a scalar, at a container of the wrong kind,
// at the colon after a refused key, past the brace of a record that misses
// a field (the inner record's, for a nested one).
TEST(JsonRecord, RecordsThatAskSayWhereAFieldFailed) {
  // The first row hides an escaped quote and a brace inside a string, so finding the place must
  // respect string syntax rather than search for the next quote or brace.
  struct Case {
    const char* text;
    // The column counts the characters already passed on that line. In {"id":"a","x":1} the
    // refused key ends after 13 characters, before its colon; in {"id":{"a":[1]}} reading stops
    // after 6, before the inner brace.
    const char* error;
  } cases[] = {
      {R"({"id":"a\"}","id" : "b"})", "duplicate field `id` at line 1 column 18"},
      {R"({"id":"a","x":1})", "unknown field `x`, expected `id` or `spots` at line 1 column 13"},
      {"{\n  \"id\": 12\n}", "invalid type: integer `12`, expected a string at line 2 column 10"},
      {R"({"id":{"a":[1]}})", "invalid type: map, expected a string at line 1 column 6"},
      {"{\n  \"spots\": []\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":"a","spots":[{"x":1}]})", "missing field `y` at line 1 column 26"},
      {R"({"id":"a","spots":[{"x":1,"y":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"(["a",[[1]]])", "invalid length 1, expected struct Spot with 2 elements at line 1 column 9"},
      {R"(["a",[5]])", "invalid type: integer `5`, expected struct Spot at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Placed>(c.text);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.text;
  }
  // A record that does not ask keeps its bare text.
  auto bare = read_text<Unplaced>(R"({"id":"a","x":1})");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "unknown field `x`, expected `id`");
}

struct Dot {
  std::uint32_t x = 0;
  static constexpr std::string_view json_tag = "dot";
  static constexpr std::string_view json_name = "variant Shape::Dot";
  static constexpr Rules json_rules{.refuse_unknown = true, .positions = true};
  static constexpr auto json_fields = std::tuple{required("x", &Dot::x)};
};

struct Shape : std::variant<Dot> {
  using variant::variant;
  static constexpr std::string_view json_name = "Shape";
  static constexpr std::string_view json_tag_key = "kind";
  static constexpr bool json_catch_all = false;
  static constexpr Rules json_rules{.refuse_unknown = true, .positions = true};
};

// Holds a Shape once as an object member and once as a list element, because the two containers
// stop at different places after a value.
struct Sketch {
  Shape shape;
  std::vector<Shape> more;
  static constexpr std::string_view json_name = "Sketch";
  static constexpr Rules json_rules{.refuse_unknown = true, .positions = true};
  static constexpr auto json_fields = std::tuple{required("shape", &Sketch::shape), defaulted("more", &Sketch::more)};
};

// A tagged record is read whole before its alternative: the tag fails where
// it was read, the alternative where the container around it stopped.
TEST(JsonRecord, TaggedRecordsThatAskSayWhereTheirContainerStopped) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"shape":{"x":1,"kind":"box"}})", "unknown variant `box`, expected `dot` at line 1 column 28"},
      {R"({"shape":{"x":1,"kind":"dot","kind":"dot"}})", "duplicate field `kind` at line 1 column 35"},
      {R"({"shape":{"x":1}})", "missing field `kind` at line 1 column 16"},
      {R"({"shape":5})", "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 10"},
      {R"({"shape":{"kind":"dot","x":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {"{\"shape\":{\"kind\":\"dot\",\"y\":1} \n,\"more\":[]}",
       "unknown field `y`, expected `x` at line 2 column 0"},
      {R"({"shape":{"kind":"dot","x":1},"more":[{"kind":"dot"},  {"kind":"dot","x":1}]})",
       "missing field `x` at line 1 column 55"},
      {R"({"shape":{"kind":"dot","x":1},"more":[{"kind":"dot"} ]})", "missing field `x` at line 1 column 54"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Sketch>(c.text);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.text;
  }
  // At the root nothing encloses it, so no place is given.
  auto root = read_text<Shape>(R"({"kind":"dot","x":-1})");
  ASSERT_FALSE(root);
  // Dot and Shape both set positions, so comparing the full string proves that no place was
  // appended.
  EXPECT_EQ(root.error().message, "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace velmoran::json
