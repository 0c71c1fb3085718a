// What verify_state is asked: the readers of its input and predicates,
// which leave the published bounds to the tool, and the check that names
// the first predicate rule broken.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/test_support.hpp"
#include "driver/contract/verification.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

// Each row holds a reader, a JSON text and the message expected, where an empty message means that
// the text reads. An array fills the fields by position: three elements reach expect, the last
// required field, two fall short, and eight exceed the seven fields. Integer rows test the width
// of the type and not the published range, so pid -1 reads while 9223372036854775808, one above
// the largest signed 64-bit value, does not. In the same way stable_samples 9 and tolerance_px 250
// read although their schemas stop at 5 and 100.
TEST(VerifyStateInput, ReadersGiveTheContractTexts) {
  auto input = &tree_error<VerifyStateInput>;
  auto predicate = &tree_error<StatePredicate>;
  auto element = &tree_error<ElementPredicate>;
  auto bounds = &tree_error<BoundsExpectation>;
  auto selector = &tree_error<ElementSelector>;
  test::expect_reads({
      {input, "[1,2,[]]", ""},
      {input, "[1,2]", "invalid length 2, expected struct VerifyStateInput with 7 elements"},
      {input, "[1,2,[],null,null,null,null,null]", "invalid length 8, expected fewer elements in array"},
      {input, R"({"pid":-1,"window_id":2,"expect":[]})", ""},
      {input, R"({"pid":9223372036854775808,"window_id":2,"expect":[]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {input, R"({"pid":1.5,"window_id":2,"expect":[]})", "invalid type: floating point `1.5`, expected i64"},
      {input, R"({"pid":1,"window_id":-1,"expect":[]})", "invalid value: integer `-1`, expected u64"},
      {input, R"({"pid":1,"window_id":2,"expect":[],"timeout_ms":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {input, R"({"pid":1,"window_id":2,"expect":[],"timeout_ms":0,"stable_samples":9,"include_screenshot":null})", ""},
      {input, R"({"window_id":2,"expect":[]})", "missing field `pid`"},
      {input, R"({"pid":1,"expect":[]})", "missing field `window_id`"},
      {input, R"({"pid":1,"window_id":2})", "missing field `expect`"},
      {input, R"({"pid":1,"window_id":2,"expect":[],"screenshot":true})",
       "unknown field `screenshot`, expected one of `pid`, `window_id`, `expect`, `session`, "
       "`timeout_ms`, `stable_samples`, `include_screenshot`"},
      {input, "null", "invalid type: null, expected struct VerifyStateInput"},
      {predicate, "{}", ""},
      {predicate, R"({"window":{"exists":true},"element":{"selector":{}}})", ""},
      {predicate, R"({"window":{"exists":true},"extra":1})",
       "unknown field `extra`, expected `window` or `element`"},
      {element, R"({"selector":{},"exists":null})", ""},
      {element, R"({"exists":true})", "missing field `selector`"},
      {element, "[]", "invalid length 0, expected struct ElementPredicate with 5 elements"},
      {selector, R"({"role":""})", ""},
      {selector, "null", "invalid type: null, expected struct ElementSelector"},
      {bounds, R"({"x":1,"y":2,"width":3,"height":4})", ""},
      {bounds, R"({"x":1,"y":2,"width":3,"height":4,"tolerance_px":250})", ""},
      {bounds, R"({"x":1,"width":3,"height":4})", "missing field `y`"},
      {bounds, "[1,2,3]", "invalid length 3, expected struct BoundsExpectation with 5 elements"},
  });

  // Nine predicates are one more than the schema's maxItems of 8, and they still read.
  auto nine = read_state_predicates(boost::json::parse(
      R"([{},{},{},{},{},{},{},{},{"window":{"exists":false}}])"));
  // The message is streamed when the assertion fails, so error() is not touched on a good result;
  // the assertion also leaves the test before nine is dereferenced.
  ASSERT_TRUE(nine) << nine.error().message;
  EXPECT_EQ(nine->size(), 9u);
  EXPECT_TRUE(read_state_predicates(boost::json::parse("[]"))->empty());
  // Elements 1 and 2 are both wrong, and the message names x and not y, which shows that the read
  // stops at the first failure. The text does not say which element it was.
  auto bad = read_state_predicates(boost::json::parse(R"([{},{"x":1},{"y":1}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown field `x`, expected `window` or `element`");
  EXPECT_EQ(read_state_predicates(boost::json::parse("{}")).error().message,
            "invalid type: map, expected a sequence");
}

// Fixes the order of the checks as well as their texts. A lower index wins over an earlier rule: a
// blank label_contains in predicate 0 is reported before exists false in predicate 1. Within one
// predicate exists false comes first, even when role and label_contains are blank too. Predicates
// without an element pass but still count, so the fault after two of them is reported at index 2.
TEST(StatePredicates, TheFirstBrokenRuleIsNamedPredicateByPredicate) {
  struct Case {
    const char* expect;
    const char* message;  // nullptr: passes
  };
  // Two rows use ordinary literals because a raw string would not turn the byte escapes into UTF-8
  // white space beyond ASCII. There the tab and newline keep a doubled backslash, so that the JSON
  // parser sees its own escapes; JSON does not allow bare control characters inside a string.
  const Case cases[] = {
      {R"([{"element":{"selector":{}}}])", nullptr},
      {R"([{"element":{"selector":{"role":"button"},"exists":true}},{"element":{"selector":{},"exists":null}}])",
       nullptr},
      {R"([{"window":{"exists":false}},{}])", nullptr},
      {R"([{"element":{"selector":{"role":"  "}}}])",
       "verify_state predicate 0 selector role must not be empty"},
      {"[{\"element\":{\"selector\":{\"role\":\"\xe3\x80\x80\xe3\x80\x80\"}}}]",
       "verify_state predicate 0 selector role must not be empty"},
      {"[{\"element\":{\"selector\":{\"role\":\"\\t\\n\xc2\xa0\"}}}]",
       "verify_state predicate 0 selector role must not be empty"},
      {R"([{"element":{"selector":{"role":""}}}])",
       "verify_state predicate 0 selector role must not be empty"},
      {R"([{"element":{"selector":{"role":"button","label_contains":" "}}}])",
       "verify_state predicate 0 selector label_contains must not be empty"},
      {R"([{},{"window":{}},{"element":{"selector":{"role":"button"},"exists":false}}])",
       "verify_state predicate 2 element.exists=false is unsupported because element snapshots "
       "are not exhaustive"},
      {R"([{"element":{"selector":{"label_contains":""}}},{"element":{"selector":{},"exists":false}}])",
       "verify_state predicate 0 selector label_contains must not be empty"},
      {R"([{"element":{"selector":{"role":" ","label_contains":" "},"exists":false}}])",
       "verify_state predicate 0 element.exists=false is unsupported because element snapshots "
       "are not exhaustive"},
      {R"([{"window":{"exists":true},"element":{"selector":{"role":" ","label_contains":"x"}}}])",
       "verify_state predicate 0 selector role must not be empty"},
  };
  for (const auto& c : cases) {
    auto predicates = read_state_predicates(boost::json::parse(c.expect));
    // Each text must read first, so a typing mistake in a row shows up as a read failure and not
    // as a wrong verdict.
    ASSERT_TRUE(predicates) << c.expect << ": " << predicates.error().message;
    auto broken = validate_state_predicates(*predicates);
    // A null message has to be kept away from the comparison below, which would treat it as a C
    // string.
    if (!c.message) {
      EXPECT_EQ(broken, std::nullopt) << c.expect;
    } else {
      // Compares the optional itself, so a list that passes by mistake fails the row without an
      // empty optional being dereferenced.
      EXPECT_EQ(broken, c.message) << c.expect;
    }
  }
}

}  // namespace
}  // namespace quv::contract
