/*
 * Pins the JSON form of `Usage` and its nested `Cost` in both directions: the exact text written,
 * what partial, positional or surplus input reads as, and the exact message of each refusal. The
 * reading cases are pairs of input and expected text handed to shared helpers, so a change to a
 * field's name, order or type shows up here as a text difference.
 */
#include "protocol/usage.hpp"

#include <cmath>
#include <limits>

#include "protocol/log_test_support.hpp"

namespace velmoran::protocol {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;

// The counters print as `0` and the amounts as `0.0`. The text also serves below as the result of
// reading an empty object or an empty array.
constexpr std::string_view kZero =
    R"({"input":0,"output":0,"cache_read":0,"cache_write":0,"cost":{"input":0.0,"output":0.0,"cache_read":0.0,"cache_write":0.0}})";

TEST(Usage, WritesEveryKeyAndReadsBack) {
  expect_round_trip(Usage{}, kZero);
  // The largest 64-bit count must survive exactly, which a detour through a double would not
  // allow; `1e-7` and `1e21` pin the exponent form of amounts.
  expect_round_trip(
      Usage{std::numeric_limits<std::uint64_t>::max(), 2, 3, 4, Cost{0.5, 1e-7, 3.0, 1e21}},
      R"({"input":18446744073709551615,"output":2,"cache_read":3,"cache_write":4,"cost":{"input":0.5,"output":1e-7,"cache_read":3.0,"cache_write":1e21}})");
}

TEST(Usage, ReadsLeniently) {
  // Array elements fill the fields in `json_fields` order, so `[1,2,3,4,[0.5]]` sets `cost.input`
  // to 0.5 and reordering that tuple would change the meaning. Unknown keys are skipped, and an
  // integer given for an amount comes back as `2.0`.
  expect_reads<Usage>({
      {"{}", kZero},
      {"[]", kZero},
      {R"({"input":7})",
       R"({"input":7,"output":0,"cache_read":0,"cache_write":0,"cost":{"input":0.0,"output":0.0,"cache_read":0.0,"cache_write":0.0}})"},
      {R"({"x":{"input":1},"y":[1,2],"output":2,"cost":{"output":2,"z":null}})",
       R"({"input":0,"output":2,"cache_read":0,"cache_write":0,"cost":{"input":0.0,"output":2.0,"cache_read":0.0,"cache_write":0.0}})"},
      {"[1,2,3,4]",
       R"({"input":1,"output":2,"cache_read":3,"cache_write":4,"cost":{"input":0.0,"output":0.0,"cache_read":0.0,"cache_write":0.0}})"},
      {"[1,2,3,4,[0.5]]",
       R"({"input":1,"output":2,"cache_read":3,"cache_write":4,"cost":{"input":0.5,"output":0.0,"cache_read":0.0,"cache_write":0.0}})"},
  });
}

TEST(Usage, Refusals) {
  // Defaults stand in for absent keys alone: an explicit null is refused. 18446744073709551616 is
  // one above the largest count, so it is reported as a floating point number instead of wrapping
  // to 0.
  expect_reads<Usage>({
      {R"({"output":1,"output":2})", "duplicate field `output`"},
      {R"({"cost":{"cache_write":1,"cache_write":2}})", "duplicate field `cache_write`"},
      {R"({"input":3.0})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"input":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"input":null})", "invalid type: null, expected u64"},
      {R"({"input":"1"})", R"(invalid type: string "1", expected u64)"},
      {R"({"input":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"cost":{"input":null}})", "invalid type: null, expected f64"},
      {R"({"cost":{"input":"1"}})", R"(invalid type: string "1", expected f64)"},
      {"[1,2,3,4,[],6]", "invalid length 6, expected 5 elements in sequence"},
      {"[0,0,0,0,[1,2,3,4,5]]", "invalid length 5, expected 4 elements in sequence"},
      {"5", "invalid type: integer `5`, expected struct Usage"},
      {R"({"cost":true})", "invalid type: boolean `true`, expected struct Cost"},
  });
}

// A non-finite amount would be written as a null that every reader
// refuses; it is written as 0.0 instead.
TEST(Usage, NonFiniteAmountsWriteZero) {
  Usage u;
  u.cost = Cost{NAN, INFINITY, -INFINITY, 1.5};
  constexpr std::string_view text =
      R"({"input":0,"output":0,"cache_read":0,"cache_write":0,"cost":{"input":0.0,"output":0.0,"cache_read":0.0,"cache_write":1.5}})";
  EXPECT_EQ(json::write(u), text);
  EXPECT_EQ(json::serialize(json::to_value_of(u)), text);
}

}  // namespace
}  // namespace velmoran::protocol
