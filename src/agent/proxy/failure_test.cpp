/*
 * Pins how a failed exchange with the proxy becomes a message and a class, and how a model's tool
 * call text and id are made fit to send. The tables pair inputs that look alike but must end
 * differently, so they show which rule wins when status, text and headers disagree. The tool text
 * cases need nothing from the failure cases.
 */
#include "agent/proxy/failure.hpp"

#include <gtest/gtest.h>

#include "agent/proxy/tool_text.hpp"

namespace velmoran::agent::proxy {
namespace {

using namespace std::chrono_literals;
using Class = FailureKind::Class;

TEST(Failure, StatusAndTextChooseTheClass) {
  struct Case {
    bool http;
    std::uint16_t status;
    std::string text;
    Class cls;
  };
  // Status 413 is overflow even when the text speaks of a rate limit, and 429 stays transient even
  // when the text says the prompt is too long; a used-up quota is the exception at 429. Without an
  // HTTP answer the status is 0 and the text decides, whatever the case of its letters.
  const std::vector<Case> cases{
      {true, 400, "prompt is too long", Class::overflow},
      {true, 413, "rate limit reached", Class::overflow},
      {true, 413, "", Class::overflow},
      {true, 429, "prompt is too long", Class::transient},
      {true, 429, "insufficient_quota", Class::other},
      {true, 400, "unknown field context_management", Class::no_server_compaction},
      {true, 401, "", Class::unauthorized},
      {true, 403, "forbidden", Class::unauthorized},
      {true, 400, "", Class::other},
      {true, 408, "", Class::transient},
      {true, 502, "overloaded", Class::transient},
      {true, 404, "overloaded", Class::other},  // an answer is never transient by its text
      {false, 0, "RATE LIMIT exceeded", Class::transient},
      {false, 0, "Connection reset", Class::transient},
      {false, 0, "invalid key", Class::other},  // a stream error is never unauthorized
      {false, 0, "CONTEXT_LENGTH_EXCEEDED", Class::overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.status));
    EXPECT_EQ(classify_failure(c.http, c.status, c.text).cls, c.cls);
  }
}

TEST(Failure, StatusFailureMessagesAndDelays) {
  auto body401 = R"({"error":{"message":"invalid key","type":"authentication_error"}})";
  EXPECT_EQ(status_failure(401, std::nullopt, body401),
            (Failure{"The proxy turned the request down: invalid key (authentication_error) (HTTP 401). Check its address "
                     "and key under Settings \u203a Proxy.",
                     FailureKind::of(Class::unauthorized)}));
  EXPECT_EQ(status_failure(400, std::nullopt, ""), (Failure{"no details (HTTP 400)", FailureKind::of(Class::other)}));
  // Long details are cut to 300 characters and marked with an ellipsis, spelled here as its three
  // UTF-8 bytes.
  EXPECT_EQ(status_failure(500, std::nullopt, std::string(1000, 'a')).message,
            std::string(300, 'a') + "\xE2\x80\xA6 (HTTP 500)");
  // The generic invalid_request_error is left off, and a code that the message already contains,
  // as below, is not added again.
  EXPECT_EQ(status_failure(400, std::nullopt, R"({"error":{"message":"bad","type":"invalid_request_error"}})").message,
            "bad (HTTP 400)");
  EXPECT_EQ(status_failure(400, std::nullopt, R"({"error":{"message":"code x_y here","code":"x_y"}})").message,
            "code x_y here (HTTP 400)");
  EXPECT_EQ(status_failure(503, 7s, "").kind, FailureKind::transient(7s));

  struct Delay {
    http::Headers headers;
    std::optional<std::chrono::nanoseconds> delay;
  };
  // The millisecond header wins when it reads as a number, so 1500 beats 7 seconds; otherwise the
  // seconds header is tried. A date, a negative number or a delay too large for nanoseconds, such
  // as 1e30 seconds, gives none, while 1e-12 seconds becomes zero.
  const std::vector<Delay> delays{
      {{{"Retry-After", "7"}}, 7s},
      {{{"retry-after", "7"}, {"retry-after-ms", "1500"}}, 1500ms},
      {{{"retry-after-ms", "soon"}, {"retry-after", " 2.5 "}}, 2500ms},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "-1"}}, std::nullopt},
      {{{"retry-after", "+3"}}, 3s},
      {{{"retry-after", "+-3"}}, std::nullopt},
      {{{"retry-after", "1e-12"}}, 0ns},
      {{{"retry-after", "1e30"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& d : delays) EXPECT_EQ(retry_delay(d.headers), d.delay);
}

TEST(Failure, EventFailureFindsTheMessageAndClass) {
  // The parsed document lives until the return expression ends, so the view is valid while
  // event_failure builds its own strings from it.
  auto event = [](std::string text) { return event_failure(json::Document::parse(std::move(text))->root()); };
  EXPECT_EQ(event(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
            (Failure{"Overloaded (overloaded_error)", FailureKind::transient()}));
  EXPECT_EQ(event(R"({"response":{"error":{"code":"server_error","message":"boom"}}})"),
            (Failure{"boom (server_error)", FailureKind::transient()}));
  EXPECT_EQ(event(R"({"error":"context_length_exceeded"})"),
            (Failure{"context_length_exceeded", FailureKind::of(Class::overflow)}));
  EXPECT_EQ(event(R"({"error":{"x":1}})"), (Failure{R"({"error":{"x":1}})", FailureKind::of(Class::other)}));
  // The innermost cause is shown and the added context, connect, is left out.
  EXPECT_EQ(unreachable_failure("http://h:1", Error("refused").context("connect")).message,
            "Could not reach the proxy at http://h:1: refused");
}

TEST(ToolText, ArgumentsBecomeAnObjectWhenTheyCan) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Text that is no whole object is kept as a JSON string. A backslash that starts no JSON escape
  // is doubled: in C:\dir\new the \d becomes \\d, but \n is a real escape and stays a line break.
  const std::vector<Case> cases{
      {"", "{}"},
      {"  \n", "{}"},
      {R"( {"a":1} )", R"({"a":1})"},
      {"{\"a\":\"x\ty\"}", R"({"a":"x\ty"})"},
      {R"({"p":"C:\dir\new"})", R"({"p":"C:\\dir\new"})"},
      {R"({"u":"\u00e9\q"})", R"({"u":"é\\q"})"},
      {"[1,2]", R"("[1,2]")"},
      {R"({"a":"trunc)", R"("{\"a\":\"trunc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::serialize(parse_tool_input(c.text)), c.json);
  }
  EXPECT_EQ(wire_call_id("call.1/x"), "call_1_x");
  EXPECT_EQ(wire_call_id(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(wire_call_id("toolu_01-AB"), "toolu_01-AB");
  // Replacement goes by character, not by byte: the two-byte é gives one underscore and the space
  // the other.
  EXPECT_EQ(wire_call_id("é id"), "__id");
}

}  // namespace
}  // namespace velmoran::agent::proxy
