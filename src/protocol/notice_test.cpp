/*
 * Checks the JSON form of system notices by reading and writing them as a Body, never as a bare
 * Notice, so that both tags, "type" and then "kind", take part. Values built in C++ go through the
 * round trip helper, while hand-written texts go through the reader and are compared with either
 * the rewritten text or the exact error. Field order and error wording are therefore part of what
 * these tables pin down.
 */
#include "protocol/notice.hpp"

#include "protocol/entry.hpp"
#include "protocol/log_test_support.hpp"

namespace velmoran::protocol {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;

// Notices live inside bodies, where "kind" follows "type".
TEST(Notice, RoundTripsInsideABody) {
  // Answer appears twice because its optional has two written forms: nullopt gives null, while a
  // present list keeps even an empty inner list, as in [[],["x","y"]]. That row also has two
  // answers and no questions, so the record does not tie the two lengths together. Child leaves
  // its flags at their defaults, and they are still written as false.
  struct Case {
    Notice notice;
    std::string_view text;
  } cases[] = {
      {Notice::Info{"hello"}, R"({"type":"notice","kind":"info","text":"hello"})"},
      {Notice::Job{"done", "j1", "make -j", -1, -3, "/tmp/j1.log"},
       R"({"type":"notice","kind":"job","text":"done","job_id":"j1","command":"make -j","exit_code":-1,"duration_ms":-3,"log":"/tmp/j1.log"})"},
      {Notice::Child{"child ok", "t2", "helper"},
       R"({"type":"notice","kind":"child","text":"child ok","thread_id":"t2","name":"helper","asking":false,"failed":false})"},
      {Notice::Answer{"dismissed", "a1", {Question{"q"}}, std::nullopt},
       R"({"type":"notice","kind":"answer","text":"dismissed","ask_id":"a1","questions":[{"text":"q","options":[],"allow_custom":false,"multi":false}],"answers":null})"},
      {Notice::Answer{"answered", "a1", {}, std::vector<std::vector<std::string>>{{}, {"x", "y"}}},
       R"({"type":"notice","kind":"answer","text":"answered","ask_id":"a1","questions":[],"answers":[[],["x","y"]]})"},
  };
  // Wrapping the notice in Body is what puts "type":"notice" ahead of "kind" in the expected text.
  for (const auto& c : cases) expect_round_trip(Body(c.notice), c.text);
}

TEST(Notice, Reads) {
  // Some expected errors are temporary strings that end in this list, and ReadCase only views
  // them. They live until the whole expect_reads call ends; a table kept in a named variable would
  // be left with dangling views.
  const std::string_view kinds = "expected one of `job`, `child`, `answer`, `info`";
  // A whole number may stand for a kind by its place in the variant, so 3 reads as info and 4 is
  // out of range, but 1.0 is refused. In array form the two tags come first and the length errors
  // count only what follows: ["notice","answer","t","a",[]] has length 3. Defaulted fields may be
  // left off the end of an array, as for child, whereas the optional "answers" may be missing from
  // an object but not from an array.
  expect_reads<Body>({
      {R"({"text":"t","kind":"info","type":"notice","extra":{}})",
       R"({"type":"notice","kind":"info","text":"t"})"},
      {R"({"type":"notice","kind":3,"text":"t"})", R"({"type":"notice","kind":"info","text":"t"})"},
      {R"({"type":"notice","kind":"child","text":"t","thread_id":"c","name":"n"})",
       R"({"type":"notice","kind":"child","text":"t","thread_id":"c","name":"n","asking":false,"failed":false})"},
      {R"({"type":"notice","kind":"answer","text":"t","ask_id":"a","questions":[]})",
       R"({"type":"notice","kind":"answer","text":"t","ask_id":"a","questions":[],"answers":null})"},
      {R"(["notice","child","t","c","n"])",
       R"({"type":"notice","kind":"child","text":"t","thread_id":"c","name":"n","asking":false,"failed":false})"},
      {R"([3,"job","t","j","c",0,0,"l"])",
       R"({"type":"notice","kind":"job","text":"t","job_id":"j","command":"c","exit_code":0,"duration_ms":0,"log":"l"})"},
      {R"({"type":"notice","kind":"Info","text":"t"})", std::string("unknown variant `Info`, ").append(kinds)},
      {R"({"type":"notice","kind":"warning","text":"t"})",
       std::string("unknown variant `warning`, ").append(kinds)},
      {R"({"type":"notice","kind":4,"text":"t"})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"notice","kind":1.0,"text":"t"})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":"notice","text":"t"})", "missing field `kind`"},
      {R"({"type":"notice","kind":"info","kind":"info","text":"t"})", "duplicate field `kind`"},
      {R"({"type":"notice","kind":"job","text":"t","job_id":"j","command":"c","exit_code":0,"duration_ms":0})",
       "missing field `log`"},
      {R"({"type":"notice","kind":"job","text":"t","command":"c","exit_code":0,"duration_ms":0})",
       "missing field `job_id`"},
      {R"(["notice","answer","t","a",[]])",
       "invalid length 3, expected struct answer with 4 elements"},
      {R"(["notice","info","t","u"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["notice","info"])", "invalid length 0, expected struct info with 1 element"},
      {R"({"type":"notice","kind":"answer","text":"t","ask_id":"a","questions":[],"answers":[["x"],[1]]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"notice","kind":"answer","text":"t","ask_id":"a","questions":[],"answers":["x"]})",
       R"(invalid type: string "x", expected a sequence)"},
  });
}

TEST(Notice, JobNumbers) {
  // The numbers are passed as raw JSON text so that a case can hold what the C++ fields cannot,
  // such as null, 1.0 or a value past the type's range.
  auto job = [](std::string_view exit, std::string_view duration) {
    return std::string(R"({"type":"notice","kind":"job","text":"t","job_id":"j","command":"c","exit_code":)")
        .append(exit)
        .append(R"(,"duration_ms":)")
        .append(duration)
        .append(R"(,"log":"l"})");
  };
  const std::string ok = job("-1", "0");
  // The lowest i32 and the lowest i64, which must come back digit for digit.
  const std::string negative = job("-2147483648", "-9223372036854775808");
  // 2147483648 and 9223372036854775808 are each one above the largest value of their field, and
  // must fail rather than wrap to a negative number.
  expect_reads<Body>({
      {ok, ok},
      {negative, negative},
      {job("2147483648", "0"), "invalid value: integer `2147483648`, expected i32"},
      {job("1.0", "0"), "invalid type: floating point `1.0`, expected i32"},
      {job("null", "0"), "invalid type: null, expected i32"},
      {job("0", "null"), "invalid type: null, expected i64"},
      {job("0", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
  });
}

}  // namespace
}  // namespace velmoran::protocol
