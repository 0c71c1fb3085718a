/*
 * Pins the JSON form of the usage bucket and of the proxy status with its nested records. Each
 * record is first taken as C++ values or as text, then compared with exact output, so a change of
 * field order, default or error wording shows up here. The two bare texts below serve as the
 * shared expectation for input that gives only the required fields.
 */
#include "protocol/proxy.hpp"

#include <cmath>

#include "protocol/log_test_support.hpp"
#include "protocol/usage_bucket.hpp"

namespace velmoran::protocol {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;

// What a Proxy with nothing but a url must look like: fields at their defaults are still written,
// and an empty optional becomes null instead of being left out.
constexpr std::string_view kBareProxy =
    R"({"url":"http://p","key":false,"management_key":false,"models":0,"models_error":null,"error":null,"accounts":[],"samples":[],"update":null})";
constexpr std::string_view kBareAccount =
    R"({"id":"a","provider":"p","name":"n","disabled":false,"sign_in":false,"error":null,"limits":[]})";

TEST(UsageBucket, RoundTripsAndRefuses) {
  // The cache_write count is the largest u64, which would not survive a detour through a double or
  // a signed integer in either writer. The start may be negative.
  expect_round_trip(UsageBucket{-1, "p", "m", 1, 2, 3, 18446744073709551615ULL, 0.0, 4},
                    R"({"start":-1,"provider":"p","model":"m","input":1,"output":2,"cache_read":3,"cache_write":18446744073709551615,"cost":0.0,"messages":4})");
  // The array form must hold exactly nine elements, as no field here has a default. An integer is
  // accepted for cost and written back as 1.0, but -1 is refused for the unsigned input count.
  // With several fields absent, as in {}, the error names the first one.
  expect_reads<UsageBucket>({
      {R"([0,"p","m",0,0,0,0,1,0])",
       R"({"start":0,"provider":"p","model":"m","input":0,"output":0,"cache_read":0,"cache_write":0,"cost":1.0,"messages":0})"},
      {R"({"start":0,"provider":"p","model":"m","input":0,"output":0,"cache_read":0,"cache_write":0,"cost":1})",
       "missing field `messages`"},
      {"{}", "missing field `start`"},
      {R"([0,"p","m",0,0,0,0,1])", "invalid length 8, expected struct UsageBucket with 9 elements"},
      {R"([0,"p","m",0,0,0,0,1,0,0])", "invalid length 10, expected 9 elements in sequence"},
      {R"([0,"p","m",-1,0,0,0,1,0])", "invalid value: integer `-1`, expected u64"},
      {R"([0,"p","m",0,0,0,0,"1",0])", R"(invalid type: string "1", expected f64)"},
  });
}

TEST(Proxy, RoundTrips) {
  expect_round_trip(Proxy{"http://p"}, kBareProxy);
  // Fills every optional of the status and the largest u32 for models, so that values other than
  // the defaults are seen in the output. The second limit leaves resets_at unset, to have null
  // beside a set 17.
  Proxy full{"http://p", true, true, 4294967295U, "list failed", "accounts failed",
             {ProxyAccount{"a", "p", "n", true, true, "expired", {ProxyLimit{"5h", 0.25, 17}, ProxyLimit{"week", 1.0}}}},
             {ProxySample{-1, "a", "5h", 0.5}}, ProxyUpdate{"1.0", "1.1"}};
  expect_round_trip(
      full,
      R"({"url":"http://p","key":true,"management_key":true,"models":4294967295,"models_error":"list failed","error":"accounts failed","accounts":[{"id":"a","provider":"p","name":"n","disabled":true,"sign_in":true,"error":"expired","limits":[{"name":"5h","used":0.25,"resets_at":17},{"name":"week","used":1.0,"resets_at":null}]}],"samples":[{"start":-1,"account":"a","limit":"5h","used":0.5}],"update":{"running":"1.0","latest":"1.1"}})");
  // A fraction that is not finite is written as 0.0: a null would refuse
  // the whole status.
  Proxy nan{"http://p"};
  // NAN sits in a limit and INFINITY in a sample, so both kinds of non-finite number and both
  // records with a fraction are covered.
  nan.accounts.push_back(ProxyAccount{"a", "p", "n", false, false, {}, {ProxyLimit{"l", NAN}}});
  nan.samples.push_back(ProxySample{0, "a", "l", INFINITY});
  constexpr std::string_view text =
      R"({"url":"http://p","key":false,"management_key":false,"models":0,"models_error":null,"error":null,"accounts":[{"id":"a","provider":"p","name":"n","disabled":false,"sign_in":false,"error":null,"limits":[{"name":"l","used":0.0,"resets_at":null}]}],"samples":[{"start":0,"account":"a","limit":"l","used":0.0}],"update":null})";
  // Only the two writers are compared, not a round trip: the text reads back as 0.0, which equals
  // neither NAN nor INFINITY, so expect_round_trip would fail on its equality check.
  EXPECT_EQ(json::write(nan), text);
  EXPECT_EQ(json::serialize(json::to_value_of(nan)), text);
}

TEST(Proxy, Reads) {
  // A default covers an absent field, not a null one: "accounts":null fails, while "update":null
  // passes because that field is an optional. Since only the url is required, a one-element array
  // is enough, and a tenth element is one too many. For models, 4294967296 is one above the u32
  // range, and 3.0 is refused although it is whole.
  expect_reads<Proxy>({
      {R"({"url":"http://p"})", kBareProxy},
      {R"(["http://p"])", kBareProxy},
      {R"({"url":"http://p","update":null,"x":[{}]})", kBareProxy},
      {R"({"url":"http://p","update":["r","l"]})",
       R"({"url":"http://p","key":false,"management_key":false,"models":0,"models_error":null,"error":null,"accounts":[],"samples":[],"update":{"running":"r","latest":"l"}})"},
      {R"({"url":"http://p","models":4294967295})",
       R"({"url":"http://p","key":false,"management_key":false,"models":4294967295,"models_error":null,"error":null,"accounts":[],"samples":[],"update":null})"},
      {"{}", "missing field `url`"},
      {R"({"url":"http://p","accounts":null})", "invalid type: null, expected a sequence"},
      {R"({"url":"http://p","models":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"url":"http://p","models":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"url":"http://p","models":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"url":"http://p","key":"secret"})", R"(invalid type: string "secret", expected a boolean)"},
      {R"({"url":"http://p","update":{"running":"r"}})", "missing field `latest`"},
      {R"(["http://p",false,false,0,null,null,[],[],null,1])", "invalid length 10, expected 9 elements in sequence"},
  });
  // Three elements are enough, yet the error for two of them names the full count of 7, not the
  // required 3.
  expect_reads<ProxyAccount>({
      {R"({"id":"a","provider":"p","name":"n"})", kBareAccount},
      {R"(["a","p","n"])", kBareAccount},
      {R"(["a","p"])", "invalid length 2, expected struct ProxyAccount with 7 elements"},
      {R"({"id":"a","provider":"p","name":"n","disabled":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"id":"a","provider":"p","name":"n","disabled":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","provider":"p","name":"n","disabled":"no"})", R"(invalid type: string "no", expected a boolean)"},
      {R"({"id":"a","provider":"p","name":"n","limits":[{"name":"l"}]})", "missing field `used`"},
  });
  // Numbers convert one way only: the integer 1 becomes 1.0 for used, but 1.5 is not cut down for
  // resets_at. A repeated key is an error, so neither value silently wins.
  expect_reads<ProxyLimit>({
      {R"({"name":"l","used":1})", R"({"name":"l","used":1.0,"resets_at":null})"},
      {R"({"name":"l","used":0.5,"resets_at":null})", R"({"name":"l","used":0.5,"resets_at":null})"},
      {R"(["l",0.5])", R"({"name":"l","used":0.5,"resets_at":null})"},
      {R"({"name":"l","used":0.5,"resets_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":"l","used":0.5,"resets_at":"1"})", R"(invalid type: string "1", expected i64)"},
      {R"(["l",0.5,null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"name":"l","used":0.5,"used":0.6})", "duplicate field `used`"},
      {R"({"name":"l","used":null})", "invalid type: null, expected f64"},
  });
  // All four fields are required, so an array of three is short, unlike the records above with
  // defaults at their end.
  expect_reads<ProxySample>({
      {R"({"start":-1,"account":"a","limit":"l","used":0})", R"({"start":-1,"account":"a","limit":"l","used":0.0})"},
      {R"({"start":9223372036854775808,"account":"a","limit":"l","used":0})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([0,"a","l"])", "invalid length 3, expected struct ProxySample with 4 elements"},
  });
}

}  // namespace
}  // namespace velmoran::protocol
