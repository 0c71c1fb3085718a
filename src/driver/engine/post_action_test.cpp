// The post-action stage on the engine's test runtime with scripted tools:
// the explanation of every refusal code, the missing-argument answer, the
// run_steps nudge on a fake clock, and the fast-path re-read with scripted
// window answers.

#include "driver/engine/post_action.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "driver/engine/driver_config.hpp"
#include "driver/engine/recovery_hint.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "base/test_paths.hpp"

namespace quv::engine {
namespace {

using namespace quv::engine::testing;
using boost::json::array;

value json(std::string_view text) { return boost::json::parse(text); }

std::string serialized(const value& v) { return boost::json::serialize(v); }

std::string text_of_first(const ToolResult& r) { return r.first_text() ? *r.first_text() : ""; }

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Answers with the structured content the call's "reply" names, as an error.
Body refusing() {
  return [](const CallScope&, value args) -> asio::awaitable<ToolResult> {
    ToolResult r = tool_error_result("refused");
    r.structured = args.at("reply");
    co_return r;
  };
}

const value* member(const ToolResult& r, std::string_view key) {
  return r.structured && r.structured->is_object() ? r.structured->get_object().if_contains(key) : nullptr;
}

// What the stage reads of a call before it runs: the window from the call or
// its window target (its own members apart, for the nudge), and the session,
// tab and scope as given.
TEST(PostAction, TheCallsHintsComeFromItsOwnMembersThenItsWindowTarget) {
  const struct {
    const char* arguments;
    const char* want;  // pid window_id (own pid own window_id) session target_id tab_id desktop
  } cases[] = {
      {"{}", "- - (- -) - - - 0"},
      {R"({"pid":4,"window_id":9,"session":"s","target_id":"t","tab_id":"b"})", "4 9 (4 9) s t b 0"},
      {R"({"target":{"kind":"window","pid":5,"window_id":7}})", "5 7 (- -) - - - 0"},
      {R"({"pid":4,"target":{"kind":"window","pid":5,"window_id":7}})", "4 7 (4 -) - - - 0"},
      {R"({"pid":4.5,"window_id":-1,"target":{"kind":"window","pid":5,"window_id":7}})", "5 7 (- -) - - - 0"},
      {R"({"target":{"kind":"element","pid":5,"window_id":7}})", "- - (- -) - - - 0"},
      {R"({"target":{"kind":"desktop"},"session":3})", "- - (- -) - - - 1"},
      {R"({"scope":"desktop","pid":"4"})", "- - (- -) - - - 1"},
      {R"({"scope":"window","target":"desktop"})", "- - (- -) - - - 0"},
      {R"({"session":"","tab_id":"b","window_id":0})", "- 0 (- 0)  - b 0"},
  };
  for (const auto& c : cases) {
    const TakenTargetHints taken(json(c.arguments));
    const CallTargetHints h = taken.hints();
    const auto shown = [](const auto& v) {
      if (!v) return std::string("-");
      if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string_view>) return std::string(*v);
      else return std::to_string(*v);
    };
    std::string got = shown(h.pid) + " " + shown(h.window_id) + " (" + shown(h.own_pid) + " " +
                      shown(h.own_window_id) + ") " + shown(h.session) + " " + shown(h.target_id) + " " +
                      shown(h.tab_id) + " " + (h.desktop_scope ? "1" : "0");
    EXPECT_EQ(got, c.want) << c.arguments;
    EXPECT_EQ(taken.session(), h.session) << c.arguments;
  }
}

TEST(PostAction, EveryRefusalCodeIsExplainedWithItsNextCall) {
  std::ifstream in(::velmoran::test_support::source_dir() + "/tests/fixtures/driver_hints/refusal_explanations.json");
  std::stringstream text;
  text << in.rdbuf();
  const value golden = json(text.str());
  // Unrestricted, so the browser tools reach their scripted refusal; their
  // targets attest as live pages, as the observation step asks.
  RuntimeOptions options = test_options([&](ToolRegistry& r) {
    for (const auto& c : golden.as_array()) {
      const std::string name(c.at("tool").as_string());
      if (r.find(name)) continue;
      auto tool = fake(name, refusing());
      tool->attest = [](const HookRequest& request) -> std::optional<value> {
        const auto* target = request.arguments.as_object().if_contains("target_id");
        if (!target || !target->is_string()) return std::nullopt;
        return value(boost::json::object{{"kind", "browser_page"}, {"target_id", *target}});
      };
      r.register_tool(std::move(tool));
    }
  });
  options.authorization->mode = PermissionMode::unrestricted;
  options.gates = std::make_shared<LeaseGates>(std::make_shared<velmoran::test_support::ManualClock>());
  auto rt = *build_session_runtime(std::move(options));
  for (const auto& c : golden.as_array()) {
    value args = c.at("arguments");
    args.as_object()["reply"] = c.at("reply");
    const std::string label = serialized(c.at("reply")) + " on " + std::string(c.at("tool").as_string());
    std::optional<ToolResult> r;
    run([&](asio::io_context&) -> asio::awaitable<void> {
      r = co_await call_tool(rt, std::string(c.at("tool").as_string()), args, {});
    });
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(text_of_first(*r).substr(0, 7), "refused") << label << ": " << text_of_first(*r);
    const auto* hint = member(*r, "hint");
    ASSERT_TRUE(hint) << label << ": " << text_of_first(*r);
    EXPECT_EQ(hint->as_string(), c.at("hint").as_string()) << label;
    const auto* next = member(*r, "next_call");
    const auto* wanted = c.as_object().if_contains("next_call");
    EXPECT_TRUE(next && wanted ? *next == *wanted : !next && !wanted)
        << label << ": " << (next ? serialized(*next) : "none");
    EXPECT_EQ(occurrences(text_of_first(*r), "\nNext: "), 1u) << label;
    EXPECT_TRUE(text_of_first(*r).ends_with("\nNext: " + std::string(hint->as_string()))) << label;
  }
}

// The process's streak table on a clock the test moves.
struct FakeStreakClock {
  RunStepsStreaks::Instant now{};
  FakeStreakClock() {
    RunStepsStreaks::process().use_clock([this] { return now; });
  }
  ~FakeStreakClock() { RunStepsStreaks::process().use_clock({}); }
};

// Where a result states its failure and its code, which window its next call
// names, and that the hint is written into the text only once.
TEST(PostAction, TheRefusalCodeIsReadWhereTheResultPutsIt) {
  const std::string occluded =
      "Another window covers that point, so a background click would land on it. Act by element (get_window_state, "
      "then element_token). Bring the window forward only if the user allows the window to come forward.";
  const std::string timeout =
      "The app did not answer in time, so the effect is unknown. Read what changed before repeating, then retry once "
      "or aim by pixel x,y from a fresh screenshot.";
  struct Case {
    bool is_error;
    std::string structured, args, text;
    std::string hint;       // "none" when no hint is written
    std::string next_call;  // "none" when none is written
    std::string shown;      // the first text item afterwards
  } cases[] = {
      {true, R"({"error":{"code":"ax_timeout"}})", R"({"pid":7,"window_id":9})", "timed out", timeout,
       R"({"tool":"get_window_state","arguments":{"pid":7,"window_id":9,"since":"latest"}})",
       "timed out\nNext: " + timeout},
      // A code that is no text is passed over for the next place.
      {true, R"({"code":5,"refusal":{"code":"target_occluded"}})", R"({"pid":7,"window_id":9})", "covered", occluded,
       R"({"tool":"get_window_state","arguments":{"pid":7,"window_id":9}})", "covered\nNext: " + occluded},
      {true, R"({"code":5})", R"({"pid":7,"window_id":9})", "refused", "none", "none", "refused"},
      {true, R"({"code":"no_such_code"})", R"({"pid":7,"window_id":9})", "refused", "none", "none", "refused"},
      // Without the error flag, a refused status or effect still counts as failed.
      {false, R"({"status":"refused","code":"target_occluded"})", R"({"pid":7,"window_id":9})", "covered", occluded,
       R"({"tool":"get_window_state","arguments":{"pid":7,"window_id":9}})", "covered\nNext: " + occluded},
      {false, R"({"effect":"refused","code":"target_occluded"})", R"({"pid":7,"window_id":9})", "covered", occluded,
       R"({"tool":"get_window_state","arguments":{"pid":7,"window_id":9}})", "covered\nNext: " + occluded},
      // The window comes from the result when the call named none; a float pid is none.
      {true, R"({"code":"target_occluded","window":{"pid":3,"window_id":4}})", "{}", "covered", occluded,
       R"({"tool":"get_window_state","arguments":{"pid":3,"window_id":4}})", "covered\nNext: " + occluded},
      {true, R"({"code":"target_occluded","pid":3.0,"window_id":4})", "{}", "covered", occluded, "none",
       "covered\nNext: " + occluded},
      // A text that already holds the hint gets no second line.
      {true, R"({"code":"target_occluded"})", R"({"pid":7,"window_id":9})", "covered. " + occluded, occluded,
       R"({"tool":"get_window_state","arguments":{"pid":7,"window_id":9}})", "covered. " + occluded},
      {true, "[1]", R"({"pid":7,"window_id":9})", "refused", "none", "none", "refused"},
  };
  // Each click a minute after the last, so none is nudged.
  FakeStreakClock clock;
  for (const auto& c : cases) {
    clock.now += std::chrono::seconds(61);
    TestRuntime t([&](ToolRegistry& r) {
      r.register_tool(fake("click", [&](const CallScope&, value) -> asio::awaitable<ToolResult> {
        ToolResult out = text_tool_result(c.text);
        out.structured = json(c.structured);
        if (c.is_error) out.is_error = true;
        co_return out;
      }));
    });
    auto r = t.call("click", json(c.args));
    ASSERT_TRUE(r);
    const auto* hint = member(*r, "hint");
    const auto* next = member(*r, "next_call");
    EXPECT_EQ(hint ? std::string(hint->as_string()) : "none", c.hint) << c.structured;
    EXPECT_EQ(next ? serialized(*next) : "none", c.next_call) << c.structured;
    EXPECT_EQ(text_of_first(*r), c.shown) << c.structured;
  }
}

TEST(PostAction, AMissingArgumentTextBecomesInvalidArguments) {
  const value image = json(R"({"type":"image","data":"AA==","mimeType":"image/png"})");
  struct Case {
    std::vector<ContentItem> content;
    bool hinted;
  } cases[] = {
      {{ContentItem::of_text("Missing required parameter 'x'")}, true},
      {{ContentItem::of_text("MISSING REQUIRED PARAMETER x")}, true},
      {{ContentItem{std::nullopt, image}, ContentItem::of_text("missing required parameter x")}, true},
      {{ContentItem::of_text("click: missing required argument x")}, true},
      {{ContentItem::of_text("something else"), ContentItem::of_text("Missing required parameter x")}, false},
      {{ContentItem{std::nullopt, image}}, false},
  };
  for (const auto& c : cases) {
    TestRuntime t([&](ToolRegistry& r) {
      r.register_tool(fake("click", [&](const CallScope&, value) -> asio::awaitable<ToolResult> {
        ToolResult out;
        out.content = c.content;
        out.is_error = true;
        co_return out;
      }));
    });
    auto r = t.call("click", object{});
    ASSERT_TRUE(r);
    const std::string shown = r->content.size() > 1 ? r->content[1].text.value_or("") : "";
    if (!c.hinted) {
      EXPECT_FALSE(r->structured) << text_of_first(*r);
      EXPECT_EQ(occurrences(text_of_first(*r) + shown, "Next: "), 0u);
      continue;
    }
    const std::string hint =
        "A required argument is missing. Check the tool's input schema (tools/list, or `quv-driver describe <tool>`) "
        "and resend with every required argument.";
    ASSERT_TRUE(r->structured);
    EXPECT_EQ(serialized(*r->structured), serialized(object{{"code", "invalid_arguments"}, {"hint", hint}}));
    const ContentItem& texted = c.content.front().text ? r->content[0] : r->content[1];
    EXPECT_TRUE(texted.text->ends_with("\nNext: " + hint)) << *texted.text;
  }
}

TEST(PostAction, UnconfirmedEffectsGetAHintButNoNextLine) {
  struct Case {
    std::string tool, args, effect, hint, next_call;
  } cases[] = {
      {"click", R"({"pid":4,"window_id":5})", "suspected_noop",
       "The click probably did nothing. Read the window, then aim again from the fresh screenshot or use the "
       "element's own action (element_token).",
       R"({"tool":"get_window_state","arguments":{"pid":4,"window_id":5,"session":"u0","since":"latest"}})"},
      {"scroll", "{}", "unverifiable",
       "The scroll was sent but not confirmed. Check that the content moved before scrolling more.", "none"},
      {"browser_click", R"({"target_id":"t","tab_id":"b","pid":4,"window_id":5})", "suspected_noop",
       "The page probably did not react. Read it again with get_browser_state and pick a fresh ref before retrying.",
       R"({"tool":"get_browser_state","arguments":{"target_id":"t","tab_id":"b","session":"u2"}})"},
      {"get_config", "{}", "unverifiable", "none", "none"},
  };
  int session = 0;
  for (const auto& c : cases) {
    RuntimeOptions options = test_options([&](ToolRegistry& r) {
      r.register_tool(fake(c.tool, action_body(R"({"effect":")" + c.effect + R"("})", "sent")));
    });
    options.authorization->mode = PermissionMode::unrestricted;
    options.gates = std::make_shared<LeaseGates>(std::make_shared<velmoran::test_support::ManualClock>());
    auto rt = *build_session_runtime(std::move(options));
    // A session of its own each, so no streak builds up.
    value args = json(c.args);
    args.as_object()["session"] = "u" + std::to_string(session++);
    std::optional<ToolResult> r;
    run([&](asio::io_context&) -> asio::awaitable<void> { r = co_await call_tool(rt, c.tool, args, {}); });
    ASSERT_TRUE(r);
    const auto* hint = member(*r, "hint");
    const auto* next = member(*r, "next_call");
    EXPECT_EQ(hint ? std::string(hint->as_string()) : "none", c.hint) << c.tool << ": " << text_of_first(*r);
    EXPECT_EQ(next ? serialized(*next) : "none", c.next_call) << c.tool;
    EXPECT_EQ(text_of_first(*r), "sent");
  }
}

TEST(PostAction, SingleActionsInAStreakAreNudgedTowardsRunSteps) {
  FakeStreakClock clock;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("click", action_body(R"({"effect":"confirmed"})")));
    r.register_tool(fake("run_steps", action_body(R"({"ok":true})")));
    r.register_tool(fake("get_config", plain_body()));
  });
  // A click no one confirmed gets its own hint; the nudge follows it.
  const std::string click =
      "The click was sent but nothing confirmed it. Read what changed before clicking again; a repeat can toggle or "
      "double-fire.";
  const std::string nudge =
      click +
      " Send known next actions in one run_steps call with observe:{} (no separate read): it runs them in order, "
      "stops at the first failure and returns what changed.";
  const std::string example =
      " Ready: run_steps({pid:4120,window_id:66010,steps:[{click:{role,name}},{type_text:{text}}],observe:{}})";
  struct Step {
    int at_seconds;
    std::string tool, args, hint;
  } steps[] = {
      {0, "click", R"({"pid":4120,"window_id":66010,"session":"a"})", click},
      {30, "get_config", R"({"session":"a"})", "none"},  // a read neither breaks nor extends the streak
      {30, "click", R"({"pid":4120,"window_id":66010,"session":"a"})", nudge + example},
      {95, "click", R"({"pid":4120,"window_id":66010,"session":"a"})", click},  // over a minute: 1 again
      {96, "click", R"({"pid":4120.0,"window_id":66010,"session":"a"})", nudge},
      {97, "click", R"({"session":"b"})", click},  // another session counts on its own
      {98, "click", R"({"session":"a"})", click},
      {99, "run_actions", R"({"session":"a"})", "none"},  // run_steps under its old name restarts the streak
      {100, "click", R"({"session":"a"})", click},
      {101, "click", R"({"session":"a"})", nudge},
  };
  for (const auto& s : steps) {
    clock.now = RunStepsStreaks::Instant{} + std::chrono::seconds(s.at_seconds);
    auto r = t.call(s.tool, json(s.args));
    ASSERT_TRUE(r);
    const auto* hint = member(*r, "hint");
    EXPECT_EQ(hint ? std::string(hint->as_string()) : "none", s.hint) << s.at_seconds << " " << s.args;
  }
  // Inside a batch nothing is counted.
  const CallOptions options;
  CallScope outer{*t.runtime, t.runtime->authorization(), options, nullptr};
  for (int k = 0; k < 2; ++k) {
    ToolResult r;
    run([&](asio::io_context&) -> asio::awaitable<void> {
      r = co_await call_tool_nested(&outer, *t.runtime, "click", json(R"({"session":"c"})"), StepPacing{true});
    });
    EXPECT_EQ(member(r, "hint")->as_string(), click);
  }
}

TEST(PostAction, TheStreakTableDropsItsStalestKeyWhenFull) {
  RunStepsStreaks::Instant now{};
  RunStepsStreaks streaks([&] { return now; });
  for (std::size_t k = 0; k < RunStepsStreaks::kKeys; ++k) {
    now += std::chrono::milliseconds(10);
    EXPECT_FALSE(streaks.count("click", "s" + std::to_string(k)));
  }
  now += std::chrono::milliseconds(10);
  EXPECT_FALSE(streaks.count("click", "newcomer"));
  EXPECT_FALSE(streaks.count("click", "s0"));  // evicted: counts 1 again
  EXPECT_TRUE(streaks.count("click", "s2"));   // kept: its second action
  // A stored time later than the clock counts as no time passed.
  now -= std::chrono::seconds(5);
  EXPECT_TRUE(streaks.count("click", "newcomer"));
}

TEST(PostAction, AnActionWithoutAnEffectCountsButCarriesNoNudge) {
  RunStepsStreaks::Instant now{};
  RunStepsStreaks streaks([&] { return now; });
  const auto nudged = [&](std::string_view structured) {
    ToolResult r = text_tool_result("done");
    r.structured = json(structured);
    add_run_steps_nudge("click", "s", false, std::nullopt, std::nullopt, r, streaks);
    return member(r, "hint") != nullptr;
  };
  EXPECT_FALSE(nudged(R"({"ok":true})"));
  EXPECT_FALSE(nudged(R"({"ok":true})"));  // the streak's second, with nothing to write into
  EXPECT_FALSE(nudged(R"({"effect":"confirmed"})"));
  EXPECT_TRUE(nudged(R"({"effect":"confirmed"})"));
}

// Window answers of a scripted store: one live token, and revisions by window.
struct WindowServices final : PermissiveServices {
  std::map<std::pair<std::int64_t, std::uint64_t>, std::uint64_t> revisions;
  std::vector<std::string> folds;
  std::optional<WindowRef> element_token_window(const value& arguments) const override {
    const auto* token = arguments.as_object().if_contains("element_token");
    if (token && token->is_string() && token->get_string() == "s00000001:0") return WindowRef{41, 42};
    return std::nullopt;
  }
  std::optional<WindowRef> revised_window_of_token(std::string_view token) const override {
    if (token == "s00000001:0") return WindowRef{41, 42};
    return std::nullopt;
  }
  std::optional<std::uint64_t> window_revision(const WindowRef& w) const override {
    auto it = revisions.find({w.pid, w.window_id});
    if (it == revisions.end()) return std::nullopt;
    return it->second;
  }
  void fold_window_reread(ToolResult& result, ToolResult reread) override {
    folds.push_back(reread.error() ? "failed" : "read");
    for (auto& item : reread.content) result.content.push_back(std::move(item));
  }
};

struct FastPath {
  explicit FastPath(FastPathMode mode) { set_fast_path_mode(mode); }
  ~FastPath() { set_fast_path_mode(FastPathMode::off); }
};

TEST(PostAction, ASingleActionOnTheFastPathReadsItsWindowOnceMore) {
  auto services = std::make_shared<WindowServices>();
  std::vector<std::string> reads;
  bool reread_fails = false;
  TestRuntime t(
      [&](ToolRegistry& r) {
        for (auto name : {"click", "type_text", "move_cursor", "invoke_menu"}) {
          r.register_tool(fake(name, [](const CallScope&, value args) -> asio::awaitable<ToolResult> {
            if (args.as_object().contains("fail")) co_return refusal_result("stale_element_token", "missed");
            ToolResult out = text_tool_result("acted");
            out.structured = object{{"effect", "confirmed"}};
            co_return out;
          }));
        }
        r.register_tool(fake("get_window_state", [&](const CallScope&, value args) -> asio::awaitable<ToolResult> {
          object seen;
          for (const auto& [k, v] : args.as_object()) {
            if (!k.starts_with("_")) seen[k] = v;
          }
          reads.push_back(serialized(seen));
          if (reread_fails) co_return tool_error_result("gone");
          co_return text_tool_result("read");
        }));
      },
      services);
  struct Case {
    FastPathMode mode;
    std::string tool, args, read;  // read: "none" when nothing is read
  } cases[] = {
      {FastPathMode::on, "click", R"({"pid":5,"window_id":6})", R"({"pid":5,"window_id":6,"since":"latest"})"},
      {FastPathMode::on, "click", R"({"pid":5,"window_id":6,"session":"s"})",
       R"({"pid":5,"window_id":6,"since":"latest","session":"s"})"},
      {FastPathMode::on, "type_text_chars", R"({"pid":5,"window_id":6})", R"({"pid":5,"window_id":6,"since":"latest"})"},
      {FastPathMode::on, "click", R"({"pid":4294967301,"window_id":6})", R"({"pid":5,"window_id":6,"since":"latest"})"},
      {FastPathMode::on, "click", R"({"pid":5.0,"window_id":6,"element_token":"s00000001:0"})",
       R"({"pid":41,"window_id":42,"since":"latest"})"},
      {FastPathMode::on, "click", R"({"element_token":"s00000002:0"})", "none"},
      {FastPathMode::on, "click", R"({"pid":5,"window_id":-6})", "none"},
      {FastPathMode::on, "click", R"({"pid":5,"window_id":6,"fail":true})", "none"},
      {FastPathMode::on, "move_cursor", R"({"pid":5,"window_id":6})", "none"},
      {FastPathMode::on, "invoke_menu", R"({"pid":5,"window_id":6})", "none"},
      {FastPathMode::guard, "click", R"({"pid":5,"window_id":6})", "none"},
      {FastPathMode::shadow, "click", R"({"pid":5,"window_id":6})", "none"},
      {FastPathMode::off, "click", R"({"pid":5,"window_id":6})", "none"},
  };
  for (const auto& c : cases) {
    FastPath mode(c.mode);
    reads.clear();
    services->folds.clear();
    auto r = t.call(c.tool, json(c.args));
    ASSERT_TRUE(r);
    EXPECT_EQ(reads.empty() ? "none" : reads.front(), c.read) << c.tool << " " << c.args;
    EXPECT_LE(reads.size(), 1u);
    if (c.read == "none") {
      EXPECT_TRUE(services->folds.empty());
      continue;
    }
    ASSERT_EQ(r->content.size(), 2u);
    EXPECT_EQ(r->content[0].text, "acted");  // the action's own items first, then the read's
    EXPECT_EQ(r->content[1].text, "read");
  }

  // A failed re-read is folded as such and fails nothing.
  FastPath on(FastPathMode::on);
  reread_fails = true;
  services->folds.clear();
  auto r = t.call("click", json(R"({"pid":5,"window_id":6})"));
  EXPECT_FALSE(r->error());
  EXPECT_EQ(services->folds, std::vector<std::string>{"failed"});
  reread_fails = false;

  // A batch step is not observed, but its failure still gets its hint.
  reads.clear();
  const CallOptions options;
  CallScope outer{*t.runtime, t.runtime->authorization(), options, nullptr};
  ToolResult step;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    step = co_await call_tool_nested(&outer, *t.runtime, "click", json(R"({"pid":5,"window_id":6,"fail":true})"),
                                     StepPacing{false});
  });
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(serialized(*member(step, "next_call")),
            R"({"tool":"get_window_state","arguments":{"pid":5,"window_id":6}})");
}

TEST(PostAction, WithoutAStoreNoWindowIsKnown) {
  FastPath on(FastPathMode::on);
  int reads = 0;
  int clicks = 0;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("click", [&](const CallScope&, value) -> asio::awaitable<ToolResult> {
      ++clicks;
      co_return text_tool_result("clicked");
    }));
    r.register_tool(fake("get_window_state", [&](const CallScope&, value) -> asio::awaitable<ToolResult> {
      ++reads;
      co_return text_tool_result("read");
    }));
  });
  t.call("click", json(R"({"element_token":"s00000001:0"})"));
  EXPECT_EQ(reads, 0);
  auto r = t.call("click", json(R"({"pid":5,"window_id":6,"ui_tree_revision":3})"));
  EXPECT_EQ(member(*r, "refusal")->at("reason"), "no_revision");
  r = t.call("click", json(R"({"element_token":"s00000001:0","ui_tree_revision":3})"));
  EXPECT_EQ(member(*r, "refusal")->at("reason"), "unknown_window");
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace quv::engine
