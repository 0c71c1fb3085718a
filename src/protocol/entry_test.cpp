/*
 * Pins down the JSON form of bodies and entries, how stored body text is read back, and how a path
 * is found in a log. The round-trip checks pair a value with its text, while the read checks pair
 * an input with either the text it becomes or the error it gives. Bodies are covered first, since
 * an entry holds one and its cases lean on the same rules. The tests share no state, so their
 * order does not matter.
 */
#include "protocol/entry.hpp"

#include <boost/json/parse.hpp>

#include "protocol/log_test_support.hpp"

namespace velmoran::protocol {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;
using testing::with_zero_usage;

// The texts fix key order as well as content, because stored rows and sent messages share this
// form. In the first store case the outer names come out sorted, `a` before `b`, while the nested
// object keeps `z` before `a`, and 5 and 5.0 stay distinct.
TEST(Body, EveryVariantRoundTrips) {
  struct Case {
    Body body;
    std::string text;
  } cases[] = {
      {Body::User{{Block::Text{"hi"}}}, R"({"type":"user","content":[{"type":"text","text":"hi"}]})"},
      {Body::User{}, R"({"type":"user","content":[]})"},
      {Assistant{{}, "m", "p", Api::codex, {}, {}, Stop::tool_use, {}, 9},
       with_zero_usage(R"({"type":"assistant","content":[],"model":"m","provider":"p","api":"codex","effort":null,"usage":)",
                       R"(,"stop":"tool_use","error":null,"duration_ms":9})")},
      {ToolResult{"c", "t", {}, true, 1},
       R"({"type":"tool_result","call_id":"c","tool":"t","content":[],"is_error":true,"duration_ms":1})"},
      {Notice(Notice::Info{"i"}), R"({"type":"notice","kind":"info","text":"i"})"},
      {Body::Compaction{"sum", "e1", 1234, "m", {}},
       with_zero_usage(R"({"type":"compaction","summary":"sum","first_kept":"e1","tokens_before":1234,"model":"m","usage":)",
                       "}")},
      {Body::CompactionFailed{"too long"}, R"({"type":"compaction_failed","error":"too long"})"},
      {Body::Store{{{"b", boost::json::parse(R"({"z":1,"a":[5,5.0]})")}, {"a", nullptr}}},
       R"({"type":"store","values":{"a":null,"b":{"z":1,"a":[5,5.0]}}})"},
      {Body::Store{}, R"({"type":"store","values":{}})"},
      // Keys in byte order: upper case, then lower case, then the rest of UTF-8.
      {Body::Store{{{"\xC3\xA9", 1}, {"z", 2}, {"A", 3}}}, "{\"type\":\"store\",\"values\":{\"A\":3,\"z\":2,\"\xC3\xA9\":1}}"},
      {Body::Unknown{}, R"({"type":"unknown"})"},
  };
  for (const auto& c : cases) {
    expect_round_trip(c.body, c.text);
    // The kind storage keeps beside the text is the body's tag.
    EXPECT_EQ(json::tag_of(c.body), boost::json::parse(c.text).at("type").as_string());
  }
}

// An unfamiliar tag gives Unknown and extra keys are dropped, but tags are case-sensitive, so
// `User` is not `user`. A number picks the variant by its position: 0 is the user body, and 99 is
// past the end and so Unknown. A body may also come as an array with its tag first. Of a name
// repeated inside a store the last value wins, so `a` becomes 3, and a null value is kept.
TEST(Body, Reads) {
  expect_reads<Body>({
      {R"({"content":[],"type":"user"})", R"({"type":"user","content":[]})"},
      {R"({"type":"later","content":5,"x":{}})", R"({"type":"unknown"})"},
      {R"({"type":"User","content":[]})", R"({"type":"unknown"})"},
      {R"({"type":"unknown","anything":[1]})", R"({"type":"unknown"})"},
      {R"({"type":0,"content":[]})", R"({"type":"user","content":[]})"},
      {R"({"type":99,"content":[]})", R"({"type":"unknown"})"},
      {R"({"type":"compaction_failed","error":"e","more":[1,2]})",
       R"({"type":"compaction_failed","error":"e"})"},
      {R"({"type":"store","values":{"b":1,"a":2,"a":3,"n":null}})",
       R"({"type":"store","values":{"a":3,"b":1,"n":null}})"},
      {R"(["compaction_failed","e"])", R"({"type":"compaction_failed","error":"e"})"},
      {R"(["unknown"])", R"({"type":"unknown"})"},
      {R"({"type":"compaction","summary":"s","first_kept":"f","tokens_before":0,"model":"m","usage":[]})",
       with_zero_usage(R"({"type":"compaction","summary":"s","first_kept":"f","tokens_before":0,"model":"m","usage":)", "}")},
  });
}

// Leniency ends at a known tag, whose required fields must be there with the right types. With
// several fields missing, the first in declaration order is named, here `summary`. The tag is not
// counted in the length of an array: `["user",[],1]` has length 2. Too few elements name the
// struct and too many name only the expected count. Unlike a name inside a store, a repeated
// `type` is an error.
TEST(Body, Refusals) {
  expect_reads<Body>({
      {R"({"type":"user"})", "missing field `content`"},
      {R"({"type":"user","content":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"user","content":[{"type":"text"}]})", "missing field `text`"},
      {R"({"type":"compaction","summary":"s","first_kept":"f","tokens_before":0,"model":"m"})",
       "missing field `usage`"},
      {R"({"type":"compaction","first_kept":"f","model":"m"})", "missing field `summary`"},
      {R"({"type":"compaction","summary":"s","first_kept":"f","tokens_before":-1,"model":"m","usage":{}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"store","values":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"store","values":null})", "invalid type: null, expected a map"},
      {R"({"content":[]})", "missing field `type`"},
      {R"({"type":"user","type":"user","content":[]})", "duplicate field `type`"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {"[]", "missing field `type`"},
      {R"(["unknown",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["user"])", "invalid length 0, expected struct user with 1 element"},
      {R"(["user",[],1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["compaction","s","f",0,"m"])", "invalid length 4, expected struct compaction with 5 elements"},
      {"null", "invalid type: null, expected internally tagged enum Body"},
  });
}

// Reading straight from text is stricter about tags than reading a parsed value, and its errors
// carry a position. In the trailing-character case the object fills columns 1 to 28, so the stray
// `x` is reported at column 29.
TEST(Body, StoredText) {
  struct Case {
    std::string_view text;
    std::string_view want;  // written back, or the error
  } cases[] = {
      {" {\"type\":\"user\",\"content\":[]} \n", R"({"type":"user","content":[]})"},
      {R"({"type":"later","x":1})", R"({"type":"unknown"})"},
      // Index tags are for values parsed whole, not for stored text.
      {R"({"type":0,"content":[]})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"type":"user","content":[]}x)", "trailing characters at line 1 column 29"},
      {R"({"type":"user","content":[]})", R"({"type":"user","content":[]})"},
  };
  for (const auto& c : cases) {
    auto body = json::read_text<Body>(std::string(c.text));
    EXPECT_EQ(body ? json::write(*body) : body.error().message, c.want) << c.text;
  }
  // A stored body that cannot be read at all loads as Unknown, with nothing
  // of what it held.
  for (std::string_view bad : {R"({"type":"user","content":[]}x)", "", "{", "[1]", R"({"type":"user"})",
                               R"({"type":0,"content":[]})", R"({"type":"notice","kind":"nope"})"}) {
    EXPECT_EQ(parse_body_json(std::string(bad)), Body(Body::Unknown{})) << bad;
  }
  // A readable body must come through intact; without this check, a function that gave Unknown for
  // every text would pass.
  EXPECT_EQ(parse_body_json(R"({"type":"compaction_failed","error":"e"})"),
            Body(Body::CompactionFailed{"e"}));
}

TEST(Entry, RoundTripsAndReads) {
  // A missing parent is written as an explicit null, and times before the epoch are allowed.
  expect_round_trip(Entry{0, "00aa", std::nullopt, -5, Body::Unknown{}},
                    R"({"seq":0,"id":"00aa","parent_id":null,"at":-5,"body":{"type":"unknown"}})");
  // This seq is the largest 64-bit unsigned value, which a detour through a signed integer or a
  // double would spoil.
  expect_round_trip(
      Entry{18446744073709551615ULL, "b", "a", 1700000000000, Body::User{{Block::Text{"x"}}}},
      R"({"seq":18446744073709551615,"id":"b","parent_id":"a","at":1700000000000,"body":{"type":"user","content":[{"type":"text","text":"x"}]}})");
  const std::string_view bare = R"({"seq":0,"id":"i","parent_id":null,"at":1,"body":{"type":"unknown"}})";
  // Only `seq` and `parent_id` may be left out, giving 0 and null. The repeated `id` is reported
  // even though the empty body after it would fail too. An entry's array has no tag, so its length
  // counts all five fields.
  expect_reads<Entry>({
      {R"({"body":{"type":"x"},"at":1,"id":"i","extra":[1]})", bare},
      {R"({"seq":0,"id":"i","parent_id":null,"at":1,"body":{"type":"unknown"}})", bare},
      {R"([0,"i",null,1,{"type":"unknown"}])", bare},
      {R"({"id":"i","at":1,"body":{"type":0,"content":[]}})",
       R"({"seq":0,"id":"i","parent_id":null,"at":1,"body":{"type":"user","content":[]}})"},
      {R"({"at":1,"body":{"type":"x"}})", "missing field `id`"},
      {R"({"body":{"type":"x"}})", "missing field `id`"},
      {R"({"id":"i","body":{"type":"x"}})", "missing field `at`"},
      {R"({"id":"i","at":1})", "missing field `body`"},
      {R"({"id":"i","id":"j","at":1,"body":{}})", "duplicate field `id`"},
      {R"({"id":"i","at":1.5,"body":{"type":"x"}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"i","at":"1","body":{"type":"x"}})", R"(invalid type: string "1", expected i64)"},
      {R"({"seq":-1,"id":"i","at":1,"body":{"type":"x"}})", "invalid value: integer `-1`, expected u64"},
      {R"({"seq":3.0,"id":"i","at":1,"body":{"type":"x"}})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"id":"i","at":1,"body":null})", "invalid type: null, expected internally tagged enum Body"},
      {R"({"id":null,"at":1,"body":{"type":"x"}})", "invalid type: null, expected a string"},
      {R"([0,"i",null,1])", "invalid length 4, expected struct Entry with 5 elements"},
      {R"([0,"i",null,1,{"type":"x"},2])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"id":"i","at":1,"body":{"type":"user","content":[{"type":"text","text":1}]}})",
       "invalid type: integer `1`, expected a string"},
  });
}

// The cases reach each way out of the search: no match, the shortcut for a log without branches
// (both with target `b` at index 1), and the walk over parent links.
TEST(Entry, BranchToEntry) {
  // Every seq is 0 here, as the search goes by position in the vector and not by seq.
  auto entry = [](std::string id, std::optional<std::string> parent) {
    return Entry{0, std::move(id), std::move(parent), 0, Body::Unknown{}};
  };
  struct Case {
    std::vector<Entry> log;
    std::string_view target;
    std::vector<std::string_view> path;  // ids, root first
  } cases[] = {
      {{}, "a", {}},
      {{entry("a", {}), entry("b", "a")}, "z", {}},
      {{entry("a", {}), entry("b", "a"), entry("c", "b")}, "b", {"a", "b"}},
      // An edit branched off at a: c's branch skips b.
      {{entry("a", {}), entry("b", "a"), entry("c", "a"), entry("d", "c")}, "d", {"a", "c", "d"}},
      {{entry("a", {}), entry("b", "a"), entry("c", "a")}, "b", {"a", "b"}},
      // A parent that is not in the log ends the path.
      {{entry("a", {}), entry("c", "gone")}, "c", {"c"}},
      // A parent after the target is not considered.
      {{entry("a", {}), entry("c", "d"), entry("d", "a")}, "c", {"c"}},
      // Of a repeated id, the last one counts.
      {{entry("a", {}), entry("b", "a"), entry("x", {}), entry("b", "x")}, "b", {"x", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    for (const Entry* e : branch_to_entry(c.log, c.target)) got.push_back(e->id);
    // Comparing ids is enough even for the repeated `b`: the earlier one would give `a`, `b` and
    // the later one gives `x`, `b`.
    EXPECT_EQ(got, c.path) << c.target;
  }
  // A cycle of parent links ends once the path outgrows the log.
  std::vector<Entry> cycle{entry("x", {}), entry("a", "b"), entry("b", "a")};
  // The target is at index 2, so three entries are considered. The walk goes on while the path
  // holds at most three, collecting b, a, b, a and stopping at four. The unrelated `x` in front
  // makes no difference to the count beyond raising that bound by one.
  EXPECT_EQ(branch_to_entry(cycle, "b").size(), 4U);
}

}  // namespace
}  // namespace velmoran::protocol
