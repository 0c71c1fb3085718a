/*
 * Exercises the tool pipeline end to end by calling call_tool and call_tool_nested on runtimes
 * filled with fake tools. A fake usually appends what it received to a shared `seen` vector, so a
 * test compares both the returned result and whether, and with what, the tool body ran. Test
 * doubles derived from PermissiveServices and an observer log the pipeline's side effects, which
 * fixes their order as well as their content. Tests about waiting drive an event loop by hand:
 * spawn a call, settle until it blocks, notify or advance a manual clock, settle again. Several
 * names are checked with the runtime's prefix in front, since that is the form services and scopes
 * receive.
 */
#include "driver/engine/pipeline.hpp"

#include <boost/json/serialize.hpp>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "base/async.hpp"
#include "driver/contract/cursor_cues.hpp"
#include "base/json_tree.hpp"
#include "driver/authorization/manifest_test_support.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/policy/loading.hpp"
#include "driver/policy/yaml_policy.hpp"

namespace quv::engine {
namespace {

using namespace quv::engine::testing;
using velmoran::json::parse_tree;

// The parse result is dereferenced without a check, so a text passed here has to be valid JSON.
// That includes the bare values used to provoke argument refusals, such as 5, null or a quoted
// string.
value json(std::string_view text) { return *parse_tree(text); }

// An empty string means the result carries no refusal code, which holds for a success and for a
// plain error alike. Tests that need to tell those two apart look at error() as well.
std::string code_of(const ToolResult& r) { return r.refusal_code().value_or(""); }

// Gives the first text after before_next_line has worked on it, so an exact comparison here says
// nothing about what that helper drops. A result without text gives an empty string rather than a
// failed dereference.
std::string text_of(const ToolResult& r) { return r.first_text() ? before_next_line(*r.first_text()) : ""; }

// Keeps a copy of each event in arrival order, so a test can find the event of its n-th call by
// index as long as the calls before it produced a known number of events.
struct Events final : CallObserver {
  std::vector<ToolCallEvent> seen;
  void observe(const ToolCallEvent& e) override { seen.push_back(e); }
};

TEST(Pipeline, RefusalsBeforeTheToolRuns) {
  auto events = std::make_shared<Events>();
  // The registration lambda names `rt` inside its own initializer, so it relies on `seen` being
  // set before the tools are registered. Tools and test then share one vector.
  TestRuntime rt(
      [&](ToolRegistry& r) {
        r.register_tool(fake("get_config", echo_body(rt.seen)));
        r.register_tool(fake("run_steps", echo_body(rt.seen)));
        // The one fake here with a closed schema: it accepts `a` and nothing else, which is what
        // lets the last row below be refused for its argument names instead of its argument type.
        r.register_tool(fake("get_recording_state", echo_body(rt.seen),
                             object{{"type", "object"},
                                    {"properties", object{{"a", object{}}}},
                                    {"additionalProperties", false}}));
      },
      nullptr, events);
  // Two rows show more than their text. `run_actions` is refused under the name `run_steps`, so
  // the alias has been resolved before the arguments are judged. The last row writes `zz` before
  // `b`, yet the refusal lists `b, zz`: the unknown names come out in name order, not in the
  // caller's.
  struct Case {
    std::string tool;
    std::string args;
    std::string text;
  } cases[] = {
      {"x", "{}", "Unknown tool: x"},
      {"get_config", "[1,2]", "get_config: invalid arguments: expected a JSON object"},
      {"get_config", "\"s\"", "get_config: invalid arguments: expected a JSON object"},
      {"get_config", "null", "get_config: invalid arguments: expected a JSON object"},
      {"run_actions", "[]", "run_steps: invalid arguments: expected a JSON object"},
      {"get_recording_state", "{\"a\":1,\"zz\":2,\"b\":3}", "get_recording_state: unknown arguments b, zz; accepted: a"},
  };
  for (const auto& c : cases) {
    auto r = rt.call(c.tool, json(c.args));
    ASSERT_TRUE(r) << c.tool;
    EXPECT_TRUE(r->error()) << c.tool;
    EXPECT_EQ(text_of(*r), c.text);
  }
  // All three fakes write to this vector, so its being empty proves that none of the six calls
  // reached a tool body.
  EXPECT_TRUE(rt.seen->empty());
  // A plain error tells the observer "failed" with no code; a refusal, its code.
  ASSERT_EQ(events->seen.size(), std::size(cases));
  // Event index equals row index because the size check above found one event per call, the
  // unknown tool included. Row 0 is the plain error without a code, row 5 the refused argument
  // names with one.
  EXPECT_EQ(events->seen[0].kind, 2);
  EXPECT_FALSE(events->seen[0].refusal_code);
  EXPECT_EQ(events->seen[5].kind, 1);
  EXPECT_EQ(events->seen[5].refusal_code, "invalid_arguments");
  // Made after the events were counted, since a further call would upset that count. Comparing
  // serialized text pins the order of the members too, because a Boost.JSON object keeps the order
  // of insertion.
  EXPECT_EQ(boost::json::serialize(*rt.call("get_config", json("[]"))->structured),
            R"({"code":"invalid_arguments","detail":"arguments must be a JSON object","tool":"get_config",)"
            R"("hint":"An argument is missing, misspelled or the wrong type. Check the tool's input schema )"
            R"((tools/list, or `quv-driver describe <tool>`) and resend valid arguments."})");
}

// Every session has ended and the runtime may be suspended.
struct EndedServices final : PermissiveServices {
  // Flipped between calls: the runtime shares this object, so one runtime serves rows with and
  // without a suspension.
  bool suspended = false;
  [[nodiscard]] bool runtime_suspended(std::string_view) const override { return suspended; }
  // The answer is the same for whatever session is asked about, so a row brings an ended session
  // into play simply by naming one in its arguments.
  [[nodiscard]] bool session_ended_for(std::string_view, std::string_view) const override { return true; }
};

// Where two refusals fit a call, the front end it came by decides which it
// gets: the engine meets the arrival checks in that front end's order.
TEST(Pipeline, ArrivalChecksInTheOrderOfTheCallsFrontEnd) {
  // `ghost` is allowed though no such tool is registered, so the policy does not speak for it and
  // the unknown-tool and ended-session refusals can compete. `ghost_denied` is unregistered too
  // but denied, which sets the policy against the tool lookup.
  auto compiled = policy::compile_yaml_policy("allow: [ghost, get_config]\ndeny: [denied, ghost_denied]\n");
  ASSERT_TRUE(compiled) << compiled.error().message;
  // Handed to the options by address further down. Being declared ahead of the runtime, it is
  // destroyed after it.
  const policy::PolicySlots denying{policy::LoadedPolicy{"", std::make_shared<const policy::YamlPolicy>(*compiled)}, {}};
  auto services = std::make_shared<EndedServices>();
  std::shared_ptr<std::vector<value>> seen = std::make_shared<std::vector<value>>();
  RuntimeOptions options = test_options(
      [&](ToolRegistry& r) {
        // Only these two names exist in the registry. Both `ghost` names are left out on purpose
        // of the rows that expect an unknown tool.
        r.register_tool(fake("denied", echo_body(seen)));
        r.register_tool(fake("get_config", echo_body(seen)));
      },
      services);
  options.policies = &denying;
  auto runtime = build_session_runtime(std::move(options));
  ASSERT_TRUE(runtime) << runtime.error().error.message;
  using E = CallEntry;
  // These are beginnings of texts, matched with starts_with. The policy text stops before the
  // tool's name, so one constant serves both denied names.
  const std::string policy = "Permission denied: managed policy: tool '", unknown = "Unknown tool: ";
  const std::string ended = "session 'w' has ended", object_needed = "get_config: invalid arguments: expected";
  const std::string suspended = "authorization for this Quv runtime has been suspended";
  // Read together, the rows give each entry's order. Nested: tool lookup first, then object
  // arguments and suspension, both before the policy, and the ended session after the policy.
  // mcp_host: the policy first, then lookup before ended session and suspension before object
  // arguments. daemon_call: ended session, lookup, policy, object arguments, suspension. For
  // example `denied` with an ended session `w` is a policy refusal for mcp_host but "has ended"
  // for daemon_call. A row with arguments 5 can name no session at all.
  struct Case {
    E entry;
    std::string tool, args;
    bool suspended;
    std::string refusal;  // how its first text begins
  } cases[] = {
      // A denied name that names no tool.
      {E::nested, "ghost_denied", "{}", false, unknown},
      {E::mcp_host, "ghost_denied", "{}", false, policy},
      {E::daemon_call, "ghost_denied", "{}", false, unknown},
      // An ended session and no such tool.
      {E::nested, "ghost", R"({"session":"w"})", false, unknown},
      {E::mcp_host, "ghost", R"({"session":"w"})", false, unknown},
      {E::daemon_call, "ghost", R"({"session":"w"})", false, ended},
      // An ended session and a denied tool.
      {E::nested, "denied", R"({"session":"w"})", false, policy},
      {E::mcp_host, "denied", R"({"session":"w"})", false, policy},
      {E::daemon_call, "denied", R"({"session":"w"})", false, ended},
      // Arguments that are no object, of no such tool and of a denied one.
      {E::nested, "ghost", "5", false, unknown},
      {E::daemon_call, "ghost", "5", false, unknown},
      {E::nested, "denied", "5", false, "denied: invalid arguments: expected"},
      {E::daemon_call, "denied", "5", false, policy},
      // A suspended runtime against the policy and against arguments.
      {E::nested, "denied", "{}", true, suspended},
      {E::mcp_host, "denied", "{}", true, policy},
      {E::daemon_call, "denied", "{}", true, policy},
      {E::mcp_host, "get_config", "5", true, suspended},
      {E::daemon_call, "get_config", "5", true, object_needed},
  };
  int told = 0;
  // The options carry the address of the hook, so it is a named object that outlives the calls
  // rather than a lambda written in place.
  const ArrivalHook tell = [&](std::string_view, const value&) { ++told; };
  for (const auto& c : cases) {
    // Set before each call because the rows share one runtime and a suspended row would otherwise
    // leak into the next.
    services->suspended = c.suspended;
    CallOptions call;
    call.entry = c.entry;
    call.on_arrival = &tell;
    std::optional<ToolResult> r;
    // The result is carried out of the coroutine and asserted afterwards: a fatal gtest assertion
    // expands to a plain `return`, which a coroutine may not contain. Checks made inside
    // coroutines in later tests therefore use EXPECT and an explicit co_return.
    run([&](asio::io_context&) -> asio::awaitable<void> {
      r = co_await call_tool(*runtime, c.tool, json(c.args), call);
    });
    ASSERT_TRUE(r) << c.tool;
    const std::string text = r->first_text() ? *r->first_text() : "";
    EXPECT_TRUE(text.starts_with(c.refusal)) << static_cast<int>(c.entry) << " " << c.tool << " " << c.args << ": "
                                             << text;
    // Only a front end's call carries the refusal it words itself.
    EXPECT_EQ(r->front_end_refusal.has_value(), c.entry != E::nested && c.refusal != ended && c.refusal != suspended)
        << static_cast<int>(c.entry) << " " << c.tool << " " << c.args;
  }
  EXPECT_TRUE(seen->empty());
  // A call refused as it arrives never tells its front end it arrived.
  EXPECT_EQ(told, 0);
}

// A call that passed its arrival checks tells its front end once, before the
// tool runs; the calls the tool makes itself tell it nothing.
TEST(Pipeline, ACallThatArrivedTellsItsFrontEndOnceBeforeTheToolRuns) {
  std::vector<std::string> heard;
  TestRuntime t([&](ToolRegistry& r) {
    // The outer fake logs that it ran and then calls a second tool through the nested entry. If
    // nested calls told the hook too, `heard` would gain a third entry naming get_guide.
    r.register_tool(fake("get_config", [&](const CallScope& scope, value) -> asio::awaitable<ToolResult> {
      heard.push_back("ran");
      co_return co_await call_tool_nested(&scope, scope.runtime, "get_guide", object{});
    }));
    r.register_tool(fake("get_guide", echo_body(t.seen)));
  });
  const ArrivalHook tell = [&](std::string_view tool, const value& arguments) {
    heard.push_back(std::string(tool) + " " + boost::json::serialize(arguments));
  };
  for (const CallEntry entry : {CallEntry::mcp_host, CallEntry::daemon_call}) {
    heard.clear();
    CallOptions options;
    options.entry = entry;
    options.on_arrival = &tell;
    // `_origin` is sent but missing from what the hook hears, so the front end is told of the
    // arguments after the engine's own members have been taken out, while the caller's `session`
    // is still as written.
    auto r = t.call("get_config", json(R"({"session":"s","_origin":"x"})"), std::move(options));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->error()) << text_of(*r);
    EXPECT_EQ(heard, (std::vector<std::string>{R"(get_config {"session":"s"})", "ran"}))
        << static_cast<int>(entry);
  }
  // One nested get_guide for each of the two entries. The outer fake does not write to `seen`, so
  // the count also proves that the nested calls really ran.
  EXPECT_EQ(t.seen->size(), 2U);
}

// The two gate states answer differently. A pending permission is a refusal result with a code the
// caller can read, while a closed gate yields no result at all, the value call_tool uses for a
// runtime that is closing.
TEST(Pipeline, PermissionsPendingGateRefusesEvenTheGuide) {
  TestRuntime t([&](ToolRegistry& r) { r.register_tool(fake("get_guide", echo_body(t.seen))); });
  t.runtime->set_gate(GateState::permissions_pending);
  auto r = t.call("get_guide", object{});
  ASSERT_TRUE(r);
  EXPECT_EQ(code_of(*r), "permissions_pending");
  EXPECT_TRUE(t.seen->empty());
  t.runtime->set_gate(GateState::closed);
  EXPECT_FALSE(t.call("get_guide", object{}));
}

// Builds a queue of three: a call stuck in its tool, a shutdown waiting for it, and a second call
// arriving behind the shutdown. Releasing the first lets the shutdown finish, after which the
// queued call finds the runtime closed. Changing the order of the spawns changes what is tested.
TEST(Pipeline, CallsQueuedBehindAShutdownGetNoResult) {
  // Declared out here because the tool's lambda needs to name it at registration, but filled only
  // inside run(), since a Notify is built on the executor of a loop that does not exist earlier.
  std::shared_ptr<velmoran::async::Notify> release;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("health_report", [&](const CallScope&, value) -> asio::awaitable<ToolResult> {
      co_await release->wait();
      co_return text_tool_result("slow done");
    }));
  });
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    release = std::make_shared<velmoran::async::Notify>(io.get_executor());
    std::optional<ToolResult> first, queued;
    bool queued_done = false, closed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      first = co_await call_tool(t.runtime, "health_report", object{}, {});
    }, asio::detached);
    // co_spawn merely schedules the coroutine. Settling here lets the first call get as far as its
    // wait inside the tool before the shutdown is spawned, and the same step separates the spawns
    // that follow.
    co_await settle();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await close_runtime(*t.runtime);
      closed = true;
    }, asio::detached);
    co_await settle();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      queued = co_await call_tool(t.runtime, "health_report", object{}, {});
      queued_done = true;
    }, asio::detached);
    co_await settle();
    EXPECT_FALSE(closed);  // the shutdown waits for the running call
    release->notify();
    co_await settle();
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ(text_of(*first), "slow done");
    EXPECT_TRUE(closed);
    // `queued` is empty both when the call ended without a result and when it never came back. The
    // flag tells the two apart, so it has to be checked along with it.
    EXPECT_TRUE(queued_done);
    EXPECT_FALSE(queued);
    release.reset();  // its channel lives on this loop
  });
}

// The two old names announce themselves in different places: the typing alias on standard error,
// leaving the result alone, and the batch alias as the last content block of the result itself.
TEST(Pipeline, LegacyAliasesRunTheirToolWithTheirNotices) {
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("type_text", action_body(R"({"effect":"unverifiable"})")));
    r.register_tool(fake("run_steps", echo_body(t.seen)));
  });
  ::testing::internal::CaptureStderr();
  // The call stands between starting and ending the capture of standard error, and the capture is
  // ended before anything is asserted, so a failing assertion can't leave the stream redirected.
  auto typed = t.call("type_text_chars", json(R"({"text":"hi"})"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[quv-driver-rs] deprecated tool name 'type_text_chars' \xE2\x80\x94 use 'type_text' instead.\n");
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->error()) << text_of(*typed);

  auto steps = t.call("run_actions", object{});
  ASSERT_TRUE(steps);
  // One entry, although two calls were made: type_text answers with a fixed body that does not
  // record its arguments, and only run_steps echoes into `seen`.
  ASSERT_EQ(t.seen->size(), 1u);
  EXPECT_EQ(*steps->content.back().text,
            "Note: `run_actions` is deprecated and will be removed in a future release; call `run_steps` instead.");
}

// Checks where each part of a call's identity comes from. Members with a leading underscore in the
// arguments count for nothing, the options set the session and transport, and the caller's
// `session` sets the named session and the label. With no options and no `session`, both keys fall
// back to the implicit one.
TEST(Pipeline, TheCallsSessionRidesInItsScopeAndComesOnlyFromTheEngine) {
  bool native = false;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("get_config", [&, body = scope_body(t.seen)](const CallScope& scope, value args) {
      native = scope.options.native_window_pixels;
      return body(scope, std::move(args));
    }));
  });
  const std::string& prefix = t.runtime->prefix();
  const std::string implicit = prefix + "implicit-direct";
  // The forged ids must neither reach the tool nor steer the scope: of the four members `a` alone
  // survives, and both id and transport are the implicit session, not `forged` and `x`.
  t.call("get_config", json(R"({"_session_id":"forged","_transport_session_id":"x","_protected_process_fingerprint":1,"a":1})"));
  t.call("get_config", object{});
  ASSERT_EQ(t.seen->size(), 2u);
  EXPECT_EQ(velmoran::json::serialize(t.seen->front()),
            R"({"arguments":{"a":1},"scope":{"id":")" + implicit + R"(","transport":")" + implicit +
                R"(","named":null,"cursor":null,"label":null}})");
  EXPECT_EQ(velmoran::json::serialize(t.seen->back().at("arguments")), "{}");
  // Options are the trusted source; a label is the caller's own, and the
  // arguments stay as the caller wrote them.
  CallOptions options;
  // Here the options and the `session` argument disagree. The call runs in `sess` and keeps `s1`
  // as its named session, so `id` and `named` differ, which is the case CallSession holds a
  // separate name for.
  options.session_id = "sess";
  options.transport_session_id = ":mcp-1";
  options.native_window_pixels = true;
  t.call("get_config", json(R"({"session":"s1"})"), options);
  EXPECT_EQ(velmoran::json::serialize(t.seen->back()),
            R"({"arguments":{"session":"s1"},"scope":{"id":")" + prefix + R"(sess","transport":")" + prefix +
                R"(:mcp-1","named":")" + prefix + R"(s1","cursor":null,"label":"s1"}})");
  // `native` is overwritten by each call, so it has to be read before the next one, which is made
  // without options.
  EXPECT_TRUE(native);
  // Without options the named session is the one the call runs in.
  t.call("get_config", json(R"({"session":"default","cursor_id":"c2"})"));
  // `default` is the one name here that stays without the prefix, and it brings no label either.
  // The cursor id beside it is prefixed as usual.
  EXPECT_EQ(velmoran::json::serialize(t.seen->back()),
            R"({"arguments":{"session":"default","cursor_id":"c2"},"scope":{"id":"default","transport":null,)"
            R"("named":"default","cursor":")" + prefix + R"(c2","label":null}})");
}

TEST(Pipeline, ArgumentsStayAsTheCallerWroteThemAndAnswersLeaveTheRuntimesNamespace) {
  // The probe returns whatever this holds at the time of the call, since its lambda captures it by
  // reference. The loop below swaps in a new answer for each row.
  value answer;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("get_config", echo_body(t.seen)));
    r.register_tool(fake("probe", [&](const CallScope& scope, value) -> asio::awaitable<ToolResult> {
      ToolResult r = text_tool_result("ok " + scope.runtime.prefix() + "work");
      r.structured = answer;
      co_return r;
    }));
  });
  auto r = t.call("get_config", json(R"({"session":"s1"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(velmoran::json::serialize(t.seen->back()), R"({"session":"s1"})");
  EXPECT_EQ(velmoran::json::serialize(*r->structured), R"({"session":"s1"})");

  // The namespace leaves texts, strings and keys at any depth; keys that
  // become one refuse the whole answer.
  const std::string& prefix = t.runtime->prefix();
  const std::string collision = "internal runtime namespace restoration produced a duplicate output key";
  // `P` is a placeholder for the runtime's prefix, which is known only at run time. In the first
  // row the prefix goes from the start of a string, from its middle (`xPy` becomes `xy`) and from
  // a key. In the second, `Pa` would become `a` beside an existing `a`, so the answer is refused
  // instead of losing one of the values. The third shows the same one level down.
  for (const auto& [structured, restored, refused] : std::vector<std::tuple<std::string, std::string, bool>>{
           {R"({"s":"P1","l":["xPy",{"Pk":"P"}],"n":3})", R"({"s":"1","l":["xy",{"k":""}],"n":3})", false},
           {R"({"a":1,"Pa":2})", R"({"code":"runtime_output_key_collision"})", true},
           {R"({"o":{"Pb":1,"b":2}})", R"({"code":"runtime_output_key_collision"})", true},
       }) {
    std::string text = structured;
    // The search resumes behind the inserted prefix, not inside it. A prefix that itself contained
    // a `P` would otherwise be expanded again and again.
    for (auto at = text.find('P'); at != std::string::npos; at = text.find('P', at + prefix.size())) {
      text.replace(at, 1, prefix);
    }
    answer = json(text);
    auto probed = t.call("probe", object{});
    ASSERT_TRUE(probed);
    EXPECT_EQ(velmoran::json::serialize(*probed->structured), restored) << structured;
    EXPECT_EQ(probed->error(), refused) << structured;
    // A collision replaces the text as well: the tool's "ok work" is gone, and the caller sees
    // just the refusal, although the tool has run.
    EXPECT_EQ(text_of(*probed), refused ? collision : "ok work") << structured;
  }
}

// Input may act on an operating-system security prompt in unrestricted mode
// alone: only there does the tool find it allowed.
TEST(Pipeline, SecurityPromptInputIsAllowedOnlyInUnrestrictedMode) {
  // Mode and tool both matter. The two input tools get the member in unrestricted mode, a reading
  // tool in the same mode does not, and neither does an input tool in standard mode.
  for (const auto& [mode, tool, allowed] : std::vector<std::tuple<PermissionMode, std::string, bool>>{
           {PermissionMode::unrestricted, "click", true},
           {PermissionMode::unrestricted, "invoke_menu", true},
           {PermissionMode::unrestricted, "get_config", false},
           {PermissionMode::standard, "click", false},
       }) {
    auto seen = std::make_shared<std::vector<value>>();
    RuntimeOptions options = test_options([&](ToolRegistry& r) {
      for (const char* name : {"click", "invoke_menu", "get_config"}) r.register_tool(fake(name, echo_body(seen)));
    });
    options.authorization->mode = mode;
    // Each row's runtime gets lease gates of its own on a clock the test controls, so no row can
    // wait on a desktop lease left by another.
    options.gates = std::make_shared<LeaseGates>(std::make_shared<velmoran::test_support::ManualClock>());
    auto rt = *build_session_runtime(std::move(options));
    std::optional<ToolResult> r;
    run([&](asio::io_context&) -> asio::awaitable<void> {
      // The caller writes the member itself in each row. Where it is not allowed the tool must not
      // see it, so its presence in `seen` comes from the engine's decision and not from the
      // caller's claim.
      r = co_await call_tool(rt, tool, json(R"({"_security_prompt_input_allowed":true,"x":1})"), {});
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(seen->size(), 1u) << tool << ": " << text_of(*r);
    const auto* flag = seen->back().as_object().if_contains("_security_prompt_input_allowed");
    EXPECT_EQ(flag != nullptr, allowed) << tool << " in " << policy::permission_mode_name(mode);
    if (flag) {
      EXPECT_EQ(*flag, true);
    }
  }
}

TEST(Pipeline, TheMembersEarlyStagesLookForAreFoundWhereverTheyStand) {
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("get_config", echo_body(t.seen),
                         object{{"type", "object"}, {"properties", object{{"delivery_mode", object{{"type", "string"}}}}}}));
  });
  // The interesting member stands first in some rows and behind another in others. The values are
  // normalized on the way: `dispatch` becomes `delivery_mode` and FOREGROUND is lowered, and
  // `fast` turns into `background`, in the place where the caller wrote it. The last row has
  // nothing to change and must come through with its order intact.
  struct Case {
    std::string args;
    std::string seen;  // what the tool ran with, or empty when refused
    std::string text;  // the refusal's text
  } cases[] = {
      {R"({"a":1,"dispatch":"FOREGROUND"})", R"({"a":1,"delivery_mode":"foreground"})", ""},
      {R"({"delivery_mode":"fast","b":2})", R"({"delivery_mode":"background","b":2})", ""},
      {R"({"x":1,"target":{"kind":"window","pid":5,"window_id":7}})", "", "get_config does not accept a per-call target"},
      {R"({"window_id":3,"scope":"desktop"})", "", "desktop scope cannot be combined with pid or window_id"},
      {R"({"z":1,"session":"s\u0000x"})", "", "get_config: invalid arguments at /session: a session label can't hold a NUL character"},
      {R"({"cursor_id":"c1","session":"s1"})", R"({"cursor_id":"c1","session":"s1"})", ""},
  };
  for (const auto& c : cases) {
    // Taken afresh for each row because `seen` keeps growing over the loop. A refused row must
    // leave the size as it was and an accepted one must add exactly one entry.
    const std::size_t before = t.seen->size();
    auto r = t.call("get_config", json(c.args));
    ASSERT_TRUE(r) << c.args;
    if (c.seen.empty()) {
      EXPECT_TRUE(r->error()) << c.args;
      EXPECT_EQ(text_of(*r), c.text) << c.args;
      EXPECT_EQ(t.seen->size(), before) << c.args;
    } else {
      ASSERT_EQ(t.seen->size(), before + 1) << c.args << " " << text_of(*r);
      EXPECT_EQ(velmoran::json::serialize(t.seen->back()), c.seen);
    }
  }
}

TEST(Pipeline, RuntimesOnOneThreadKeepTheirOwnNamespacesForOneLabel) {
  // Alternating calls name the same label in each runtime's own namespace,
  // also after a runtime is dropped and another built.
  auto seen = std::make_shared<std::vector<value>>();
  // Both runtimes die at the end of a round and new ones take their place, so a prefixed name
  // remembered for `s1` from an earlier runtime would show up as a wrong id in a later round.
  for (int round = 0; round < 3; ++round) {
    TestRuntime a([&](ToolRegistry& r) { r.register_tool(fake("get_config", scope_body(seen))); });
    TestRuntime b([&](ToolRegistry& r) { r.register_tool(fake("get_config", scope_body(seen))); });
    // The alternation makes each call follow one of the other runtime with the same label. They
    // write to one vector, and its last entry belongs to the call just made.
    for (TestRuntime* t : {&a, &b, &a, &b}) {
      t->call("get_config", json(R"({"session":"s1"})"));
      EXPECT_EQ(velmoran::json::serialize(seen->back().at("scope").at("id")),
                "\"" + t->runtime->prefix() + "s1\"");
    }
    EXPECT_NE(a.runtime->prefix(), b.runtime->prefix());
  }
}

// Typing into a process that is already being typed into is refused at once instead of queued, and
// the refusal names the busy lane by its pid so that the caller can tell it from a busy desktop.
TEST(Pipeline, TypingIntoOneProcessIsRefusedWhileAnotherTypes) {
  std::shared_ptr<velmoran::async::Notify> release;
  TestRuntime t([&](ToolRegistry& r) {
    auto tool = fake("type_text", [&](const CallScope&, value) -> asio::awaitable<ToolResult> {
      co_await release->wait();
      ToolResult r = text_tool_result("typed");
      r.structured = json(R"({"effect":"unverifiable"})");
      co_return r;
    });
    tool->background = true;  // an exact window in the background takes no action lease
    r.register_tool(std::move(tool));
  });
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    release = std::make_shared<velmoran::async::Notify>(io.get_executor());
    std::optional<ToolResult> first;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      first = co_await call_tool(t.runtime, "type_text", json(R"({"pid":4242,"window_id":7,"text":"a"})"), {});
    }, asio::detached);
    // The first call has to be inside its tool, holding the pid's lane, before the second is made.
    // Without this step the second would run first and wait for a release nobody gives.
    co_await settle();
    // Awaited directly, not spawned, because the refusal has to come back while the first call is
    // still blocked. If the second call queued instead, this line would never finish, since the
    // release is notified after it.
    auto second = co_await call_tool(t.runtime, "type_text", json(R"({"pid":4242,"window_id":7,"text":"b"})"), {});
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_EQ(code_of(*second), "input_busy");
    EXPECT_EQ(text_of(*second), "text input is already active for pid 4242");
    EXPECT_EQ(boost::json::serialize(second->structured->at("refusal").at("lane")), R"({"kind":"pid","pid":4242})");
    release->notify();
    co_await settle();
    EXPECT_TRUE(first);
    // Reset before the check that may leave the coroutine, so that both ways out drop the Notify
    // while its loop is still alive.
    release.reset();  // its channel lives on this loop
    if (!first) co_return;
    EXPECT_EQ(text_of(*first), "typed");
  });
}

// Two clicks from separate outside calls: the second one's body must not start until the first has
// ended. Unlike typing into one process, a call that finds the desktop taken waits for its turn.
TEST(Pipeline, ActionCallsTakeTurnsOnTheDesktop) {
  std::vector<std::string> order;
  std::shared_ptr<velmoran::async::Notify> release;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("click", [&](const CallScope&, value args) -> asio::awaitable<ToolResult> {
      std::string who(args.at("who").as_string());
      order.push_back(who + " starts");
      // The first click alone blocks. The second would run straight through if it were let in, so
      // an early start could not go unnoticed in `order`.
      if (who == "first") co_await release->wait();
      order.push_back(who + " ends");
      ToolResult r = text_tool_result("clicked");
      r.structured = json(R"({"effect":"unverifiable"})");
      co_return r;
    }));
  });
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    release = std::make_shared<velmoran::async::Notify>(io.get_executor());
    for (std::string_view who : {"first", "second"}) {
      // `who` is captured by value because the coroutine outlives the loop iteration that spawned
      // it. The views point at string literals, so the text stays valid too.
      asio::co_spawn(io, [&, who]() -> asio::awaitable<void> {
        value args = object{{"who", who}};
        co_await call_tool(t.runtime, "click", std::move(args), {});
      }, asio::detached);
      co_await settle();
    }
    // The second call has been spawned and settled by now, and still not even its "starts" entry
    // is there: it is held before the tool, not inside it.
    EXPECT_EQ(order, std::vector<std::string>{"first starts"});
    release->notify();
    co_await settle();
    EXPECT_EQ(order, (std::vector<std::string>{"first starts", "first ends", "second starts", "second ends"}));
    release.reset();  // its channel lives on this loop
  });
}

// A recorder whose first turn is written only when the test says so.
struct HeldTurnServices final : PermissiveServices {
  std::shared_ptr<velmoran::async::Notify> release;
  int turns = 0;
  bool records_turns() const override { return true; }
  asio::awaitable<RecordedTurn> capture_before(const BeforeAction&) override {
    // The pointer is a mere token that this recorder's record_turn ignores. What the tests need
    // from it is that a turn has been opened for the call.
    co_return RecordedTurn{std::make_shared<int>(1), nullptr};
  }
  asio::awaitable<void> record_turn(std::shared_ptr<void>, std::string_view, const velmoran::Boxed<ExecutionRecord>&,
                                    bool) override {
    // The counter is read before it is raised, so the first turn waits and later ones pass
    // straight through. `release` must be set before the first click, or the wait would go through
    // a null pointer.
    if (turns++ == 0) co_await release->wait();
  }
};

// Separates the end of the tool from the end of the call. The desktop lease is given back once the
// tool has answered, so a slow recorder delays the caller it belongs to but not the next click.
TEST(Pipeline, TheDesktopIsFreeOnceTheToolHasAnswered) {
  auto services = std::make_shared<HeldTurnServices>();
  std::vector<std::string> order;
  TestRuntime t(
      [&](ToolRegistry& r) {
        r.register_tool(fake("click", [&](const CallScope&, value args) -> asio::awaitable<ToolResult> {
          order.push_back(std::string(args.at("who").as_string()));
          ToolResult r = text_tool_result("clicked");
          r.structured = json(R"({"effect":"unverifiable"})");
          co_return r;
        }));
      },
      services);
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    services->release = std::make_shared<velmoran::async::Notify>(io.get_executor());
    std::optional<ToolResult> first, second;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      value args = object{{"who", "first"}};
      first = co_await call_tool(t.runtime, "click", std::move(args), {});
    }, asio::detached);
    co_await settle();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      value args = object{{"who", "second"}};
      second = co_await call_tool(t.runtime, "click", std::move(args), {});
    }, asio::detached);
    co_await settle();
    // The first call is still writing its turn, yet the second has clicked.
    EXPECT_FALSE(first);
    // The second result can exist at this point only if its call got the desktop while the first
    // was still in record_turn. A lease kept until the turn was written would leave both results
    // empty.
    EXPECT_TRUE(second);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    services->release->notify();
    co_await settle();
    EXPECT_TRUE(first);
    services->release.reset();  // its channel lives on this loop
  });
}

// The lease is shared ownership: a copy kept by a tool's worker holds the desktop after the call
// has returned. A later action waits a bounded time for it and is then refused, rather than
// waiting without end.
TEST(Pipeline, AWorkerHoldingTheDesktopPastItsCallEndsInARefusal) {
  std::shared_ptr<ActionGuard> worker;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("click", [&](const CallScope& scope, value) -> asio::awaitable<ToolResult> {
      if (!worker) worker = scope.lease;  // handed on; outlives the call
      ToolResult r = text_tool_result("clicked");
      r.structured = json(R"({"effect":"unverifiable"})");
      co_return r;
    }));
  });
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    // The call itself returns normally although its lease is still held through `worker`. What is
    // held up is the next action, not the answer to this one.
    auto first = co_await call_tool(t.runtime, "click", object{}, {});
    EXPECT_TRUE(worker);
    if (!worker) co_return;
    std::optional<ToolResult> second;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      second = co_await call_tool(t.runtime, "click", object{}, {});
    }, asio::detached);
    co_await settle();
    // Time moves only through the manual clock. The second call is still waiting after 5 seconds
    // and refused after 5 + 7 = 12, so the bound lies between the two and the test does not fix
    // its exact value.
    t.clock->advance(std::chrono::seconds(5));
    co_await settle();
    EXPECT_FALSE(second);  // still waiting: the call ended only 5 s ago
    t.clock->advance(std::chrono::seconds(7));
    co_await settle();
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_EQ(code_of(*second), "input_busy");
    EXPECT_EQ(boost::json::serialize(second->structured->at("refusal").at("lane")), R"({"kind":"desktop"})");
    // Dropping this copy is what frees the desktop. It also makes the fake take a new copy when
    // the third call runs, since it finds `worker` empty again, which is harmless because no
    // further action follows.
    worker.reset();  // the worker lets go: the desktop is free again
    auto third = co_await call_tool(t.runtime, "click", object{}, {});
    EXPECT_FALSE(third->error());
  });
}

TEST(Pipeline, ActionOutcomesAreProjectedAndMismatchesSayTheToolMayHaveRun) {
  // Placed in the result's execution record directly, so it reaches the pipeline's validation
  // without the conversion from structured output that the other fakes here go through.
  ExecutionRecord bad;  // partial without a count
  bad.effect = ActionEffect::partial;
  bad.actual_delivery = ActionDeliveryMode::background;
  TestRuntime t([&](ToolRegistry& r) {
    // A partial effect with its count is a valid record. The text loses its leading mark and gains
    // "Partly done: ", the summary repeats it, and the 3 characters come back as
    // `delivered_count`, with the mode filled in as background though the tool named none.
    r.register_tool(fake("click", action_body(R"({"effect":"partial","path":"pixel","delivered_chars":3})",
                                              "\xE2\x9C\x85 Clicked Save")));
    r.register_tool(fake("drag", [&](const CallScope&, value) -> asio::awaitable<ToolResult> {
      ToolResult r = text_tool_result("dragged");
      r.execution = bad;
      co_return r;
    }));
    // A string where the tool's typed output needs a number, so the answer fails the output check
    // and not the action record check that `drag` fails.
    r.register_tool(fake("get_cursor_position", action_body(R"({"x":"left"})")));
  });
  auto clicked = t.call("click", object{});
  ASSERT_TRUE(clicked);
  EXPECT_EQ(text_of(*clicked), "Partly done: Clicked Save");
  EXPECT_EQ(clicked->structured->at("summary").as_string(), "Partly done: Clicked Save");
  EXPECT_EQ(boost::json::serialize(clicked->structured->at("delivery")),
            R"({"delivered_count":3,"mode":"background"})");

  struct Case {
    std::string tool, code, text_start;
  } cases[] = {
      {"drag", "action_outcome_mismatch",
       "internal action outcome mismatch for drag: invalid internal execution record: PartialRequiresDeliveredCount"},
      {"get_cursor_position", "typed_output_mismatch", "internal typed output mismatch for get_cursor_position: "},
  };
  for (const auto& c : cases) {
    auto r = t.call(c.tool, object{});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->error());
    // Only the beginning and the end of the text are compared, which leaves the validator's own
    // wording in between free to change.
    EXPECT_TRUE(text_of(*r).starts_with(c.text_start)) << text_of(*r);
    EXPECT_TRUE(text_of(*r).ends_with("; the tool may have executed. Verify state before retrying."));
    EXPECT_EQ(r->structured->at("code").as_string(), c.code);
    // The tool has already acted by the time its answer is found wrong, so the error must not read
    // like a refusal: the state is unknown and the caller is told to verify before retrying.
    EXPECT_EQ(r->structured->at("execution_state").as_string(), "unknown");
    EXPECT_EQ(r->structured->at("tool").as_string(), c.tool);
  }
}

TEST(Pipeline, SunsetNoticeFollowsOnlyAToolThatRan) {
  TestRuntime t([&](ToolRegistry& r) {
    // With no properties and no others allowed, `dir` in the second call is an unknown argument.
    // That gives a refusal before the tool runs, to compare with the call that ran.
    r.register_tool(fake("get_accessibility_tree", echo_body(t.seen),
                         object{{"properties", object{}}, {"additionalProperties", false}}));
  });
  auto ran = t.call("get_accessibility_tree", object{});
  ASSERT_TRUE(ran);
  // The tool's own text and the notice after it. The refused call below has one block, because a
  // notice about replacing the tool would bury the reason for the refusal.
  ASSERT_EQ(ran->content.size(), 2u);
  EXPECT_TRUE(ran->content[1].text->starts_with(
      "Deprecated: `get_accessibility_tree` still works but will be removed in the first Quv Driver release after 26 "
      "Nov 2026. Instead: list_windows and list_apps"));
  auto refused = t.call("get_accessibility_tree", object{{"dir", 1}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->content.size(), 1u);
}

// Services whose session table and history a test sets.
struct RecordingServices final : PermissiveServices {
  // Holds ids in the namespaced form in which the pipeline asks, so a test inserts the prefix
  // together with its label.
  std::set<std::string> ended;
  std::optional<SessionFailure> failure;
  std::vector<std::string> log;
  bool session_ended_for(std::string_view id, std::string_view) const override { return ended.contains(std::string(id)); }
  // The attempt is logged before the failure is returned, so the log shows a resolution even for a
  // call it then refuses. Success is a null pointer: the expected value is present although there
  // is no session object behind it.
  std::expected<std::shared_ptr<void>, SessionFailure> resolve_session(const SessionRequest& r) override {
    log.push_back("resolve " + std::string(r.session_id));
    if (failure) return std::unexpected(*failure);
    return std::shared_ptr<void>();
  }
  bool keeps_history() const override { return true; }
  // Returning a value, not nullopt, is what makes this a recorded start, and the completion below
  // is called with it. Both write to the same log as the session resolution, so a test can compare
  // the order across the two.
  std::optional<HistoryStart> action_started(std::string_view tool, const value&,
                                             const std::optional<std::string>&) override {
    log.push_back("started " + std::string(tool));
    return HistoryStart{};
  }
  void action_completed(const HistoryStart&, const velmoran::Boxed<ExecutionRecord>&, bool error) override {
    log.push_back(error ? "completed with error" : "completed");
  }
};

// Covers two sources of refusal in turn: the table of ended sessions, which is asked with the
// named session, and then the failure that resolving the session returns.
TEST(Pipeline, EndedAndUnavailableSessionsAreRefusedWithTheirTexts) {
  auto services = std::make_shared<RecordingServices>();
  TestRuntime t(
      [&](ToolRegistry& r) {
        r.register_tool(fake("get_config", echo_body(t.seen)));
        r.register_tool(fake("end_session", plain_body()));
      },
      services);
  services->ended.insert(t.runtime->prefix() + "s1");
  auto ended = t.call("get_config", json(R"({"session":"s1"})"));
  EXPECT_EQ(code_of(*ended), "session_ended");
  EXPECT_EQ(text_of(*ended),
            "session 's1' has ended; call start_session with session 's1' to start it again, or use a new session label");
  // Ending a session that has already ended must stay possible, so this tool is let through where
  // get_config with the same label was refused.
  EXPECT_FALSE(t.call("end_session", json(R"({"session":"s1"})"))->error());
  EXPECT_TRUE(services->log.empty() || services->log.front() != "started get_config");  // a refusal leaves no history

  // With the table empty, the refusals that follow can come only from resolve_session and the
  // failure set for the row.
  services->ended.clear();
  // All four failures share the code `session_ended` and differ in their text alone, so a caller
  // that goes by the code treats them alike. The calls give no label, and accordingly the texts
  // name no session.
  struct Case {
    SessionFailure failure;
    std::string text;
  } cases[] = {
      {SessionFailure::ended, "session has ended"},
      {SessionFailure::cleanup_incomplete, "session cleanup is incomplete; retry the call"},
      {SessionFailure::not_for_transport, "session is not available to this transport"},
      {SessionFailure::ending, "session is ending"},
  };
  for (const auto& c : cases) {
    services->failure = c.failure;
    auto r = t.call("get_config", object{});
    EXPECT_EQ(code_of(*r), "session_ended");
    EXPECT_EQ(text_of(*r), c.text);
  }
  // Without a label the owner refusal names no session, only the owner's kind.
  services->failure = SessionFailure::owned_by_mcp_http;
  auto owned = t.call("get_config", object{});
  EXPECT_EQ(code_of(*owned), "session_owned_by_other_transport");
  EXPECT_EQ(text_of(*owned),
            "this session is live on another connection (mcp_http); make this call from that connection");
  EXPECT_EQ(owned->structured->at("refusal").at("owner_transport"), "mcp_http");
  services->failure.reset();
  // Cleared so that the log holds one successful call. It shows the order that matters: the
  // session is resolved first and history starts afterwards, so a call refused for its session
  // leaves no start without an end.
  services->log.clear();
  t.call("get_config", object{});
  EXPECT_EQ(services->log, (std::vector<std::string>{"resolve " + t.runtime->prefix() + "implicit-direct",
                                                     "started get_config", "completed"}));
}

// A nested call under an authorization bound to a public session can't leave it. A missing or null
// `session` is filled in with the bound one, a different one is refused, and the tool sees the
// session both in its arguments and in its scope.
TEST(Pipeline, NestedCallsStayInTheirBoundSession) {
  std::vector<bool> native;
  std::vector<std::string> named;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("get_config", [&, body = echo_body(t.seen)](const CallScope& scope, value args) {
      native.push_back(scope.options.native_window_pixels);
      named.emplace_back(scope.named_session().value_or(""));
      return body(scope, std::move(args));
    }));
  });
  // A copy of the runtime's context, bound here by hand. The scope below refers to it by
  // reference, as it does to the options, so both must live as long as the nested calls.
  AuthorizationContext bound = t.runtime->authorization();
  bound.public_session = "s1";
  CallOptions options;
  options.native_window_pixels = true;
  // Built without a CallSession, as a bare scope: the bound session in the authorization is the
  // one thing that can supply `s1` to the nested calls.
  CallScope outer{*t.runtime, bound, options, nullptr};
  // An array is refused here by the binding, with permission_denied, because there is no object to
  // write the session into. In the unbound test further down the same arguments get as far as the
  // pipeline's own argument refusal.
  struct Case {
    std::string args;
    std::string refusal;  // empty: runs
  } cases[] = {
      {"{}", ""},
      {R"({"session":"s1"})", ""},
      {R"({"session":null})", ""},
      {R"({"session":"s2"})", "nested action session does not match the bound authorization context"},
      {"[]", "session-bound nested actions require an object argument"},
  };
  for (const auto& c : cases) {
    ToolResult r;
    run([&](asio::io_context&) -> asio::awaitable<void> {
      r = co_await call_tool_nested(&outer, *t.runtime, "get_config", json(c.args));
    });
    if (c.refusal.empty()) {
      EXPECT_FALSE(r.error()) << c.args;
      EXPECT_EQ(t.seen->back().at("session").as_string(), "s1");
      EXPECT_EQ(named.back(), t.runtime->prefix() + "s1");
      // The enclosing options ask for native pixels, yet the nested call is made without them.
      EXPECT_FALSE(native.back());
    } else {
      EXPECT_EQ(code_of(r), "permission_denied");
      EXPECT_EQ(text_of(r), c.refusal);
    }
  }
}

// A nested call takes the enclosing call's metadata as it is, but for the
// native window pixels, and none of the engine's members its caller wrote;
// without a bound session a non-object goes on to the pipeline's refusal.
TEST(Pipeline, NestedCallsInheritTheCallMetadataButNativePixels) {
  std::vector<CallOptions> options_seen;
  // Records the whole options of the nested call, so what was inherited can be compared member by
  // member with what the enclosing call had.
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("get_config", [&, body = echo_body(t.seen)](const CallScope& scope, value args) {
      options_seen.push_back(scope.options);
      return body(scope, std::move(args));
    }));
  });
  CallOptions options;
  options.session_id = "s1";
  options.transport_session_id = "connection-1";
  options.download_approved = true;
  options.native_window_pixels = true;
  options.observation_origin = ObservationOrigin::mcp_proxy;
  CallScope outer{*t.runtime, t.runtime->authorization(), options, nullptr};
  const auto nested = [&](std::string_view args) {
    ToolResult r;
    run([&](asio::io_context&) -> asio::awaitable<void> {
      r = co_await call_tool_nested(&outer, *t.runtime, "get_config", json(args));
    });
    return r;
  };

  // The three underscored members try to change the session, the transport and the pixel setting
  // from within the arguments. The checks below expect the enclosing call's values for the first
  // two, false for the third, and an empty object at the tool.
  const ToolResult ran =
      nested(R"({"_session_id":"forged","_transport_session_id":"forged","_native_window_pixels":true})");
  ASSERT_FALSE(ran.error()) << text_of(ran);
  ASSERT_EQ(options_seen.size(), 1u);
  const CallOptions& inner = options_seen.back();
  EXPECT_EQ(inner.session_id, options.session_id);
  EXPECT_EQ(inner.transport_session_id, options.transport_session_id);
  EXPECT_TRUE(inner.download_approved);
  EXPECT_EQ(inner.observation_origin, ObservationOrigin::mcp_proxy);
  EXPECT_FALSE(inner.native_window_pixels);
  // The engine's members never reach the tool: its context is the scope's.
  const auto& args = t.seen->back().as_object();
  EXPECT_TRUE(args.empty()) << boost::json::serialize(args);

  for (const auto* args : {"[]", R"("s")"}) {
    const ToolResult refused = nested(args);
    EXPECT_EQ(text_of(refused), "get_config: invalid arguments: expected a JSON object") << args;
  }
  // Still the one entry of the call that ran, so neither non-object reached the tool.
  EXPECT_EQ(options_seen.size(), 1u);
}

// A tool that calls itself through the pipeline ends at the bound, with
// the refusal as the innermost answer, instead of growing without end.
TEST(Pipeline, NestedCallsEndAtTheirDepthBound) {
  int invoked = 0;
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("get_config", [&](const CallScope& scope, value) -> asio::awaitable<ToolResult> {
      ++invoked;
      co_return co_await call_tool_nested(&scope, scope.runtime, "get_config", object{});
    }));
  });
  auto r = t.call("get_config", object{});
  ASSERT_TRUE(r);
  // The call from outside runs once and four nested ones follow, so 4 + 1 = 5 runs. The fifth run
  // makes one more call, which is refused without running, and each level returns that refusal
  // unchanged until it is the answer to the outside call.
  EXPECT_EQ(invoked, static_cast<int>(kMaxCallNesting) + 1);
  EXPECT_TRUE(r->error());
  EXPECT_EQ(text_of(*r),
            "get_config was not run: tool calls nest at most 4 deep inside one call; make it as a call of its own");
}

TEST(Pipeline, ProtectedClassesAndConfigurationKeysInTheirOrder) {
  // The test process's own pid. A click aimed at it, by `pid` or through `target`, is refused even
  // in unrestricted mode, while the same number given as a string does not count as a pid.
  const std::string own = std::to_string(::getpid());
  // Rows with two faults show which check wins. A retired or operator-only configuration key is
  // reported ahead of an unknown one: `zz_unknown` with `experimental_script` gives
  // config_key_operator_only, and alone it gives invalid_arguments. Process 77 may be killed in
  // standard mode because a grant is recorded for it below, and 78 has none. For click, a
  // malformed revision is an argument error and a well-formed 3 gets as far as the comparison with
  // the window.
  struct Case {
    PermissionMode mode;
    std::string tool, args, code;  // code empty: the tool runs
  } cases[] = {
      {PermissionMode::standard, "kill_app", R"({"pid":78})", "foreign_process_termination_denied"},
      {PermissionMode::standard, "kill_app", R"({"pid":77})", ""},
      {PermissionMode::unrestricted, "kill_app", R"({"pid":78})", ""},
      {PermissionMode::standard, "page", R"({"action":"execute_javascript"})", "unbounded_operation_requires_unrestricted"},
      {PermissionMode::unrestricted, "page", R"({"action":"execute_javascript"})", ""},
      {PermissionMode::unrestricted, "check_permissions", R"({"prompt":true})", "os_permission_prompt_requires_trusted_host"},
      {PermissionMode::standard, "check_permissions", "{}", ""},
      {PermissionMode::standard, "set_config", R"({"capture_scope":"desktop","disable_run_script":true})",
       "config_key_retired"},
      {PermissionMode::standard, "set_config", R"({"zz_unknown":1,"experimental_script":false})",
       "config_key_operator_only"},
      {PermissionMode::standard, "set_config", R"({"zz_unknown":1})", "invalid_arguments"},
      {PermissionMode::standard, "click", R"({"ui_tree_revision":-1})", "invalid_arguments"},
      {PermissionMode::standard, "click", R"({"ui_tree_revision":2.5})", "invalid_arguments"},
      {PermissionMode::standard, "click", R"({"ui_tree_revision":"3"})", "invalid_arguments"},
      // Read and then checked: without a snapshot store no window is known.
      {PermissionMode::standard, "click", R"({"ui_tree_revision":3})", "stale_revision"},
      {PermissionMode::unrestricted, "click", "{\"pid\":" + own + "}", "permission_denied"},
      {PermissionMode::standard, "click", R"({"target":{"kind":"window","pid":)" + own + R"(,"window_id":1}})",
       "permission_denied"},
      {PermissionMode::standard, "click", "{\"pid\":\"" + own + "\"}", ""},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<std::vector<value>>();
    // Each row builds a fresh runtime, since the permission mode is set in the options and a grant
    // recorded for one row should not be there for the next.
    RuntimeOptions options = test_options([&](ToolRegistry& r) {
      // Records the process its scope is bound to.
      auto kill = fake("kill_app", [seen](const CallScope& scope, value args) -> asio::awaitable<ToolResult> {
        // The word "unbound" stands in for a null pointer, so the vector gets an entry whether or
        // not the call was tied to a process.
        seen->push_back(scope.process_fingerprint ? *scope.process_fingerprint : value("unbound"));
        ToolResult r = text_tool_result("ok");
        r.structured = std::move(args);
        co_return r;
      });
      // The identity has to agree with the row, so it is picked by looking for 77 in the argument
      // text. Its start time of 9 matches the grant recorded below, and a pid alone would not show
      // that it is the same process.
      kill->identity = std::optional<value>(json(
          c.args.find("77") != std::string::npos ? R"({"fingerprint":{"pid":77,"start_time":9}})"
                                                 : R"({"fingerprint":{"pid":78,"start_time":1}})"));
      r.register_tool(std::move(kill));
      r.register_tool(fake("page", echo_body(seen)));
      r.register_tool(fake("check_permissions", echo_body(seen)));
      r.register_tool(fake("set_config", echo_body(seen),
                           object{{"properties", object{{"fast_path", object{}}}}, {"additionalProperties", false}}));
      r.register_tool(fake("click", action_body(R"({"effect":"unverifiable"})")));
    });
    options.authorization->mode = c.mode;
    options.gates = std::make_shared<LeaseGates>(std::make_shared<velmoran::test_support::ManualClock>());
    auto rt = *build_session_runtime(std::move(options));
    // This runtime launched process 77 in its implicit session.
    const std::string implicit = rt->prefix() + "implicit-direct";
    // Recorded under the implicit session because the calls name none, and that is the session
    // whose grants are looked up. It must come after the runtime is built, as both the table and
    // the prefix belong to it.
    authorization::record_consent_grant(rt->process_table(), implicit, authorization::ProcessFingerprint{77, 9, {}});
    std::optional<ToolResult> r;
    run([&](asio::io_context&) -> asio::awaitable<void> { r = co_await call_tool(rt, c.tool, json(c.args), {}); });
    ASSERT_TRUE(r);
    // Some refusals carry their code as a refusal and others only as a `code` member of the
    // structured output. The second form counts only on an error, so an output that merely echoes
    // such a member is not taken for one.
    std::string code = r->refusal_code().value_or(
        r->structured && r->structured->is_object() && r->structured->as_object().contains("code") && r->error()
            ? std::string(r->structured->at("code").as_string())
            : "");
    EXPECT_EQ(code, c.code) << c.tool << " " << c.args << ": " << text_of(*r);
    // Looked at in standard mode only, because there the admission ties the call to a process. The
    // fingerprint handed to the tool is the complete one, with `executable` present as null though
    // the identity above leaves it out.
    if (c.code.empty() && c.tool == "kill_app" && c.mode == PermissionMode::standard) {
      EXPECT_EQ(boost::json::serialize(seen->back()),
                R"({"executable":null,"pid":77,"start_time":9})");
    }
  }
}

// Services that keep a log of the records a call leaves.
struct RecordsServices final : PermissiveServices {
  std::vector<std::string> log;
  struct NoCaptures final : contract::CaptureRegistry {
    // A binding can be made for any session, but each lookup below fails with not_found, so a call
    // that gives a `capture_id` always has an invalid one.
    contract::CaptureBinding binding_for(std::string_view session) const override { return {std::string(session), 1, 1}; }
    std::optional<contract::CaptureLookupFailure> lookup_capture(const contract::CaptureId&,
                                                                 const contract::CaptureBinding&) const override {
      return contract::CaptureLookupFailure::not_found;
    }
  } captures;
  // The same revision for every window: a call that gives 3 is up to date and one that gives 2 is
  // stale.
  std::optional<std::uint64_t> window_revision(const WindowRef&) const override { return 3; }
  bool keeps_history() const override { return true; }
  std::optional<HistoryStart> action_started(std::string_view tool, const value&,
                                             const std::optional<std::string>&) override {
    log.push_back("started " + std::string(tool));
    return HistoryStart{};
  }
  void action_completed(const HistoryStart&, const velmoran::Boxed<ExecutionRecord>&, bool error) override {
    log.push_back(error ? "completed with error" : "completed");
  }
  const contract::CaptureRegistry* capture_registry() const override { return &captures; }
  bool records_turns() const override { return true; }
  asio::awaitable<RecordedTurn> capture_before(const BeforeAction& before) override {
    // The code name is added only when the capture could not be bound, so an entry without one
    // means that there was nothing wrong with the capture or none was given.
    log.push_back("before " + std::string(before.tool) +
                  (before.capture_binding ? " " + std::string(contract::code_name(*before.capture_binding)) : ""));
    co_return RecordedTurn{std::make_shared<int>(2), nullptr};
  }
  asio::awaitable<void> record_turn(std::shared_ptr<void>, std::string_view first_text,
                                    const velmoran::Boxed<ExecutionRecord>& record, bool error) override {
    log.push_back("turn " + std::string(first_text) + (error ? " (error)" : ""));
    // Kept for the test that looks into the record itself. A later turn replaces it.
    turn_record = record;
    co_return;
  }
  velmoran::Boxed<ExecutionRecord> turn_record;
};

TEST(Pipeline, TheTurnsRecordTakesTheToolsDeliveryTrace) {
  auto services = std::make_shared<RecordsServices>();
  TestRuntime t(
      [&](ToolRegistry& r) {
        r.register_tool(fake("click", [](const CallScope&, value) -> asio::awaitable<ToolResult> {
          ToolResult r = text_tool_result("\u2705 clicked");
          r.structured = json(R"({"path":"ax","verified":false,"effect":"unverifiable"})");
          // Names the channel that delivered, then the attempts that failed, then the step from
          // one channel to the next. `carrier_pigeon` is no known channel, so its attempt is
          // dropped and one of the two attempts remains in the record.
          r.delivery = DeliveryTrace{"linux_at_spi_action",
                                     {{"UIA provider action returned an error", "windows_uia_invoke"},
                                      {"a name of no channel", "carrier_pigeon"}},
                                     {{"Previous UIA provider action failed", "windows_uia_invoke",
                                       "linux_at_spi_action"}}};
          co_return r;
        }));
      },
      services);
  auto r = t.call("click", json(R"({"pid":1,"window_id":2,"element_token":"s:1"})"));
  ASSERT_TRUE(r && !r->error());
  ASSERT_TRUE(services->turn_record);
  const ExecutionRecord& record = *services->turn_record;
  // The channel that delivered, not the one its route word stands for.
  EXPECT_EQ(record.transport, ActionTransport::linux_at_spi_action);
  ASSERT_EQ(record.attempts.size(), 1u);
  EXPECT_EQ(record.attempts[0], (contract::AttemptRecord{ActionTransport::windows_uia_invoke,
                                                         ActionDeliveryMode::background,
                                                         "UIA provider action returned an error"}));
  ASSERT_EQ(record.fallbacks.size(), 1u);
  EXPECT_EQ(record.fallbacks[0], (contract::FallbackRecord{ActionTransport::windows_uia_invoke,
                                                           ActionTransport::linux_at_spi_action,
                                                           "Previous UIA provider action failed"}));
  // The caller sees the route, never the trace.
  const auto& shown = r->structured->as_object();
  EXPECT_EQ(shown.at("route"), "accessibility");
  EXPECT_FALSE(shown.contains("attempts") || shown.contains("fallbacks")) << shown;
}

TEST(Pipeline, RecordsFollowWhatTheCallCameTo) {
  auto services = std::make_shared<RecordsServices>();
  int clicks = 0;
  TestRuntime t(
      [&](ToolRegistry& r) {
        r.register_tool(fake("click", [&](const CallScope&, value) -> asio::awaitable<ToolResult> {
          ++clicks;
          ToolResult r = text_tool_result("clicked");
          r.structured = json(R"({"effect":"unverifiable"})");
          co_return r;
        }));
        // Stands for the processes running before a launch. Only the first entry is a usable pid:
        // 0 is none, and "11" is a string.
        r.register_tool(fake("list_apps", action_body(R"({"apps":[{"pid":10},{"pid":0},{"pid":"11"}]})")));
        // No row calls kill_app. What it brings is an identity whose fingerprint names pid 12, the
        // process that the last launch returns.
        auto kill = fake("kill_app", plain_body());
        kill->identity = std::optional<value>(json(R"({"kind":"process_instance","fingerprint":{"pid":12}})"));
        r.register_tool(std::move(kill));
        // Reports the pid it was told to expect, so a row decides whether the launch seems to find
        // a running process or to start a new one.
        r.register_tool(fake("launch_app", [](const CallScope&, value args) -> asio::awaitable<ToolResult> {
          ToolResult r = text_tool_result("launched");
          r.structured = object{{"pid", args.at("expect_pid")}};
          co_return r;
        }));
      },
      services);
  // The first row is refused for its stale revision after execution has begun, so history and turn
  // are both opened and both closed with the error, though the click itself never happens. The
  // third row is malformed and refused earlier, so there is nothing to close and the log stays
  // empty.
  struct Case {
    std::string tool, args;
    std::vector<std::string> log;
  } cases[] = {
      {"click", R"({"ui_tree_revision":2,"capture_id":"nope","pid":1,"window_id":2})",
       {"started click", "before click capture_id_invalid", "completed with error",
        "turn click refused: the window's tree changed since ui_tree_revision 2 (now 3). Read it again with "
        "get_window_state (since: <snapshot_id>) and plan the action from that read. (error)"}},
      {"click", R"({"ui_tree_revision":3,"pid":1,"window_id":2})",
       {"started click", "before click", "completed", "turn clicked"}},
      {"click", R"({"ui_tree_revision":-3})", {}},  // refused before execution: no records at all
      {"launch_app", R"({"expect_pid":10})", {"started launch_app", "before launch_app", "completed", "turn launched"}},
  };
  for (const auto& c : cases) {
    services->log.clear();
    t.call(c.tool, json(c.args));
    EXPECT_EQ(services->log, c.log) << c.tool << " " << c.args;
  }
  EXPECT_EQ(clicks, 1);  // only the call whose revision matched clicked
  // Only a process that was not running before the launch is this session's.
  const std::string implicit = t.runtime->prefix() + "implicit-direct";
  // Pid 10 was in the list before the launch, so launching it gave the session no claim to it. Pid
  // 12, launched next, was not, and is recorded as the session's own.
  EXPECT_FALSE(authorization::has_consent_grant(t.runtime->process_table(), implicit, 10));
  t.call("launch_app", json(R"({"expect_pid":12})"));
  EXPECT_TRUE(authorization::has_consent_grant(t.runtime->process_table(), implicit, 12));
}

TEST(Pipeline, TheCursorHearsOfACallAsItStartsAndEnds) {
  std::vector<contract::CursorCue> cues;
  // The sink is installed outside the runtime and writes to a local vector, so it is taken out
  // again before the first fatal assertion. An early return would otherwise leave it pointing at a
  // vector that is gone.
  contract::install_cursor_event_sink(
      std::make_shared<const contract::CursorCueSink>([&](const contract::CursorCue& cue) { cues.push_back(cue); }));
  TestRuntime t([&](ToolRegistry& r) { r.register_tool(fake("click", action_body(R"({"effect":"unverifiable"})"))); });
  t.call("click", json(R"({"session":"s1","x":3,"y":4})"));
  // A `session` that is no text names no one: no cursor is told of it.
  t.call("click", json(R"({"session":5,"x":3,"y":4})"));
  contract::install_cursor_event_sink(nullptr);
  const std::string key = t.runtime->prefix() + "s1";
  using contract::ActionCategory;
  using contract::ActionCue;
  // All three come from the first call: the label, the action as it starts and its completion. The
  // second call, whose session is the number 5, adds none. The cues carry the prefixed key, and
  // the label cue alone holds the plain `s1`.
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0], (contract::CursorCue{key, contract::SessionLabelCue{"s1"}}));
  EXPECT_EQ(cues[1], (contract::CursorCue{key, ActionCue{contract::CueDelivery::unstated, contract::CueTarget::point,
                                                         ActionCategory::click, false}}));
  EXPECT_EQ(cues[2], contract::completion_cue({key, ActionCategory::click}));
}

TEST(Pipeline, ACallsCursorKeyEntersAndLeavesTheSuppressionSet) {
  TestRuntime t([&](ToolRegistry& r) { r.register_tool(fake("get_config", scope_body(t.seen))); });
  const std::string& prefix = t.runtime->prefix();
  using contract::CursorSuppression;
  using contract::is_cursor_suppressed;
  CallOptions options;
  options.session_id = "sess";
  // The key is the named session, else (an empty name) the session the call runs in.
  const char* const calls[] = {R"({"session":"s1"})", R"({"session":""})"};
  options.cursor_suppression = CursorSuppression::suppress;
  for (const char* arguments : calls) t.call("get_config", json(arguments), options);
  EXPECT_TRUE(is_cursor_suppressed(prefix + "s1"));
  EXPECT_TRUE(is_cursor_suppressed(prefix + "sess"));
  options.cursor_suppression = CursorSuppression::leave;
  // `leave` changes nothing in either direction: a key suppressed by an earlier call stays so
  // until a call releases it. The suppression thus outlasts the call that set it.
  for (const char* arguments : calls) t.call("get_config", json(arguments), options);
  EXPECT_TRUE(is_cursor_suppressed(prefix + "s1"));
  options.cursor_suppression = CursorSuppression::release;
  for (const char* arguments : calls) t.call("get_config", json(arguments), options);
  EXPECT_FALSE(is_cursor_suppressed(prefix + "s1"));
  EXPECT_FALSE(is_cursor_suppressed(prefix + "sess"));
}

// Services with a capture-scope table.
struct ScopedServices final : PermissiveServices {
  std::optional<contract::SessionCaptureScope> capture_scope_for_session(std::string_view label) const override {
    // Matched by its end because the name arrives with the runtime's prefix, which is different
    // for each runtime and ends in a colon here.
    if (label.ends_with(":desk")) return contract::SessionCaptureScope{true, contract::CaptureScope::desktop};
    return std::nullopt;
  }
};

// While the session is in desktop scope, a tool that reads one window is refused before it runs
// and the desktop tool goes through. Text and structured output name the session as the caller
// wrote it, without the prefix the services saw.
TEST(Pipeline, ASessionsCaptureScopeRefusesWhatItDisables) {
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("get_window_state", echo_body(t.seen)));
    r.register_tool(fake("get_desktop_state", plain_body()));
  }, std::make_shared<ScopedServices>());
  auto refused = t.call("get_window_state", json(R"({"session":"desk","pid":1,"window_id":2})"));
  ASSERT_TRUE(refused && refused->error());
  EXPECT_EQ(text_of(*refused), "window-scope tool 'get_window_state' is disabled while session 'desk' is in desktop scope");
  EXPECT_EQ(velmoran::json::write_sorted(*refused->structured),
            R"({"capture_scope":"desktop","code":"window_scope_disabled","desktop_capture_authorized":true,)"
            R"("desktop_unlocked":true,"effective_scope":"desktop","session":"desk"})");
  EXPECT_TRUE(t.seen->empty());
  EXPECT_FALSE(t.call("get_desktop_state", json(R"({"session":"desk"})"))->error());
}

// Services that log what the desktop capture scale is told.
struct ScaleServices final : PermissiveServices {
  std::vector<std::string> log;
  void record_capture_scale(std::string_view session, const value& output) override {
    // Cuts the prefix off at the last colon to keep the expected log readable. If there is no
    // colon, rfind gives npos, adding 1 wraps it to 0, and the whole name is kept.
    log.push_back("record " + std::string(session.substr(session.rfind(':') + 1)) + " " +
                  velmoran::json::write_sorted(output));
  }
  void clear_capture_scale(std::string_view session) override {
    log.push_back("clear " + std::string(session.substr(session.rfind(':') + 1)));
  }
};

TEST(Pipeline, EveryDesktopReadThatDidNotFailTellsTheCaptureScale) {
  auto services = std::make_shared<ScaleServices>();
  TestRuntime t(
      [&](ToolRegistry& r) {
        r.register_tool(fake("get_desktop_state", [](const CallScope&, value args) -> asio::awaitable<ToolResult> {
          // The `shape` argument picks one of three answers: a failure, a success with a size, or
          // a success with no structured output.
          const auto& shape = args.at("shape");
          if (shape == "failed") co_return tool_error_result("capture failed");
          ToolResult r = text_tool_result("ok");
          if (shape == "sized") r.structured = json(R"({"screenshot_width":1280})");
          co_return r;
        }));
        r.register_tool(fake("end_session", plain_body()));
      },
      services);
  t.call("get_desktop_state", json(R"({"session":"desk","shape":"sized"})"));
  // A read without structured output drops the scale an earlier one left.
  t.call("get_desktop_state", json(R"({"session":"desk","shape":"bare"})"));
  t.call("get_desktop_state", json(R"({"session":"desk","shape":"failed"})"));
  t.call("end_session", json(R"({"session":"desk"})"));
  // Four calls and three entries. The sized read records its output, the bare one records null,
  // the failed one says nothing and so leaves the previous state alone, and ending the session
  // clears it.
  EXPECT_EQ(services->log, (std::vector<std::string>{R"(record desk {"screenshot_width":1280})", "record desk null",
                                                      "clear desk"}));
}

TEST(Pipeline, AThrowingStageEndsTheCallWithAnErrorResult) {
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("get_config", [](const CallScope&, value) -> asio::awaitable<ToolResult> {
      throw std::runtime_error("the device is gone");
      // Never reached, but it is what makes this lambda a coroutine. Without it the exception
      // would be thrown from the plain call that creates the awaitable and not while the tool is
      // being awaited.
      co_return text_tool_result("never");
    }));
  });
  auto r = t.call("get_config", object{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error());
  // The exception's own message is not passed on, and the text leaves open whether the tool acted,
  // since it may have thrown halfway.
  EXPECT_EQ(text_of(*r), "internal error while running get_config; the call may not have completed. Verify state "
                         "before retrying.");
}

TEST(Pipeline, AnAppListedWithAPidBeyondSignedRangeIsPassedOver) {
  // With a manifest, the engine names the process of a call by the apps it
  // lists; one whose pid reads only as unsigned is no process of the call.
  auto m = std::make_shared<CapabilityManifest>();
  m->allowed_tools = {"get_window_state"};
  // The pair agrees with the pid 10 and window 5 of the call below, so the manifest admits it and
  // the outcome depends on how the listed app is read.
  m->desktop_windows = {{10, 5}};
  authorization::testing::start_lifetime(*m, authorization::system_clocks(), 3600, 3600);
  RuntimeOptions options = test_options([&](ToolRegistry& r) {
    r.register_tool(fake("get_window_state", plain_body()));
    // The number is 2^64 - 1. Boost.JSON parses it into its unsigned kind because it does not fit
    // a signed 64-bit integer, so code that insists on the signed kind would fail on this entry
    // instead of passing over it.
    r.register_tool(fake("list_apps", action_body(R"({"apps":[{"pid":18446744073709551615,"bundle_id":"x"}]})")));
  });
  options.authorization->mode = PermissionMode::unrestricted;
  options.authorization->manifest = m;
  auto rt = *build_session_runtime(std::move(options));
  std::optional<ToolResult> r;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    r = co_await call_tool(rt, "get_window_state", json(R"({"pid":10,"window_id":5})"), {});
  });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->error()) << text_of(*r);
}

TEST(Pipeline, AClosedDocumentTakesTheRevisionItAdvertises) {
  TestRuntime t([&](ToolRegistry& r) {
    r.register_tool(fake("click", action_body(R"({"effect":"unverifiable"})"),
                         object{{"type", "object"},
                                {"properties", object{{"x", object{{"type", "number"}}}}},
                                {"additionalProperties", false}}));
  });
  // The tool declared `x` alone in a closed schema. The engine adds its own member to the schema
  // it publishes, as the arguments would otherwise be refused for a member the engine itself
  // reads.
  const auto& live = t.runtime->registry().find("click")->live.input_schema;
  EXPECT_TRUE(live.at("properties").as_object().contains("ui_tree_revision"));
  // Taken and checked: without a snapshot store no window is known.
  EXPECT_EQ(code_of(*t.call("click", json(R"({"x":1,"ui_tree_revision":3})"))), "stale_revision");
  // The engine's member, not the tool's: a string is not turned into a revision.
  EXPECT_EQ(text_of(*t.call("click", json(R"({"x":"1","ui_tree_revision":"3"})"))),
            "click: invalid arguments at /ui_tree_revision: \"3\" is not of type \"integer\"");
  EXPECT_EQ(text_of(*t.call("click", json(R"({"x":1,"zzz":3})"))), "click: unknown argument zzz; accepted: target, ui_tree_revision, x");
}

TEST(Pipeline, ObserverHearsOfSessionLifecycles) {
  auto events = std::make_shared<Events>();
  TestRuntime t(
      [&](ToolRegistry& r) {
        r.register_tool(fake("start_session", plain_body()));
        r.register_tool(fake("end_session", plain_body()));
      },
      nullptr, events);
  t.call("start_session", object{});
  t.call("end_session", json(R"({"session":"s1"})"));
  std::vector<int> kinds;
  for (const auto& e : events->seen) kinds.push_back(e.kind);
  // The comparison covers both calls in sequence, so an extra, missing or reordered event in
  // either makes it fail. The first call gives no label, and event 1 has no session. The last
  // event carries the caller's `s1`, without the prefix.
  EXPECT_EQ(kinds, (std::vector<int>{0, 5, 0, 4, 6}));
  EXPECT_FALSE(events->seen[1].session);
  EXPECT_EQ(events->seen[4].session, "s1");
  EXPECT_EQ(events->seen[4].tier, "r0");
}

// An end_session that fails tells the observer of the call alone, yet the
// session's recording is still finished, under the runtime's name for it;
// without a session label there is nothing to finish.
struct FinishingServices final : PermissiveServices {
  std::vector<std::string> finished;
  void finish_session_recording(std::string session_key) override { finished.push_back(std::move(session_key)); }
};

// Two failing calls that differ in the label alone. Each gives the observer a single event, but
// only the labelled one finishes a recording. The observer is told `s1` and the services the
// prefixed key for the same session.
TEST(Pipeline, AFailedEndSessionStillFinishesItsSessionsRecording) {
  auto services = std::make_shared<FinishingServices>();
  auto events = std::make_shared<Events>();
  TestRuntime t(
      [&](ToolRegistry& r) {
        r.register_tool(fake("end_session", [](const CallScope&, value) -> asio::awaitable<ToolResult> {
          co_return tool_error_result("no such session");
        }));
      },
      services, events);
  t.call("end_session", json(R"({"session":"s1"})"));
  t.call("end_session", object{});
  std::vector<int> kinds;
  for (const auto& e : events->seen) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<int>{2, 2}));
  EXPECT_EQ(events->seen[0].session, "s1");
  EXPECT_FALSE(events->seen[0].refusal_code);
  EXPECT_EQ(services->finished, (std::vector<std::string>{t.runtime->prefix() + "s1"}));
}

}  // namespace
}  // namespace quv::engine
