#include "driver/contract/session_outputs.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

const std::string kState =
    R"("session":"s","capture_scope":"auto","effective_scope":"window",)"
    R"("desktop_capture_authorized":false,"desktop_unlocked":false)";

TEST(StartSessionOutput, ReaderGivesTheContractTexts) {
  auto start = &tree_error<StartSessionOutput>;
  auto with = [](std::string members) {
    return "{" + members + R"(,"active":true,"revived":false})";
  };
  const std::string scope_rest =
      R"("session":"s","effective_scope":"window","desktop_capture_authorized":true,"desktop_unlocked":false)";
  test::expect_reads({
      {start, with(kState), ""},
      {start, with(kState + R"(,"code":"desktop_scope_disabled","implicit":1)"), ""},
      {start, with(kState + R"(,"cursor_motion":null)"), ""},
      {start, with(kState + R"(,"cursor_motion":{"style":"dubins","spring":0.5})"), ""},
      {start, with(kState + R"(,"cursor_motion":{"speed":1})"),
       "unknown field `speed`, expected one of `style`, `timing`, `effects`, `start_handle`, "
       "`end_handle`, `arc_size`, `arc_flow`, `spring`, `glide_duration_ms`, "
       "`dwell_after_click_ms`, `idle_hide_ms`, `turn_radius`"},
      {start, with(R"("capture_scope":{"desktop":null},)" + scope_rest), ""},
      {start, with(R"("capture_scope":{"desktop":{}},)" + scope_rest), ""},
      {start, with(R"("capture_scope":{"desktop":1},)" + scope_rest),
       "invalid type: integer `1`, expected unit variant"},
      {start, with(R"("capture_scope":{"desktop":{"a":1}},)" + scope_rest),
       "invalid type: map, expected unit variant"},
      {start, with(R"("capture_scope":"Desktop",)" + scope_rest),
       "unknown variant `Desktop`, expected one of `auto`, `window`, `desktop`"},
      {start, with(R"("capture_scope":{"Desktop":null},)" + scope_rest),
       "unknown variant `Desktop`, expected one of `auto`, `window`, `desktop`"},
      {start, with(R"("capture_scope":{},)" + scope_rest),
       "invalid value: map, expected map with a single key"},
      {start, with(R"("capture_scope":7,)" + scope_rest),
       "invalid type: integer `7`, expected string or map"},
      {start,
       with(R"("session":"s","capture_scope":"auto","effective_scope":"auto","desktop_capture_authorized":true,"desktop_unlocked":true)"),
       "unknown variant `auto`, expected `window` or `desktop`"},
      // No consistency between the members is asked.
      {start,
       with(R"("session":"s","capture_scope":"desktop","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":true)"),
       ""},
      {start, "{" + kState + R"(,"active":1,"revived":false})",
       "invalid type: integer `1`, expected a boolean"},
      {start, "{" + kState + R"(,"active":"true","revived":false})",
       "invalid type: string \"true\", expected a boolean"},
      {start, "[]", "invalid type: sequence, expected struct StartSessionOutput"},
      {start, "null", "invalid type: null, expected struct StartSessionOutput"},
      // The result's own members are read, and found missing, before the state's.
      {start, R"({"revived":false,"capture_scope":"auto"})", "missing field `active`"},
      {start, R"({"active":true,"capture_scope":"auto"})", "missing field `revived`"},
      {start, R"({"active":true,"revived":false,"capture_scope":"auto","effective_scope":"window","desktop_capture_authorized":true})",
       "missing field `session`"},
      {start, R"({"session":5,"revived":false})", "missing field `active`"},
      {start, R"({"session":5,"active":true,"revived":false})",
       "invalid type: integer `5`, expected a string"},
      {start, R"({"active":true,"revived":false,"session":"s","capture_scope":"auto","effective_scope":"window","desktop_capture_authorized":true})",
       "missing field `desktop_unlocked`"},
  });
  EXPECT_EQ(json::read_text<StartSessionOutput>(
                "{" + kState + R"(,"active":true,"revived":false,"session":"t"})")
                .error()
                .message,
            "duplicate field `session`");
}

TEST(StartSessionOutput, WritesTheStateAtItsOwnLevel) {
  StartSessionOutput out{build_capture_scope_state("agent", CaptureScope::desktop, true), true,
                         true, std::nullopt};
  EXPECT_EQ(json::write(out),
            R"({"active":true,"capture_scope":"desktop","desktop_capture_authorized":true,)"
            R"("desktop_unlocked":true,"effective_scope":"desktop","revived":true,"session":"agent"})");
  test::expect_round_trip(out);

  CursorMotionSelection motion;
  motion.style = CursorMotionStyle::classic;
  motion.effects = CursorMotionEffects{CursorEffectSetting::on, std::nullopt, std::nullopt,
                                       CursorEffectSetting::default_, std::nullopt};
  motion.glide_duration_ms = 0;
  out.cursor_motion = motion;
  EXPECT_EQ(json::write_sorted(write_start_session_output(out)),
            R"({"active":true,"capture_scope":"desktop",)"
            R"("cursor_motion":{"effects":{"ripple":"default","trail":"on"},"glide_duration_ms":0.0,"style":"classic"},)"
            R"("desktop_capture_authorized":true,"desktop_unlocked":true,"effective_scope":"desktop",)"
            R"("revived":true,"session":"agent"})");
  test::expect_round_trip(out);

  // A null motion reads as none and is written back without the key.
  auto back = read_start_session_output(
      boost::json::parse("{" + kState + R"(,"active":true,"revived":false,"cursor_motion":null})"));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_FALSE(back->cursor_motion);
  EXPECT_EQ(json::write_sorted(write_start_session_output(*back)).find("cursor_motion"),
            std::string::npos);
}

TEST(CaptureScopeState, BuiltFromTheRequestAndTheAuthorisation) {
  struct Case {
    CaptureScope scope;
    bool authorized;
    EffectiveScope effective;
  };
  for (auto [scope, authorized, effective] :
       {Case{CaptureScope::auto_, false, EffectiveScope::window},
        Case{CaptureScope::window, true, EffectiveScope::window},
        Case{CaptureScope::desktop, true, EffectiveScope::desktop},
        Case{CaptureScope::desktop, false, EffectiveScope::desktop}}) {
    auto s = build_capture_scope_state("x", scope, authorized);
    EXPECT_EQ(s.effective_scope, effective);
    EXPECT_EQ(s.desktop_capture_authorized, authorized);
    EXPECT_EQ(s.desktop_unlocked, authorized);
  }
  auto details = capture_scope_refusal_details("", CaptureScope::window, false, "desktop_scope_disabled");
  EXPECT_EQ(json::write_sorted(details),
            R"({"capture_scope":"window","code":"desktop_scope_disabled","desktop_capture_authorized":false,)"
            R"("desktop_unlocked":false,"effective_scope":"window","session":""})");
  // With `active` and `revived` added, a refusal's details read as a result.
  details.as_object()["active"] = true;
  details.as_object()["revived"] = false;
  EXPECT_EQ(check_start_session_output(details), std::nullopt);
}

TEST(SessionOutputs, ReadersGiveTheContractTexts) {
  auto session = &tree_error<SessionOutput>;
  auto list = &tree_error<ListSessionsOutput>;
  auto end = &tree_error<EndSessionOutput>;
  const std::string rest =
      R"("implicit":false,"state":"active","client_kind":"mcp","transport":"mcp_stdio",)"
      R"("cursor_visible":true,"recording_active":false,"expires_in_seconds":60)";
  auto row = [&](std::string more) { return "{" + rest + (more.empty() ? "" : "," + more) + "}"; };
  test::expect_reads({
      {session, row(R"("session":"a","idle_seconds":0)"), ""},
      {session, row(R"("idle_seconds":0)"), ""},
      {session, row(R"("session":null,"idle_seconds":0)"), ""},
      {session, row(R"("session":5,"idle_seconds":0)"), "invalid type: integer `5`, expected a string"},
      {session, row(R"("idle_seconds":18446744073709551615)"), ""},
      {session, row(R"("idle_seconds":-1)"), "invalid value: integer `-1`, expected u64"},
      {session, row(R"("idle_seconds":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {session, row(R"("idle_seconds":2.0)"), "invalid type: floating point `2.0`, expected u64"},
      {session, row(R"("idle_seconds":"5")"), "invalid type: string \"5\", expected u64"},
      {session, row(R"("idle_seconds":0,"label":"x")"), ""},
      {session, R"({"implicit":false,"state":{"ending":null},"client_kind":"cli","transport":"cli","cursor_visible":false,"recording_active":false,"idle_seconds":0,"expires_in_seconds":0})",
       ""},
      {session, R"({"implicit":false,"state":{"ending":1},"client_kind":"cli","transport":"cli","cursor_visible":false,"recording_active":false,"idle_seconds":0,"expires_in_seconds":0})",
       "invalid type: integer `1`, expected unit variant"},
      {session, R"({"implicit":false,"state":{},"client_kind":"cli","transport":"cli","cursor_visible":false,"recording_active":false,"idle_seconds":0,"expires_in_seconds":0})",
       "invalid value: map, expected map with a single key"},
      {session, R"({"implicit":false,"state":"Ending","client_kind":"cli","transport":"cli","cursor_visible":false,"recording_active":false,"idle_seconds":0,"expires_in_seconds":0})",
       "unknown variant `Ending`, expected `active` or `ending`"},
      {session, R"({"implicit":false,"client_kind":"cli","cursor_visible":false,"recording_active":false,"idle_seconds":0,"expires_in_seconds":0})",
       "missing field `state`"},
      {session, R"([null,false,"active","cli","cli",false,false,0,0])", ""},
      {session, R"([false,"active","cli","cli",false,false,0,0])",
       "invalid type: boolean `false`, expected a string"},
      {session, R"(["a",false,"active","cli","cli",false,false,0])",
       "invalid length 8, expected struct SessionOutput with 9 elements"},
      {list, R"({"sessions":[]})", ""},
      {list, R"({"sessions":[],"next_cursor":7})", "invalid type: integer `7`, expected a string"},
      {list, R"({"next_cursor":"c"})", "missing field `sessions`"},
      {list, R"({"sessions":[{}]})", "missing field `implicit`"},
      {list, R"([[]])", "invalid length 1, expected struct ListSessionsOutput with 2 elements"},
      {end, R"(["a",false])", ""},
      {end, R"(["a"])", "invalid length 1, expected struct EndSessionOutput with 2 elements"},
      {end, R"(["a",false,1])", "invalid length 3, expected fewer elements in array"},
      {end, R"({"session":null,"active":false})", "invalid type: null, expected a string"},
      {end, R"({"active":false})", "missing field `session`"},
      {end, R"({"session":"a","active":true,"reason":"x"})", ""},
  });
  EXPECT_EQ(json::read_text<SessionOutput>(R"({"implicit":true,"implicit":true})").error().message,
            "duplicate field `implicit`");
  EXPECT_EQ(check_end_session_output(boost::json::parse(R"({"session":"a","active":true})")),
            "active must be false");
  EXPECT_EQ(check_end_session_output(boost::json::parse(R"({"session":"a","active":false})")),
            std::nullopt);
  EXPECT_EQ(check_get_session_output(boost::json::parse("{}")), "missing field `implicit`");
  EXPECT_EQ(check_list_sessions_output(boost::json::parse(R"({"sessions":[]})")), std::nullopt);
}

TEST(SessionOutputs, WriteEveryMemberAndRoundTrip) {
  SessionOutput unnamed{std::nullopt, true, SessionLifecycleState::ending,
                        SessionClientKindOutput::typescript_sdk, SessionTransportOutput::mcp_http,
                        true, false, 18446744073709551615ull, 0};
  EXPECT_EQ(json::write(unnamed),
            R"({"client_kind":"typescript_sdk","cursor_visible":true,"expires_in_seconds":0,)"
            R"("idle_seconds":18446744073709551615,"implicit":true,"recording_active":false,)"
            R"("session":null,"state":"ending","transport":"mcp_http"})");
  test::expect_round_trip(unnamed);
  SessionOutput named = unnamed;
  named.session = "build";
  test::expect_round_trip(ListSessionsOutput{{named, unnamed}, "next"});
  EXPECT_EQ(json::write(ListSessionsOutput{}), R"({"next_cursor":null,"sessions":[]})");
  test::expect_round_trip(EndSessionOutput{"build", false});
}

}  // namespace
}  // namespace quv::contract
