// The session tools' inputs: open readers, the checks start_session makes
// on its raw arguments, and the page a list_sessions call asks for.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/session_inputs.hpp"
#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

TEST(SessionInputs, ReadersSkipUnknownKeysAndGiveTheContractTexts) {
  auto start = &tree_error<StartSessionInput>;
  auto end = &tree_error<EndSessionInput>;
  auto list = &tree_error<ListSessionsInput>;
  auto get = &tree_error<GetSessionInput>;
  test::expect_reads({
      {start, "{}", ""},
      {start, "[]", ""},
      {start, R"({"extra":1,"session":null})", ""},
      {start, R"(["label","auto"])", ""},
      {start, R"(["label","auto",null,null,null])", "invalid length 5, expected fewer elements in array"},
      {start, R"({"capture_scope":"Desktop"})",
       "unknown variant `Desktop`, expected one of `auto`, `window`, `desktop`"},
      {start, R"({"cursor_theme":{"theme_id":"t"},"cursor_motion":{"style":"dubins"}})", ""},
      {start, R"({"cursor_motion":{"styles":"classic"}})",
       "unknown field `styles`, expected one of `style`, `timing`, `effects`, `start_handle`, "
       "`end_handle`, `arc_size`, `arc_flow`, `spring`, `glide_duration_ms`, "
       "`dwell_after_click_ms`, `idle_hide_ms`, `turn_radius`"},
      {start, R"({"session":1})", "invalid type: integer `1`, expected a string"},
      {start, "true", "invalid type: boolean `true`, expected struct StartSessionInput"},
      {end, R"({"session":""})", ""},
      {end, "1", "invalid type: integer `1`, expected struct EndSessionInput"},
      {list, R"({"limit":100})", ""},
      {list, R"({"limit":101})", ""},
      {list, R"({"limit":null})", ""},
      {list, R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {list, R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {list, R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {list, "null", "invalid type: null, expected struct ListSessionsInput"},
      {get, R"({"session":"a","cursor":"o:1"})", ""},
      {get, "\"a\"", "invalid type: string \"a\", expected struct GetSessionInput"},
  });

  auto two = json::read_text<GetSessionInput>(R"({"session":"a","session":"b"})");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message.substr(0, 26), "duplicate field `session`");
  auto array = read_tree<StartSessionInput>(boost::json::parse(R"(["label","auto"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->session, "label");
  EXPECT_EQ(array->capture_scope, CaptureScope::auto_);
  auto nothing = read_tree<StartSessionInput>(boost::json::parse(R"({"extra":1,"session":null})"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, StartSessionInput{});
}

TEST(StartSessionArguments, CaptureScopeAndMotionNamesAreCheckedBeforeReading) {
  struct Case {
    const char* arguments;
    const char* message;  // nullptr: passes
    const char* details;
  };
  const Case cases[] = {
      {"{}", nullptr, nullptr},
      {"[\"label\",\"Desktop\"]", nullptr, nullptr},
      {R"({"capture_scope":"desktop","cursor_motion":null})", nullptr, nullptr},
      {R"({"cursor_motion":{"style":"dubins-glide","timing":null}})", nullptr, nullptr},
      {R"({"cursor_motion":{"style":null,"extra":1}})", nullptr, nullptr},
      {R"({"capture_scope":"Desktop"})",
       "invalid capture_scope 'Desktop'; expected auto, window, or desktop",
       R"({"capture_scope":"Desktop","code":"invalid_capture_scope"})"},
      {R"({"capture_scope":null})", "start_session.capture_scope must be one of: auto, window, desktop.",
       R"({"code":"invalid_capture_scope"})"},
      {R"({"capture_scope":2,"cursor_motion":7})",
       "start_session.capture_scope must be one of: auto, window, desktop.",
       R"({"code":"invalid_capture_scope"})"},
      {R"({"cursor_motion":[]})", "start_session.cursor_motion must be an object.",
       R"({"code":"invalid_cursor_motion"})"},
      {R"({"cursor_motion":{"style":"Classic"}})",
       "invalid cursor_motion.style \"Classic\"; expected one of signature_arc, spring_settle, "
       "magnetic, comet_swoop, adaptive, classic",
       R"({"code":"invalid_cursor_motion"})"},
      {R"({"cursor_motion":{"style":"magnetic","timing":4}})",
       "invalid cursor_motion.timing 4; expected one of native, fitts, fixed, relaxed, steady, "
       "calm, deliberate",
       R"({"code":"invalid_cursor_motion"})"},
  };
  for (const auto& c : cases) {
    auto refusal = check_start_session_arguments(boost::json::parse(c.arguments));
    if (!c.message) {
      EXPECT_EQ(refusal, std::nullopt) << c.arguments;
      continue;
    }
    ASSERT_TRUE(refusal) << c.arguments;
    EXPECT_EQ(refusal->message, c.message);
    EXPECT_EQ(json::write_sorted(*refusal->details), c.details);
  }
}

TEST(ListSessionsPage, LimitThenCursorInTheFormTheToolIssues) {
  struct Case {
    const char* arguments;
    std::optional<SessionPage> page;
    const char* code;
  };
  const Case cases[] = {
      {"{}", SessionPage{50, 0}, nullptr},
      {R"({"limit":null})", SessionPage{50, 0}, nullptr},
      {R"({"limit":1})", SessionPage{1, 0}, nullptr},
      {R"({"limit":100,"cursor":"o:25"})", SessionPage{100, 25}, nullptr},
      {R"({"cursor":"o:+7"})", SessionPage{50, 7}, nullptr},
      {R"({"cursor":"o:0"})", SessionPage{50, 0}, nullptr},
      {R"({"cursor":"o:18446744073709551615"})", SessionPage{50, 18446744073709551615u}, nullptr},
      {R"({"limit":0})", std::nullopt, "invalid_limit"},
      {R"({"limit":101,"cursor":"x"})", std::nullopt, "invalid_limit"},
      {R"({"cursor":"o:-1"})", std::nullopt, "invalid_cursor"},
      {R"({"cursor":"o:"})", std::nullopt, "invalid_cursor"},
      {R"({"cursor":"o:+"})", std::nullopt, "invalid_cursor"},
      {R"({"cursor":"o:++1"})", std::nullopt, "invalid_cursor"},
      {R"({"cursor":"o:1 "})", std::nullopt, "invalid_cursor"},
      {R"({"cursor":"O:1"})", std::nullopt, "invalid_cursor"},
      {R"({"cursor":"o:18446744073709551616"})", std::nullopt, "invalid_cursor"},
      {R"({"cursor":""})", std::nullopt, "invalid_cursor"},
  };
  for (const auto& c : cases) {
    auto input = read_tree<ListSessionsInput>(boost::json::parse(c.arguments));
    ASSERT_TRUE(input) << c.arguments;
    auto page = list_sessions_page(*input);
    if (c.page) {
      ASSERT_TRUE(page) << c.arguments << ": " << page.error().message;
      EXPECT_EQ(*page, *c.page) << c.arguments;
      continue;
    }
    ASSERT_FALSE(page) << c.arguments;
    EXPECT_EQ(page.error().details->at("code"), c.code) << c.arguments;
    EXPECT_EQ(page.error().message, std::string_view(c.code) == "invalid_limit"
                                        ? "list_sessions.limit must be from 1 to 100"
                                        : "list_sessions.cursor is invalid");
  }
  for (std::uint64_t offset : {0ull, 50ull, 18446744073709551615ull}) {
    ListSessionsInput next{std::nullopt, list_sessions_cursor(offset)};
    EXPECT_EQ(list_sessions_page(next)->offset, offset);
  }
  EXPECT_EQ(list_sessions_cursor(50), "o:50");
}

}  // namespace
}  // namespace quv::contract
