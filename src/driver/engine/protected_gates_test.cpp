// The protected gates in the pipeline: a scripted consent host records each
// request as written, real processes stand behind the process-control
// checks, and a real temporary tree behind the paths.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include <csignal>
#include <deque>
#include <fstream>

#include "base/async.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "driver/authorization/manifest_test_support.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/engine/process_fingerprint.hpp"
#include "driver/engine/protected_gates.hpp"

namespace quv::engine {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// These tests drive whole tool calls through a session runtime and check the refusal code, the
// first line of text, the arguments the tool body received and the requests the consent host was
// given. `Harness` ties together a scripted host, a hand-moved clock, the policies and one
// runtime, and its `call` runs a tool call to its end. Fake tools write their arguments into a
// shared vector, so a test can tell a call refused before the tool ran from one that reached it.
// Grants live in the runtime's store, so the table-driven tests build a new `Harness` for a row,
// or a grant left by one row could answer the next. Some tests put grants or process records
// straight into the runtime's stores to reach a state that ordinary calls would not produce.
value json(std::string_view text) { return boost::json::parse(text); }

// A result without text gives an empty string, so a comparison with the expected message fails in
// the ordinary way instead of reading through an empty pointer or optional.
std::string text_of(const ToolResult& r) { return r.first_text() ? before_next_line(*r.first_text()) : ""; }

// Answers as told (approval by default) and keeps what it was asked; with
// `hold`, only once the test sends to it.
struct ScriptedProvider final : authorization::ConfirmationProvider {
  using Decision = authorization::ConfirmationResponse::Decision;
  // Copies of the requests, in the order they came. Tests use the size to count prompts and read
  // the entries after the calls are over.
  std::vector<authorization::ProtectedConsentRequest> asked;
  Decision decision = Decision::approve;
  // Makes the reply carry a digest that differs from the request's, so that an approval no longer
  // belongs to the request it answers.
  bool alter_digest = false;
  // Empty means that `confirm` replies at once. A test fills it inside `run`, because the one-shot
  // needs the executor of the running io_context, and must do so before the call starts, or the
  // reply is not held back.
  std::optional<velmoran::async::Oneshot<bool>> hold;
  [[nodiscard]] std::string_view label() const override { return "scripted"; }
  asio::awaitable<velmoran::Result<authorization::ConfirmationResponse>> confirm(
      const authorization::ProtectedConsentRequest& request) override {
    // Recorded before any waiting, so a test can count the prompts while the answer is still held
    // back.
    asked.push_back(request);
    std::string digest = request.request_sha256;
    if (hold) co_await hold->wait();
    // Changes just the last character and keeps the length: a digest ending in `0` then ends in
    // `1`, and one ending in anything else, say `a`, ends in `0`. Either way the result is sure to
    // differ from the request's digest.
    if (alter_digest) digest.back() = digest.back() == '0' ? '1' : '0';
    co_return authorization::ConfirmationResponse{digest, decision};
  }
};

// A tool that attests through a function of its arguments.
class AttestingTool final : public DriverTool {
 public:
  using Attest = std::function<std::optional<value>(const value&)>;
  // The body and the attest function are both given by the test, so one class can stand in for
  // tools that attest a scope, attest nothing, or derive the scope from their arguments.
  AttestingTool(std::string name, Body body, Attest attest) : body_(std::move(body)), attest_(std::move(attest)) {
    descriptor_.name = std::move(name);
    // The schema knows two properties, `a` and `b`. The `set_config` row that sends `c` depends on
    // this: the field is refused because it is not among them.
    descriptor_.input_schema = object{{"properties", object{{"a", object{}}, {"b", object{}}}}};
  }
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<ToolOutcome<std::optional<value>>> attest_resource(std::string_view,
                                                                     const HookRequest& request) const override {
    // A `nullopt` from the function goes back as a successful answer that holds no scope, which is
    // different from a failed attestation.
    co_return attest_(request.arguments);
  }
  asio::awaitable<ToolResult> invoke(const CallScope& scope, value arguments) const override {
    co_return co_await body_(scope, std::move(arguments));
  }

 private:
  ToolDescriptor descriptor_;
  Body body_;
  Attest attest_;
};

// Wall-clock time in milliseconds, fixed so that whole consent requests can be compared as text. A
// request made at this moment expires at 1800000120000, which is 120000 ms later.
constexpr std::int64_t kNow = 1'800'000'000'000;

// The runtime under an authorization, its consent asked of the host above.
struct Harness {
  std::shared_ptr<ScriptedProvider> host = std::make_shared<ScriptedProvider>();
  // The runtime's options are given the address of this member, so the slots must stay in place
  // while the runtime uses them. Being declared before `runtime`, they are destroyed after the
  // harness lets go of it.
  policy::PolicySlots policies;
  // Shared by the lease gates and the runtime. It moves when a test calls `advance`, so timeouts
  // are reached without real waiting.
  std::shared_ptr<velmoran::test_support::ManualClock> clock = std::make_shared<velmoran::test_support::ManualClock>();
  // Built from `clock`, so it has to be declared after it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<LeaseGates> gates = std::make_shared<LeaseGates>(clock);
  std::shared_ptr<SessionRuntime> runtime;

  Harness(const std::function<void(ToolRegistry&)>& tools, AuthorizationContext auth, policy::PolicySlots slots = {})
      : policies(std::move(slots)) {
    RuntimeOptions options = test_options(tools);
    options.confirmation_provider = host;
    options.clock = clock;
    // The address of the member, not of the `slots` parameter, which has been moved from and ends
    // with the constructor.
    options.policies = &policies;
    options.wall_clock = [] { return kNow; };
    options.authorization = std::move(auth);
    options.gates = gates;
    runtime = *build_session_runtime(std::move(options));
  }
  // Runs one call on an event loop of its own and returns when it is done. Grants and process
  // records stay in `runtime`, so successive calls on one harness see what the earlier ones left
  // behind.
  ToolResult call(std::string name, value args) {
    std::optional<ToolResult> out;
    run([&](asio::io_context&) -> asio::awaitable<void> {
      out = co_await call_tool(runtime, std::move(name), std::move(args), {});
    });
    // A call that ends without a result becomes an error result, so a test that expects success
    // fails with a readable message.
    return out.value_or(tool_error_result("no result"));
  }
};

// The manifest may be left out. Bounded mode with a null manifest is then refused as unavailable,
// while in unrestricted mode its absence turns off the file step and the re-check of attested
// scopes, as the tests below show.
AuthorizationContext in_mode(PermissionMode mode, std::shared_ptr<const CapabilityManifest> manifest = nullptr) {
  AuthorizationContext auth;
  auth.mode = mode;
  auth.manifest = std::move(manifest);
  return auth;
}

// Good for a bounded runtime: it expires, and idles out, an hour from now.
void lasting(CapabilityManifest& m) {
  // Both limits are needed: the last test has bounded mode turn away a manifest that sets neither
  // an expiry nor an idle timeout.
  authorization::testing::start_lifetime(m, authorization::testing::fixed_clocks(kNow), 3600, 3600);
}

std::shared_ptr<const CapabilityManifest> window_manifest() {
  auto m = std::make_shared<CapabilityManifest>();
  m->allowed_tools = {"get_window_state", "get_browser_state", "click"};
  // The pair is process id, then window id. A request for pid 10 and window 6 therefore falls
  // outside this manifest, although the process is the same.
  m->desktop_windows = {{10, 5}};
  lasting(*m);
  return m;
}

// What the observation tools below touch: a window, the display, a page, two
// configuration fields, a process.
std::shared_ptr<const CapabilityManifest> bounded_manifest() {
  auto m = std::make_shared<CapabilityManifest>();
  m->allowed_tools = {"get_window_state", "get_browser_state", "click", "set_config", "kill_app"};
  m->desktop_windows = {{10, 5}};
  // Lets an observation that names no window through: `get_window_state` with `{}`, or with an
  // unusable pid of 0 alone, is then judged as a look at the display.
  m->desktop_display = true;
  m->browser_origins = {"https://example.test"};
  m->configuration_changes = {{"a", boost::json::array{true}}, {"b", 1}};
  // No live process is needed behind this pid, because `kill_app` in `observation_tools` attests a
  // made-up fingerprint for whatever pid it is asked about.
  m->terminate_pids = {999999};
  lasting(*m);
  return m;
}

// Keeps the arguments and answers with text only (the observation tools'
// typed outputs are not what these tests are about).
// Records the arguments, with the scope's session under "(session)".
Body seen_body(std::shared_ptr<std::vector<value>> seen) {
  return [seen](const CallScope& scope, value args) -> asio::awaitable<ToolResult> {
    // The extra member is put in by this body, not by the engine. A test that compares the whole
    // argument object has to erase it first, as the file-transfer test does.
    if (auto session = scope.session_id(); session && args.is_object()) args.get_object()["(session)"] = *session;
    seen->push_back(std::move(args));
    co_return text_tool_result("ok");
  };
}

// Registers the tools that the refusal, file-output and policy tests call. `seen` is shared with
// the test, which finds there what the recording bodies were given.
void observation_tools(ToolRegistry& r, std::shared_ptr<std::vector<value>> seen) {
  r.register_tool(fake("get_window_state", seen_body(seen)));
  // The attestation takes no notice of the arguments, so a browser observation through this tool
  // has a live origin, the same one that `bounded_manifest` lists.
  r.register_tool(std::make_unique<AttestingTool>("get_browser_state", seen_body(seen), [](const value&) {
    return std::optional<value>(json(R"({"kind":"browser_target","live_origin":"https://example.test"})"));
  }));
  r.register_tool(fake("clipboard_write", plain_body()));
  // Chosen for its schema with `a` and `b`. It attests nothing, so the refusals about
  // configuration fields come from the engine's own look at the arguments and the schema.
  r.register_tool(std::make_unique<AttestingTool>("set_config", echo_body(seen), [](const value&) {
    return std::nullopt;
  }));
  r.register_tool(fake("click", action_body(R"({"effect":"unverifiable"})")));
  // The engine reads the display's identity through this tool when an observation is judged
  // against the display. Without it, `get_window_state` with no window would be refused in bounded
  // mode.
  r.register_tool(fake("get_screen_size", action_body(R"({"width":1920,"height":1080,"scale_factor":1.5})")));
  r.register_tool(fake("list_apps", action_body(
                                        R"({"apps":[{"pid":10,"bundle_id":null,"launch_path":"/usr/bin/editor"}]})")));
  r.register_tool(std::make_unique<AttestingTool>("kill_app", plain_body(), [](const value& args) {
    return std::optional<value>(object{{"kind", "process_instance"},
                                       {"fingerprint", object{{"pid", args.at("pid")}, {"start_time", 77}}}});
  }));
}

TEST(ProtectedGates, ConsentSentencesShowAgentTextSafely) {
  // The input is `tab`, a right-to-left override, a newline and 100 times `x`. An escaped
  // character counts as one towards the limit of 80, however long its escape is: 3 + 1 + 1 leaves
  // room for 75 `x`. The ellipsis that marks the cut comes on top of the 80, inside the closing
  // quote.
  const std::string long_target = "tab\xE2\x80\xAE\n" + std::string(100, 'x');
  EXPECT_EQ(quoted_for_consent(long_target), "\"tab\\u{202E}\\u{A}" + std::string(75, 'x') + "\xE2\x80\xA6\"");
  // A quote inside the agent's text is escaped, so the text cannot seem to end early and carry on
  // as part of the prompt's own sentence.
  EXPECT_EQ(quoted_for_consent("t\"1"), "\"t\\\"1\"");
}

// Two tools for two operations of the same protected class, so a test can show that a grant for
// one does not cover the other.
void history_tools(ToolRegistry& r) {
  r.register_tool(fake("history_query", plain_body()));
  r.register_tool(fake("history_status", plain_body()));
}

// The consent request as written, its random members replaced.
std::string written(const authorization::ProtectedConsentRequest& request) {
  value document = authorization::consent_request_document(request);
  // Just these two top-level members are masked. The `daemon_generation` inside `resource` stays
  // as it is, which is why the expected text below has the runtime's id spliced into it.
  document.as_object()["nonce"] = "<nonce>";
  document.as_object()["daemon_instance"] = "<instance>";
  // Sorted keys make the text independent of the order in which the document was built.
  return velmoran::json::write_sorted(document);
}

// Follows one runtime through three calls: the first asks, the second is answered by the grant,
// and the third, for another operation, asks again. The first request is compared in full, so a
// changed, added or missing member shows up here.
TEST(ProtectedGates, StandardModeAsksOnceForTheComputerHistory) {
  Harness h(&history_tools, in_mode(PermissionMode::standard));
  ToolResult first = h.call("history_query", object{});
  ASSERT_FALSE(first.error()) << text_of(first);
  ASSERT_EQ(h.host->asked.size(), 1u);
  const auto& request = h.host->asked[0];
  const std::string id = h.runtime->runtime_id();
  EXPECT_EQ(written(request),
            R"({"daemon_instance":"<instance>","expires_unix_ms":1800000120000,"generation":1,)"
            R"("human_summary":"Allow Quv to read encrypted Computer History metadata using history_query",)"
            R"("managed_policy_sha256":null,"nonce":"<nonce>","operation":"computer_history",)"
            R"("permission_mode":"standard","public_session":"implicit-direct","resource":{"daemon_generation":")" +
                id +
                R"(","kind":"computer_history","managed_policy_sha256":null,"operation":"query",)"
                R"("permission_mode":"standard","public_session":"implicit-direct","user_policy_sha256":null},)"
                R"("risk_class":"r2","schema":"quv-protected-consent-request-v1",)"
                R"("transport_session":"implicit-direct","user_policy_sha256":null})");
  // An outside implementation of the canonical form digests the same bytes.
  velmoran::test_support::NodePeer node("consent_digest.mjs",
                                        {velmoran::json::serialize(authorization::consent_request_document(request))});
  // The peer is handed the unmasked document, since the digest covers the real nonce and instance.
  // It prints its digest as a line, hence the newline added to the expected value.
  EXPECT_EQ(node.read_all(), request.request_sha256 + "\n");
  // The grant answers the next call; another operation asks again.
  EXPECT_FALSE(h.call("history_query", object{}).error());
  // Still one request after the second call, so the approval was kept as a grant and found again.
  EXPECT_EQ(h.host->asked.size(), 1u);
  EXPECT_FALSE(h.call("history_status", object{}).error());
  EXPECT_EQ(h.host->asked.size(), 2u);
  // The generation counts the requests: the first one above was written with 1, and this one
  // carries 2.
  EXPECT_EQ(h.host->asked[1].generation, 2u);
}

TEST(ProtectedGates, ATrustedSessionAsksAgainOnceItHasEnded) {
  AuthorizationContext trusted = in_mode(PermissionMode::standard);
  // Names of the test's own for both sessions. Without them the request would read
  // `implicit-direct` in both places, and the last two checks could not tell the public session
  // from the transport session.
  trusted.public_session = "p";
  trusted.transport_session = "t";
  Harness h(&history_tools, trusted);
  EXPECT_FALSE(h.call("history_query", object{}).error());
  EXPECT_FALSE(h.call("history_query", object{}).error());
  EXPECT_EQ(h.host->asked.size(), 1u);
  // The registry ends the session under its namespaced key.
  EXPECT_EQ(h.runtime->consent_store().end_session(h.runtime->prefix() + "p").size(), 1u);
  // Ending the session took out the one grant, so this third call, the same as the first two, has
  // to ask again.
  EXPECT_FALSE(h.call("history_query", object{}).error());
  EXPECT_EQ(h.host->asked.size(), 2u);
  EXPECT_EQ(h.host->asked[1].public_session, "p");
  EXPECT_EQ(h.host->asked[1].transport_session, "t");
}

// Two calls for the same scope overlap while the prompt is open. The second has to wait for the
// first one's outcome and then use its grant, not open a prompt of its own.
TEST(ProtectedGates, TwoCallsWaitingForOneScopeAreAskedOnce) {
  Harness h(&history_tools, in_mode(PermissionMode::standard));
  std::vector<ToolResult> results;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    // Set before the calls are spawned, so the first one to reach the host stays there and both
    // are in flight together.
    h.host->hold.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await call_tool(h.runtime, "history_query", value(object{}), {});
        results.push_back(r.value_or(tool_error_result("no result")));
      }, asio::detached);
    }
    // Lets both calls run until neither can go on. Checking the count before this would prove
    // nothing, since the calls might not have reached the consent step yet.
    co_await settle();
    EXPECT_EQ(h.host->asked.size(), 1u);
    // One answer is enough for both calls: the host was reached once, and the waiting call goes on
    // without it.
    h.host->hold->send(true);
    co_await settle();
  });
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(h.host->asked.size(), 1u);
}

TEST(ProtectedGates, ConsentThatIsNotGivenGrantsNothing) {
  using Decision = ScriptedProvider::Decision;
  struct Case {
    Decision decision;
    bool alter_digest;
    std::string code, text;
  };
  // The third row approves but sends back an altered digest. It is refused as a mismatch, so an
  // approval counts just for the exact request it names.
  const Case cases[] = {
      {Decision::decline, false, "authorization_declined", "confirmation was declined"},
      {Decision::other, false, "authorization_canceled", "confirmation was canceled"},
      {Decision::approve, true, "authorization_scope_mismatch",
       "confirmation response did not match the exact request digest"},
  };
  for (const auto& c : cases) {
    Harness h(&history_tools, in_mode(PermissionMode::standard));
    h.host->decision = c.decision;
    h.host->alter_digest = c.alter_digest;
    // The second attempt is what shows that no grant was stored: it has to reach the host again,
    // which makes two requests for each row.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ToolResult r = h.call("history_query", object{});
      EXPECT_EQ(r.refusal_code().value_or(""), c.code);
      EXPECT_EQ(text_of(r), c.text);
    }
    EXPECT_EQ(h.host->asked.size(), 2u) << c.code;  // nothing was granted: asked again
  }
}

TEST(ProtectedGates, AnAnswerThatComesTooLateGrantsNothing) {
  Harness h(&history_tools, in_mode(PermissionMode::standard));
  std::optional<ToolResult> result;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    h.host->hold.emplace(io.get_executor());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      result = co_await call_tool(h.runtime, "history_query", value(object{}), {});
    }, asio::detached);
    co_await settle();
    // One millisecond short of the 120000 ms that a request stays open. The call must still be
    // waiting here, and the next step of 1 ms brings it to the limit, which pins the boundary from
    // both sides.
    h.clock->advance(std::chrono::milliseconds(119999));
    co_await settle();
    // No result yet, so the timeout has not come early.
    EXPECT_FALSE(result);
    h.clock->advance(std::chrono::milliseconds(1));
    co_await settle();
    h.host->hold->send(true);  // the late approval
    co_await settle();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->refusal_code(), "authorization_host_failed");
  EXPECT_EQ(text_of(*result), "confirmation provider failed: request timed out");
  // The one-shot has done its work; with it removed, the host answers the next request at once.
  h.host->hold.reset();
  // Declining makes a leftover grant visible. Had the late approval been stored, the next call
  // would succeed without asking; instead it asks and is declined.
  h.host->decision = ScriptedProvider::Decision::decline;
  EXPECT_EQ(h.call("history_query", object{}).refusal_code(), "authorization_declined");
}

// Two ways of deciding without a prompt: the manifest alone settles the calls in bounded mode, and
// standard mode without a provider has nobody to ask, so it refuses.
TEST(ProtectedGates, NoProviderRefusesAndBoundedModeNeverAsks) {
  auto manifest = std::make_shared<CapabilityManifest>();
  manifest->allowed_tools = {"history_query", "history_status"};
  // Grants one of the two operations, although both tools are allowed by name. `history_status`
  // therefore passes the check on the tool and is stopped at the resource.
  manifest->history_operations = {"query"};
  lasting(*manifest);
  Harness bounded(&history_tools, in_mode(PermissionMode::bounded, manifest));
  EXPECT_FALSE(bounded.call("history_query", object{}).error());
  ToolResult outside = bounded.call("history_status", object{});
  EXPECT_EQ(outside.refusal_code(), "bounded_resource_outside_manifest");
  EXPECT_EQ(text_of(outside),
            "protected resource is outside the capability manifest: computer history operation 'status' is outside "
            "the capability manifest");
  EXPECT_TRUE(bounded.host->asked.empty());

  // Built without `Harness`, which sets a confirmation provider in every runtime it makes.
  RuntimeOptions options = test_options(&history_tools);
  auto runtime = *build_session_runtime(std::move(options));
  std::optional<ToolResult> r;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    r = co_await call_tool(runtime, "history_query", value(object{}), {});
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refusal_code(), "authorization_required");
  EXPECT_EQ(text_of(*r), "no request-bound confirmation provider is available");
}

TEST(ProtectedGates, RefusalsOfTheConsentSteps) {
  auto seen = std::make_shared<std::vector<value>>();
  auto tools = [&](ToolRegistry& r) { observation_tools(r, seen); };
  struct Case {
    AuthorizationContext auth;
    std::string tool, args;
    std::optional<ScriptedProvider::Decision> answer;
    std::string code, text;
  };
  // An empty code means the call is admitted. `session` and members starting with an underscore do
  // not count as configuration fields, so `{"session":"s","_x":1}` has none left to review, while
  // `c` counts but is not in the schema. For an observation, `{"pid":0}` names no process and
  // falls back to the display, which the manifest grants; `{"window_id":5,"pid":0}` still names a
  // window, and a window without a usable pid is refused.
  const Case cases[] = {
      {in_mode(PermissionMode::bounded, bounded_manifest()), "click", "{}", {}, "", ""},
      {in_mode(PermissionMode::bounded), "click", "{}", {}, "permission_denied",
       "Policy loading error: bounded mode capability manifest is unavailable"},
      {in_mode(PermissionMode::bounded, window_manifest()), "get_window_state", R"({"window_id":6,"pid":10})", {},
       "bounded_resource_outside_manifest",
       "protected resource is outside the capability manifest: desktop pid 10 window 6 is outside the capability "
       "manifest"},
      {in_mode(PermissionMode::bounded, window_manifest()), "list_apps", "{}", {}, "permission_denied",
       "Permission denied: tool 'list_apps' is outside the capability manifest"},
      {in_mode(PermissionMode::bounded, bounded_manifest()), "set_config", R"({"session":"s","_x":1})", {},
       "protected_resource_scope_invalid", "set_config did not contain a reviewed configuration field"},
      {in_mode(PermissionMode::bounded, bounded_manifest()), "set_config", R"({"c":1})", {},
       "protected_resource_scope_invalid", "set_config field 'c' is not present in the concrete tool schema"},
      {in_mode(PermissionMode::bounded, bounded_manifest()), "kill_app", R"({"pid":999999})", {}, "", ""},
      // Input to a process is judged as input to that process, whatever its
      // pid, never as input to the desktop the manifest grants.
      {in_mode(PermissionMode::bounded, bounded_manifest()), "click", R"({"pid":-5})", {},
       "bounded_resource_outside_manifest",
       "protected resource is outside the capability manifest: desktop application pid -5 is outside the capability "
       "manifest"},
      // An observation names a process only by a pid that reads as one.
      {in_mode(PermissionMode::bounded, bounded_manifest()), "get_window_state", R"({"pid":0})", {}, "", ""},
      {in_mode(PermissionMode::bounded, bounded_manifest()), "get_window_state", R"({"window_id":5,"pid":0})", {},
       "bounded_resource_outside_manifest",
       "protected resource is outside the capability manifest: window resource did not attest a pid"},
  };
  // Each row gets its own runtime, because the authorization is fixed when the runtime is built.
  for (const auto& c : cases) {
    Harness h(tools, c.auth);
    if (c.answer) h.host->decision = *c.answer;
    ToolResult r = h.call(c.tool, json(c.args));
    EXPECT_EQ(r.refusal_code().value_or(""), c.code) << c.tool << ": " << text_of(r);
    if (!c.code.empty()) {
      EXPECT_EQ(text_of(r), c.text);
    }
  }
}

// An observation names something live: a browser target the tool attests,
// or the display the screen tool reads, in bounded and unrestricted mode
// alike. Standard mode without a manifest looks only at a browser target.
TEST(ProtectedGates, ObservationsNameALiveTargetOrTheDisplay) {
  // How the tool that reads the display behaves: it returns a size, is not registered, returns an
  // error, or succeeds without the structured size. The last three lead to three different refusal
  // texts.
  enum class Screen { reads, missing, fails, silent };
  struct Case {
    PermissionMode mode;
    Screen screen;
    std::string tool, args;
    std::string code, text;
  };
  const std::string unattested = "browser observation did not attest a live top-level origin";
  const PermissionMode bounded = PermissionMode::bounded;
  // The rows pair the target with the state of the screen tool. Naming a window means the display
  // is not consulted, so `{"window_id":5,"pid":10}` passes even with the screen tool missing. A
  // `target_id` needs an attested origin, which `get_browser_state` gives here and
  // `get_window_state` does not. Standard mode with `{}` passes with the screen tool missing,
  // since it does not look at the display.
  const Case cases[] = {
      {bounded, Screen::reads, "get_window_state", "{}", "", ""},
      {bounded, Screen::missing, "get_window_state", "{}", "authorization_host_failed",
       "display identity is unavailable"},
      {bounded, Screen::fails, "get_window_state", "{}", "authorization_host_failed",
       "display identity could not be read"},
      {bounded, Screen::silent, "get_window_state", "{}", "authorization_host_failed",
       "display identity was not returned"},
      {bounded, Screen::missing, "get_window_state", R"({"window_id":5,"pid":10})", "", ""},
      {bounded, Screen::reads, "get_window_state", R"({"target_id":"t"})", "authorization_host_failed", unattested},
      {bounded, Screen::reads, "get_browser_state", R"({"target_id":"t"})", "", ""},
      {PermissionMode::standard, Screen::missing, "get_window_state", "{}", "", ""},
      {PermissionMode::standard, Screen::reads, "get_window_state", R"({"target_id":"t"})",
       "authorization_host_failed", unattested},
      {PermissionMode::unrestricted, Screen::reads, "get_window_state", "{}", "", ""},
      {PermissionMode::unrestricted, Screen::missing, "get_window_state", "{}", "authorization_host_failed",
       "display identity is unavailable"},
      {PermissionMode::unrestricted, Screen::fails, "get_window_state", "{}", "authorization_host_failed",
       "display identity could not be read"},
      {PermissionMode::unrestricted, Screen::missing, "get_window_state", R"({"window_id":5})", "", ""},
      {PermissionMode::unrestricted, Screen::reads, "get_window_state", R"({"target_id":"t"})",
       "authorization_host_failed", unattested},
      {PermissionMode::unrestricted, Screen::reads, "get_browser_state", R"({"target_id":"t"})", "", ""},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<std::vector<value>>();
    auto tools = [&](ToolRegistry& r) {
      r.register_tool(fake("get_window_state", seen_body(seen)));
      r.register_tool(std::make_unique<AttestingTool>("get_browser_state", seen_body(seen), [](const value&) {
        return std::optional<value>(json(R"({"kind":"browser_target","live_origin":"https://example.test"})"));
      }));
      switch (c.screen) {
        case Screen::reads:
          r.register_tool(fake("get_screen_size", action_body(R"({"width":1920,"height":1080,"scale_factor":1})")));
          break;
        // Registers nothing, so the engine finds no screen tool to ask.
        case Screen::missing: break;
        case Screen::fails:
          r.register_tool(fake("get_screen_size", [](const CallScope&, value) -> asio::awaitable<ToolResult> {
            co_return tool_error_result("no display");
          }));
          break;
        case Screen::silent: r.register_tool(fake("get_screen_size", plain_body())); break;
      }
    };
    // Bounded mode needs the manifest; the other two modes run without one, so that their own
    // rules are tested and not the manifest's.
    Harness h(tools, in_mode(c.mode, c.mode == bounded ? bounded_manifest() : nullptr));
    ToolResult r = h.call(c.tool, json(c.args));
    const std::string label = c.tool + " " + c.args + " in " + std::string(policy::permission_mode_name(c.mode));
    EXPECT_EQ(r.refusal_code().value_or(""), c.code) << label << ": " << text_of(r);
    if (!c.code.empty()) {
      EXPECT_EQ(text_of(r), c.text) << label;
    }
    // The body ran exactly once for an admitted call and not at all for a refused one, so a
    // refusal comes before the tool can act.
    EXPECT_EQ(seen->size(), c.code.empty() ? 1u : 0u) << label;
    EXPECT_TRUE(h.host->asked.empty()) << label;  // a bounded manifest decides without asking
  }
}

TEST(ProtectedGates, ApprovedFileOutputGetsTheCanonicalPathAndKeepsItsSession) {
  velmoran::test_support::TempDir dir;
  stdfs::create_directory(dir.path() / "real");
  // `linked` and `real` are two names for one directory. A path that goes through `linked` has to
  // come out as one through `real`.
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  auto seen = std::make_shared<std::vector<value>>();
  Harness h([&](ToolRegistry& r) { observation_tools(r, seen); }, in_mode(PermissionMode::standard));
  // Neither `shots` nor `a.png` exists yet. The part that exists is resolved through the link and
  // the rest is kept, so `linked/shots/a.png` becomes `real/shots/a.png`.
  const std::string asked = (dir.path() / "linked" / "shots" / "a.png").string();
  ToolResult r = h.call("get_window_state", object{{"window_id", 5}, {"screenshot_out_file", asked}});
  ASSERT_FALSE(r.error()) << text_of(r) << " " << (r.structured ? velmoran::json::serialize(*r.structured) : "");
  ASSERT_EQ(seen->size(), 1u);
  const auto& got = seen->front().as_object();
  // The temporary directory is made canonical as well, since its own path may lead through a link.
  EXPECT_EQ(got.at("screenshot_out_file").as_string(), stdfs::canonical(dir.path()).string() + "/real/shots/a.png");
  // The session is the implicit one under the runtime's prefix, so rewriting the path did not cost
  // the call its session.
  EXPECT_EQ(got.at("(session)").as_string(), h.runtime->prefix() + "implicit-direct");
  // A routine class in standard mode is admitted without asking.
  EXPECT_TRUE(h.host->asked.empty());
}

// What the tools get of the file step: the canonical paths in the very
// members they read, or the step's refusal before they run; unrestricted
// mode without a manifest leaves the arguments alone.
TEST(ProtectedGates, FileTransfersActOnTheCanonicalPathsTheyWereAdmittedFor) {
  velmoran::test_support::TempDir dir;
  stdfs::create_directories(dir.path() / "real" / "rec");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  // The upload and clipboard rows name these files. Each holds its own name, though the rows check
  // the paths and not the contents.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(dir.path() / "real" / name) << name;
  // The two spellings the rows are built from: arguments are sent with `linked`, and the tool is
  // expected to receive `real`.
  const std::string linked = (dir.path() / "linked").string();
  const std::string real = stdfs::canonical(dir.path() / "real").string();
  auto seen = std::make_shared<std::vector<value>>();
  const auto tools = [&](ToolRegistry& r) {
    // One recording body stands behind all these tools, so what differs between the rows comes
    // from the engine's handling of each tool's name and arguments.
    for (const char* name : {"clipboard_write", "replay_trajectory", "browser_set_input_files", "browser_download",
                             "start_recording", "stop_recording", "get_window_state"}) {
      r.register_tool(fake(name, seen_body(seen)));
    }
  };
  struct Case {
    PermissionMode mode;
    std::string tool;
    value args;
    value expected;  // what the tool gets, or the refusal's text when it is a string
  };
  const boost::json::array three{linked + "/a.txt", linked + "/b.txt", linked + "/c.txt"};
  // A member that is not a string is passed over: `image_path` stays 5 while `file_path` is
  // rewritten. The output directory `new` does not exist yet and still gets its canonical path. A
  // relative upload path is refused, whereas unrestricted mode hands the relative `shot.png` on as
  // it was sent.
  const Case cases[] = {
      {PermissionMode::standard, "clipboard_write", object{{"image_path", 5}, {"file_path", linked + "/a.txt"}},
       object{{"image_path", 5}, {"file_path", real + "/a.txt"}}},
      {PermissionMode::standard, "replay_trajectory", object{{"dir", linked + "/rec"}},
       object{{"dir", real + "/rec"}}},
      {PermissionMode::standard, "browser_set_input_files", object{{"files", three}},
       object{{"files", boost::json::array{real + "/a.txt", real + "/b.txt", real + "/c.txt"}}}},
      {PermissionMode::standard, "browser_download", object{{"destination_root", linked + "/rec"}},
       object{{"destination_root", real + "/rec"}}},
      {PermissionMode::standard, "start_recording", object{{"output_dir", linked + "/new"}},
       object{{"output_dir", real + "/new"}}},
      {PermissionMode::standard, "stop_recording", object{}, object{}},
      {PermissionMode::standard, "browser_set_input_files", object{{"files", boost::json::array{"a.txt"}}},
       value("every upload path must be absolute")},
      {PermissionMode::unrestricted, "get_window_state", object{{"window_id", 5}, {"screenshot_out_file", "shot.png"}},
       object{{"window_id", 5}, {"screenshot_out_file", "shot.png"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + velmoran::json::serialize(c.args));
    Harness h(tools, in_mode(c.mode));
    // The vector is shared by all rows, so without this a later row would find the arguments of an
    // earlier one.
    seen->clear();
    const ToolResult r = h.call(c.tool, c.args);
    // A string stands for a refusal. This works because the arguments a tool is expected to get
    // are objects in every other row.
    if (c.expected.is_string()) {
      EXPECT_EQ(r.refusal_code(), "protected_resource_scope_invalid");
      EXPECT_EQ(text_of(r), c.expected.as_string());
      EXPECT_TRUE(seen->empty());
      continue;
    }
    ASSERT_FALSE(r.error()) << text_of(r);
    ASSERT_EQ(seen->size(), 1u);
    value got = seen->front();
    // Takes out the member that `seen_body` added, so the rest can be compared with the expected
    // arguments as a whole.
    got.get_object().erase("(session)");
    EXPECT_EQ(got, c.expected);
  }
}

// Launches and stops real `sleep` processes; list_apps lists what it launched.
struct Processes {
  // Guards `children`. The test reads the list as well as the tool bodies, so it takes the lock
  // too.
  std::mutex mutex;
  // Holds the handles of the launched processes, so `list_apps` can name their pids and a test can
  // wait for one to end.
  std::vector<velmoran::proc::Child> children;
  // Returns a copy made under the lock, so callers go through the pids without holding it.
  std::vector<std::int64_t> pids() {
    std::lock_guard lock(mutex);
    std::vector<std::int64_t> out;
    for (const auto& c : children) out.push_back(c.pid());
    return out;
  }
};

void process_tools(ToolRegistry& r, std::shared_ptr<Processes> procs, std::shared_ptr<std::vector<value>> seen) {
  r.register_tool(fake("list_apps", [procs](const CallScope&, value) -> asio::awaitable<ToolResult> {
    boost::json::array apps;
    for (auto pid : procs->pids()) apps.push_back(object{{"pid", pid}});
    ToolResult out = text_tool_result("apps");
    out.structured = object{{"apps", std::move(apps)}};
    co_return out;
  }));
  r.register_tool(fake("launch_app", [procs](const CallScope&, value) -> asio::awaitable<ToolResult> {
    auto child = velmoran::proc::Child::spawn({"sleep", "60"});
    ToolResult out = text_tool_result("launched");
    // The pid is read here, before the handle is moved into the list. The test takes it from this
    // output to ask for the kill.
    out.structured = object{{"pid", child->pid()}};
    // Taken after the process has been started. Nothing is awaited while the lock is held, so it
    // cannot be kept across a suspension.
    std::lock_guard lock(procs->mutex);
    procs->children.push_back(std::move(*child));
    co_return out;
  }));
  // Stops the process it was admitted for.
  Body kill = [seen](const CallScope& scope, value args) -> asio::awaitable<ToolResult> {
    ::kill(static_cast<pid_t>(args.at("pid").to_number<std::int64_t>()), SIGKILL);
    // Keeps the fingerprint that the admission put into the scope, or null if it put none. This is
    // how a test sees which process instance the kill was tied to.
    seen->push_back(scope.process_fingerprint ? *scope.process_fingerprint : value());
    co_return text_tool_result("killed");
  };
  r.register_tool(std::make_unique<AttestingTool>("kill_app", kill, [](const value& args) {
    // Read from the live process at the time of asking, so the attested scope describes the
    // instance that has the pid now. If it cannot be read, nothing is attested.
    auto fingerprint = read_process_fingerprint(args.at("pid").to_number<std::int64_t>());
    if (!fingerprint) return std::optional<value>();
    return std::optional<value>(
        object{{"fingerprint", serialize_process_fingerprint(*fingerprint)}, {"kind", "process_instance"}});
  }));
}

// Goes through three cases: a process launched through the runtime may be stopped, one started by
// the test itself may not, and neither may a pid whose record belongs to another instance.
TEST(ProtectedGates, OnlyProcessesThisRuntimeLaunchedMayBeStoppedInStandardMode) {
  auto procs = std::make_shared<Processes>();
  auto seen = std::make_shared<std::vector<value>>();
  Harness h([&](ToolRegistry& r) { process_tools(r, procs, seen); }, in_mode(PermissionMode::standard));
  // Started by the test directly and not through `launch_app`, so the runtime has no record of it.
  auto running = velmoran::proc::Child::spawn({"sleep", "60"});
  ASSERT_TRUE(running);

  ToolResult launched = h.call("launch_app", object{});
  ASSERT_FALSE(launched.error()) << text_of(launched);
  const auto pid = launched.structured->at("pid").to_number<std::int64_t>();
  ToolResult stopped = h.call("kill_app", object{{"pid", pid}});
  EXPECT_FALSE(stopped.error()) << text_of(stopped);
  ASSERT_EQ(seen->size(), 1u);
  auto fingerprint = deserialize_process_fingerprint(seen->back());
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->pid, pid);
  // The fingerprint holds the executable with links resolved, so the expected path is made
  // canonical before the comparison.
  EXPECT_EQ(fingerprint->executable, stdfs::canonical(*velmoran::proc::find_on_path("sleep")).string());
  EXPECT_TRUE(h.host->asked.empty());
  {
    std::lock_guard lock(procs->mutex);
    // Waiting also collects the ended child. A `sleep` that ran its course would exit with 0, so
    // another value shows that it was cut short.
    EXPECT_NE(procs->children.front().wait(), 0);  // ended by the signal
  }

  const std::string refusal =
      "standard mode may terminate only a process proven to have been launched by this Quv runtime";
  ToolResult foreign = h.call("kill_app", object{{"pid", running->pid()}});
  EXPECT_EQ(foreign.refusal_code(), "foreign_process_termination_denied");
  EXPECT_EQ(text_of(foreign), refusal);

  // A record for the pid of another process instance (its start time
  // differs) proves nothing, and is forgotten.
  auto live = read_process_fingerprint(running->pid());
  // The start time is what tells two processes with the same pid apart, so the rest of the test
  // needs it to be readable.
  ASSERT_TRUE(live && live->start_time);
  const std::string session = h.runtime->prefix() + "implicit-direct";
  // Same pid and executable, but a start time one higher than the live one. The pid alone would
  // match; the start time shows that the record is about another instance.
  authorization::record_consent_grant(h.runtime->process_table(), session,
                                      {running->pid(), *live->start_time + 1, live->executable});
  ToolResult reused = h.call("kill_app", object{{"pid", running->pid()}});
  EXPECT_EQ(reused.refusal_code(), "foreign_process_termination_denied");
  // The record that failed to match is gone after the refusal, so it cannot be consulted again for
  // this pid.
  EXPECT_FALSE(authorization::has_consent_grant(h.runtime->process_table(), session, running->pid()));
  // Signal 0 delivers nothing and just reports whether the process exists.
  EXPECT_EQ(::kill(running->pid(), 0), 0);  // still running
}

// A browser tab whose attested scope no longer holds when the call is
// about to act.
class NavigatedTab final : public DriverTool {
 public:
  // `code` is the refusal code the tool gives with its error. Left empty, it leaves the choice of
  // the code to the engine.
  explicit NavigatedTab(std::optional<std::string> code) : code_(std::move(code)) { descriptor_.name = "browser_click"; }
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<ToolOutcome<std::optional<value>>> attest_resource(std::string_view,
                                                                     const HookRequest&) const override {
    co_return std::optional<value>(json(R"({"kind":"authenticated_browser_tab","live_origin":"https://example.test"})"));
  }
  asio::awaitable<ToolOutcome<void>> reattest_resource(std::string_view, const HookRequest&,
                                                       const value&) const override {
    // Fails on every call, although the attestation before it succeeded. That is the state of a
    // tab that changed between admission and action.
    co_return std::unexpected(ToolError{"the tab navigated to another origin", code_});
  }
  asio::awaitable<ToolResult> invoke(const CallScope&, value) const override { co_return text_tool_result("clicked"); }

 private:
  ToolDescriptor descriptor_;
  std::optional<std::string> code_;
};

// A process this session launched, whose identity no longer holds when
// the kill is about to act; it keeps the scope it is asked to re-attest.
class ReplacedProcess final : public DriverTool {
 public:
  explicit ReplacedProcess(std::shared_ptr<std::vector<value>> asked) : asked_(std::move(asked)) {
    descriptor_.name = "kill_app";
  }
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<ToolOutcome<std::optional<value>>> attest_resource(std::string_view,
                                                                     const HookRequest&) const override {
    // The same scope whatever the arguments are. It describes pid 42, so the test asks to kill
    // that pid and records it as launched.
    co_return std::optional<value>(kScope);
  }
  asio::awaitable<ToolOutcome<void>> reattest_resource(std::string_view, const HookRequest&,
                                                       const value& scope) const override {
    // Keeps the scope just as the engine passed it, so the test can check that nothing was added
    // to what this tool attested.
    asked_->push_back(scope);
    co_return std::unexpected(ToolError{"the process identity changed", std::nullopt});
  }
  asio::awaitable<ToolResult> invoke(const CallScope&, value) const override { co_return text_tool_result("killed"); }

  // Pid 42, start time 7 and `/bin/x` have to agree with the launch record and the manifest in the
  // test below; otherwise the call would be refused at admission and never reach the re-check.
  inline static const value kScope =
      json(R"({"fingerprint":{"executable":"/bin/x","pid":42,"start_time":7},"kind":"process_instance"})");

 private:
  ToolDescriptor descriptor_;
  std::shared_ptr<std::vector<value>> asked_;
};

// The tool is asked about what it attested; the grant is found under the
// scope as admitted, with the engine's own ownership note. A manifest in
// force has the re-check run in unrestricted mode too.
TEST(ProtectedGates, AStaleProcessIsAskedWithoutTheEnginesNoteAndLosesTheGrantMadeWithIt) {
  auto manifest = std::make_shared<CapabilityManifest>();
  manifest->allowed_tools = {"kill_app"};
  // Allows `/bin/x` to be stopped when the driver launched it. That ties the admission to the
  // launch record the test makes, and so to the ownership note in the scope.
  manifest->applications = {{std::nullopt, "/bin/x", false, authorization::TerminateScope::driver_launched}};
  lasting(*manifest);
  for (const auto mode : {PermissionMode::bounded, PermissionMode::unrestricted}) {
    SCOPED_TRACE(std::string(permission_mode_name(mode)));
    auto asked = std::make_shared<std::vector<value>>();
    Harness h([&](ToolRegistry& r) { r.register_tool(std::make_unique<ReplacedProcess>(asked)); },
              in_mode(mode, manifest));
    const auto& auth = h.runtime->authorization();
    const std::string session = h.runtime->prefix() + "implicit-direct";
    // Makes the runtime regard pid 42 as launched by this session. No such process has to exist,
    // since the tool's attestation is made up.
    authorization::record_consent_grant(h.runtime->process_table(), session, {42, 7, "/bin/x"});
    value admitted = ReplacedProcess::kScope;
    // The engine adds this member to the scope once it has matched the launch record. The digest
    // in the grant's key covers it, so a grant keyed without it would not be the one the engine
    // looks for.
    admitted.get_object()["driver_owned"] = true;
    // The grant is made from this evidence and shares its `revoked` flag, so the test can watch
    // from outside whether the grant was revoked.
    authorization::GrantEvidence evidence;
    const auto now = std::chrono::steady_clock::now();
    authorization::insert_protected_grant(
        h.runtime->consent_store(),
        authorization::protected_grant_key(auth, session, "process_control",
                                           authorization::protected_scope_digest("process_control", admitted)),
        {"process_control", "d", evidence, std::nullopt, std::nullopt, now, now, std::chrono::hours(1),
         std::chrono::hours(1), auth.mode});
    const ToolResult r = h.call("kill_app", object{{"pid", 42}});
    EXPECT_EQ(r.refusal_code(), "protected_resource_scope_stale") << text_of(r);
    EXPECT_EQ(text_of(r), "the process identity changed");
    ASSERT_EQ(asked->size(), 1u);
    // What the tool was asked about has no `driver_owned`, while the grant was found under the
    // scope that has it. The engine thus keeps the two forms apart.
    EXPECT_EQ(asked->front(), ReplacedProcess::kScope);
    EXPECT_TRUE(evidence.revoked->is_set());
  }
}

// A tab tool that keeps the session of every protected-class question it
// is asked, and the arguments it was asked about.
class SessionKeepingTab final : public DriverTool {
 public:
  explicit SessionKeepingTab(std::string name) { descriptor_.name = std::move(name); }
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<bool> is_exempt(std::string_view, const HookRequest& request) const override {
    // The question about exemption is recorded as well, so a missing session would show up there
    // and not just in the attestation.
    keep(request);
    co_return false;
  }
  asio::awaitable<ToolOutcome<std::optional<value>>> attest_resource(std::string_view,
                                                                     const HookRequest& request) const override {
    keep(request);
    // Without a session the tool attests nothing, so a lost session changes what the engine
    // receives as well as what is recorded.
    if (!request.session) co_return std::optional<value>{};
    co_return std::optional<value>(json(R"({"kind":"page_input","live_origin":"https://example.test"})"));
  }
  asio::awaitable<ToolResult> invoke(const CallScope&, value) const override { co_return text_tool_result("ok"); }

  // Held by a shared pointer because the tool itself is moved into the registry; the test keeps
  // its own copy of the pointer and reads the entries afterwards.
  std::shared_ptr<std::vector<std::pair<std::optional<std::string>, value>>> asked =
      std::make_shared<std::vector<std::pair<std::optional<std::string>, value>>>();

 private:
  // Turns the session view into a string of its own, since the entry is read after the request is
  // gone. The method can be const because the vector is reached through a pointer.
  void keep(const HookRequest& request) const {
    asked->emplace_back(request.session ? std::optional<std::string>(*request.session) : std::nullopt,
                        request.arguments);
  }
  ToolDescriptor descriptor_;
};

// The gates ask a tool about its resource under the session the call runs
// in (the label in the runtime's namespace, or the implicit session), with
// the arguments as the agent sent them.
TEST(ProtectedGates, ProtectedQuestionsCarryTheCallsSession) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* session;  // below the runtime's prefix
  };
  // Each tool is tried with a label and without one. With `"session":"s1"` the expected session is
  // the runtime's prefix followed by `s1`; without it, the prefix followed by `implicit-direct`.
  for (const Case& c : {Case{"browser_click", R"({"target_id":"bt-1","tab_id":"t1","session":"s1"})", "s1"},
                        Case{"browser_click", R"({"target_id":"bt-1","tab_id":"t1"})", "implicit-direct"},
                        Case{"get_browser_state", R"({"target_id":"bt-1","tab_id":"t1","session":"s1"})", "s1"},
                        Case{"get_browser_state", R"({"target_id":"bt-1","tab_id":"t1"})", "implicit-direct"}}) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto tab = std::make_unique<SessionKeepingTab>(c.tool);
    const auto asked = tab->asked;
    // Registering moves `tab` away, so `asked` has to be copied out of it beforehand.
    Harness h([&](ToolRegistry& r) { r.register_tool(std::move(tab)); }, in_mode(PermissionMode::standard));
    const ToolResult r = h.call(c.tool, json(c.arguments));
    EXPECT_FALSE(r.error()) << text_of(r);
    // Without this, a tool that was asked nothing would let the loop below pass without checking
    // anything.
    ASSERT_FALSE(asked->empty());
    for (const auto& [session, arguments] : *asked) {
      EXPECT_EQ(session, h.runtime->prefix() + c.session);
      EXPECT_EQ(arguments, json(c.arguments)) << "the reviewed arguments, with no member of the engine's";
    }
  }
}

TEST(ProtectedGates, AStaleScopeRefusesTheCallAndRevokesItsGrant) {
  // Runs once with no code from the tool and once with `tab_changed`, to show where the code of
  // the refusal comes from.
  for (std::optional<std::string> code : {std::optional<std::string>(), std::optional<std::string>("tab_changed")}) {
    Harness h([&](ToolRegistry& r) { r.register_tool(std::make_unique<NavigatedTab>(code)); },
              in_mode(PermissionMode::standard));
    // Must have the same content as what `NavigatedTab` attests: the grant is looked up by the
    // digest of the scope, so a difference here would leave the inserted grant untouched.
    const value scope = json(R"({"kind":"authenticated_browser_tab","live_origin":"https://example.test"})");
    const auto& auth = h.runtime->authorization();
    const std::string session = h.runtime->prefix() + "implicit-direct";
    authorization::GrantEvidence evidence;
    const auto now = std::chrono::steady_clock::now();
    // Put into the store directly, so that the test holds the evidence and can see the revocation.
    authorization::insert_protected_grant(
        h.runtime->consent_store(),
        authorization::protected_grant_key(auth, session, "browser_bound_input",
                                           authorization::protected_scope_digest("browser_bound_input", scope)),
        {"browser_bound_input", "d", evidence, std::nullopt, std::nullopt, now, now, std::chrono::hours(1),
         std::chrono::hours(1), auth.mode});
    ToolResult r = h.call("browser_click", object{});
    // The tool's own code is used when it gives one; otherwise the refusal carries the engine's
    // general code for a stale scope.
    EXPECT_EQ(r.refusal_code(), code.value_or("protected_resource_scope_stale"));
    EXPECT_EQ(text_of(r), "the tab navigated to another origin");
    EXPECT_TRUE(evidence.revoked->is_set());
  }
  // Unrestricted without a manifest never asks again: the changed tab is acted on.
  Harness free([&](ToolRegistry& r) { r.register_tool(std::make_unique<NavigatedTab>(std::nullopt)); },
               in_mode(PermissionMode::unrestricted));
  // Re-attesting would fail on this tool every time, so the plain `clicked` shows that no such
  // failure was allowed to stop the call.
  const ToolResult acted = free.call("browser_click", object{});
  EXPECT_FALSE(acted.error()) << text_of(acted);
  EXPECT_EQ(text_of(acted), "clicked");
}

TEST(ProtectedGates, ABoundedManifestStopsOnlyTheProcessThisSessionLaunched) {
  auto procs = std::make_shared<Processes>();
  auto seen = std::make_shared<std::vector<value>>();
  // The manifest names the executable, and a fingerprint holds the resolved path, so the manifest
  // has to use the resolved path too.
  const std::string sleep = stdfs::canonical(*velmoran::proc::find_on_path("sleep")).string();
  auto manifest = std::make_shared<CapabilityManifest>();
  manifest->allowed_tools = {"kill_app"};
  manifest->applications = {{std::nullopt, sleep, false, authorization::TerminateScope::driver_launched}};
  lasting(*manifest);
  Harness h([&](ToolRegistry& r) { process_tools(r, procs, seen); }, in_mode(PermissionMode::bounded, manifest));
  // Started by the test, not through `launch_app`. The launch records are written by hand below,
  // which lets the same live process be tried first with a wrong record and then with the right
  // one.
  auto running = velmoran::proc::Child::spawn({"sleep", "60"});
  ASSERT_TRUE(running);
  auto live = read_process_fingerprint(running->pid());
  ASSERT_TRUE(live && live->start_time);
  const std::string session = h.runtime->prefix() + "implicit-direct";
  // The session launched an earlier process that had this pid.
  authorization::record_consent_grant(h.runtime->process_table(), session,
                                      {running->pid(), *live->start_time + 1, sleep});
  // The record has the right pid and executable but a start time one too high, so the process does
  // not count as launched by the driver, which is what the manifest demands.
  ToolResult reused = h.call("kill_app", object{{"pid", running->pid()}});
  EXPECT_EQ(reused.refusal_code(), "bounded_resource_outside_manifest");
  EXPECT_EQ(text_of(reused), "protected resource is outside the capability manifest: process pid " +
                                 std::to_string(running->pid()) + " is outside the capability manifest");
  EXPECT_EQ(::kill(running->pid(), 0), 0);
  // The very process the session launched.
  authorization::record_consent_grant(h.runtime->process_table(), session, *live);
  // The process and the request are the same as before; just the record now matches the live
  // fingerprint, and that alone turns the refusal into an admission.
  ToolResult stopped = h.call("kill_app", object{{"pid", running->pid()}});
  EXPECT_FALSE(stopped.error()) << text_of(stopped);
  EXPECT_NE(running->wait(), 0);
}

// An existing-profile attachment is admitted by the browser connection
// itself (its grant, host consent or manifest window): the gates hand it on
// in every mode, and a bounded manifest still bounds its window.
TEST(ProtectedGates, AnExistingProfileAttachmentIsLeftToTheBrowserConnection) {
  auto manifest = std::make_shared<CapabilityManifest>();
  manifest->allowed_tools = {"browser_prepare"};
  // The process id comes first, then the window id: pid 40 and window 7. The last call of the test
  // keeps the pid and asks for window 8.
  manifest->existing_profile_windows = {{40, 7}};
  lasting(*manifest);
  const std::string attach = R"({"strategy":{"kind":"existing_profile"},"pid":40,"window_id":7})";
  for (const auto& auth : {in_mode(PermissionMode::standard), in_mode(PermissionMode::bounded, manifest)}) {
    auto seen = std::make_shared<std::vector<value>>();
    Harness h([&](ToolRegistry& r) { r.register_tool(fake("browser_prepare", seen_body(seen))); }, auth);
    const ToolResult attached = h.call("browser_prepare", json(attach));
    EXPECT_FALSE(attached.error()) << text_of(attached);
    EXPECT_EQ(seen->size(), 1u);
    // Nobody was asked, in standard mode either: the attachment reached the tool without a prompt
    // from these gates.
    EXPECT_TRUE(h.host->asked.empty());
  }
  Harness bounded([](ToolRegistry& r) { r.register_tool(fake("browser_prepare", plain_body())); },
                  in_mode(PermissionMode::bounded, manifest));
  const ToolResult outside =
      bounded.call("browser_prepare", json(R"({"strategy":{"kind":"existing_profile"},"pid":40,"window_id":8})"));
  // The code is `permission_denied`, not the one used for a protected resource outside the
  // manifest, so the window was turned down by a different check from the one behind the protected
  // classes.
  EXPECT_EQ(outside.refusal_code(), "permission_denied");
  EXPECT_EQ(text_of(outside), "Permission denied: browser pid 40 window 8 is outside the capability manifest");
}

TEST(ProtectedGates, FingerprintsReadAndWriteInKeyOrder) {
  EXPECT_EQ(velmoran::json::write_sorted(serialize_process_fingerprint({42, {}, {}})),
            R"({"executable":null,"pid":42,"start_time":null})");
  // Written without sorting, so this shows that the members are already put in by key order.
  EXPECT_EQ(velmoran::json::serialize(serialize_process_fingerprint({42, 7, "/bin/x"})),
            R"({"executable":"/bin/x","pid":42,"start_time":7})");
  struct Case {
    std::string_view text, read;
  };
  // In the object form the start time and the executable may be missing and unknown members are
  // ignored. The array form goes by position and needs all three entries: `[42,null,null]` is
  // read, `[42,null]` is not. A dash stands for an absent value.
  const Case cases[] = {
      {R"({"pid":42,"other":1})", "42 - -"},
      {"[42,null,null]", "42 - -"},
      {R"([42,9,"/bin/x"])", "42 9 /bin/x"},
      {R"({"start_time":1})", "missing field `pid`"},
      {"[42,null]", "error"},
      {R"({"pid":1.5})", "error"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_process_fingerprint(json(c.text));
    // Just the message about the missing pid is compared word for word; other failures are reduced
    // to `error`, so the wording of the JSON reader's messages does not matter here.
    std::string got = !r ? (r.error().message == "missing field `pid`" ? r.error().message : "error")
                         : std::to_string(r->pid) + " " + (r->start_time ? std::to_string(*r->start_time) : "-") +
                               " " + r->executable.value_or("-");
    EXPECT_EQ(got, c.read) << c.text;
  }
  // Pid and start time decide. A missing executable on one side does no harm, but a missing start
  // time means the two cannot be shown to be the same process.
  EXPECT_TRUE(same_process({1, 5, {}}, {1, 5, "/bin/x"}));
  EXPECT_FALSE(same_process({1, {}, {}}, {1, 5, {}}));
}

TEST(ProtectedGates, PoliciesDecideBeforeAnythingElse) {
  // `get_window_state` is listed twice with different constraints. The entries are alternatives,
  // so a call that fails both is refused with the reasons of both.
  auto compiled = policy::compile_yaml_policy(
      "deny: [run_steps]\nallow:\n  - click\n  - tool: get_window_state\n    "
      "constraints: {window_id: {allowed: [1]}}\n  - tool: get_window_state\n    constraints: {pid: {allowed: [2]}}\n");
  ASSERT_TRUE(compiled) << compiled.error().full();
  struct Case {
    policy::PolicySlots slots;
    std::string tool, args, text;
  };
  // Goes into the first slot, which the refusals call the managed policy. The second slot is left
  // empty.
  const policy::PolicySlot yaml = policy::LoadedPolicy{"", std::make_shared<const policy::YamlPolicy>(*compiled)};
  // `run_actions` is refused under the name `run_steps`, so a rule for the one also holds for the
  // other. `{"window_id":3}` fails the first entry because 3 is not 1, and the second because
  // there is no `pid`; the message joins both reasons. A policy that could not be loaded refuses
  // even `click`, which the other policy allows.
  const Case cases[] = {
      {{yaml, {}}, "run_actions", "{}", "Permission denied: managed policy: tool 'run_steps' is explicitly denied"},
      {{yaml, {}}, "get_window_state", R"({"window_id":3})",
       "Permission denied: managed policy: tool 'get_window_state' argument constraints were not satisfied: "
       "argument 'window_id' is not in the allowed values; missing required argument 'pid'"},
      {{policy::PolicyLoadFailed{"failed to parse YAML policy /etc/quv/managed.yaml"}, {}}, "click", "{}",
       "Policy loading error: managed policy: failed to parse YAML policy /etc/quv/managed.yaml"},
      {{yaml, {}}, "click", "{}", ""},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<std::vector<value>>();
    Harness h(
        [&](ToolRegistry& r) {
          observation_tools(r, seen);
          // `observation_tools` has no `run_steps`, so it is added here. The refusal then comes
          // from the policy and not from an unknown tool.
          r.register_tool(fake("run_steps", echo_body(seen)));
        },
        in_mode(PermissionMode::standard), c.slots);
    ToolResult r = h.call(c.tool, json(c.args));
    EXPECT_EQ(r.error() ? text_of(r) : "", c.text) << c.tool;
  }
}

// Keeps what the recorder is handed.
struct RecordingServices final : PermissiveServices {
  std::vector<std::string> recorded;
  // Tells the engine that turns are recorded, so that it hands the arguments to `capture_before`.
  bool records_turns() const override { return true; }
  boost::asio::awaitable<RecordedTurn> capture_before(const BeforeAction& before) override {
    // Stores what the recorder is given before the action, as sorted text, so the test can compare
    // exact strings.
    recorded.push_back(velmoran::json::write_sorted(before.reviewed));
    co_return RecordedTurn{};
  }
};

// Runs in unrestricted mode, so hiding the values is shown not to depend on a consent step having
// asked. The runtime is built by hand because `Harness` takes no services.
TEST(ProtectedGates, TheRecorderKeepsNoProtectedValues) {
  auto seen = std::make_shared<std::vector<value>>();
  auto services = std::make_shared<RecordingServices>();
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  auto gates = std::make_shared<LeaseGates>(clock);
  RuntimeOptions options = test_options(
      [&](ToolRegistry& r) {
        r.register_tool(fake("clipboard_write", seen_body(seen)));
        r.register_tool(fake("browser_set_input_files", seen_body(seen)));
      },
      services);
  options.authorization = in_mode(PermissionMode::unrestricted);
  options.gates = gates;
  auto runtime = *build_session_runtime(std::move(options));
  for (auto [tool, args] : {std::pair{"clipboard_write", R"({"text":"secret"})"},
                            std::pair{"browser_set_input_files", R"({"files":["/a","/b","/c"]})"}}) {
    // The result is not looked at; the test is about what the recorder and the tool each received.
    run([&](asio::io_context&) -> asio::awaitable<void> { co_await call_tool(runtime, tool, json(args), {}); });
  }
  ASSERT_EQ(services->recorded.size(), 2u);
  EXPECT_EQ(services->recorded[0], R"({"text":"[redacted]"})");
  // Three paths are reduced to their number: `["/a","/b","/c"]` is recorded as a count of 3.
  EXPECT_EQ(services->recorded[1], R"({"files":{"count":3}})");
  ASSERT_EQ(seen->size(), 2u);
  // The tool still gets the real text. The hiding is done on the recorder's copy, not on the
  // arguments the call runs with.
  EXPECT_EQ(seen->at(0).at("text"), "secret");
  EXPECT_EQ(seen->at(1).at("files").as_array().size(), 3u);
}

TEST(CompatibilityAuthorization, TheModeMustFitTheCeiling) {
  using Mode = PermissionMode;
  const auto clocks = authorization::testing::fixed_clocks(kNow);
  auto good = std::make_shared<CapabilityManifest>();
  // One second for each of the two limits, counted from the moment the clocks stand at. As the
  // clocks do not move, the manifest stays valid throughout.
  authorization::testing::start_lifetime(*good, clocks, 1, 1);
  auto expired = std::make_shared<CapabilityManifest>();
  // Its lifetime starts 2000 ms before `kNow` and lasts one second, so it ended 1000 ms before
  // `kNow`.
  authorization::testing::start_lifetime(*expired, authorization::testing::fixed_clocks(kNow - 2000), 1, 1);
  // The lifetime was set with clocks standing in the past. Without the change to the present ones,
  // the manifest would still look valid.
  expired->clocks = clocks;
  // Has no lifetime at all, which bounded mode refuses with a message of its own, different from
  // the one for an expired manifest.
  auto unbounded = std::make_shared<CapabilityManifest>();
  struct Case {
    std::set<Mode> allowed;
    bool acknowledged;
    Mode mode;
    std::shared_ptr<const CapabilityManifest> manifest;
    std::string outcome;
  };
  // The first three rows fail on the ceiling: a mode that is not in the set, unrestricted mode in
  // the set but not acknowledged, and an empty set, which does not even admit standard mode. The
  // bounded rows pass the ceiling and then fail, or succeed, on the manifest.
  const Case cases[] = {
      {{Mode::standard, Mode::bounded}, true, Mode::unrestricted, nullptr,
       "compatibility permission mode is outside the runtime ceiling"},
      {{Mode::unrestricted}, false, Mode::unrestricted, nullptr,
       "compatibility permission mode is outside the runtime ceiling"},
      {{}, false, Mode::standard, nullptr, "compatibility permission mode is outside the runtime ceiling"},
      {{Mode::standard}, false, Mode::standard, nullptr, "ok"},
      {{Mode::bounded}, false, Mode::bounded, nullptr, "bounded compatibility mode requires a capability manifest"},
      {{Mode::bounded}, false, Mode::bounded, unbounded,
       "bounded mode requires capability manifest expires_after and idle_timeout"},
      {{Mode::bounded}, false, Mode::bounded, expired, "capability manifest expired"},
      {{Mode::bounded}, false, Mode::bounded, good, "ok"},
  };
  for (const auto& c : cases) {
    policy::RuntimeAuthorizationCeiling limits;
    limits.allowed_modes = c.allowed;
    limits.unrestricted_acknowledged = c.acknowledged;
    const DaemonAuthorizationCeiling ceiling(limits);
    auto r = authorize_compatibility_mode(ceiling, "0123456789abcdef0123456789abcdef", c.mode, c.manifest);
    // The result is either a refusal text or a context. A refusal is compared and ends the row; a
    // context is accepted just where the row expects `ok`.
    if (auto* error = std::get_if<std::string>(&r)) {
      EXPECT_EQ(*error, c.outcome);
      continue;
    }
    EXPECT_EQ(c.outcome, "ok");
    const auto& context = std::get<AuthorizationContext>(r);
    EXPECT_EQ(context.runtime_id, "0123456789abcdef0123456789abcdef");
    // The context takes over the generation of the ceiling it was made from, which ties it to that
    // ceiling.
    EXPECT_EQ(context.daemon_generation, ceiling.daemon_generation);
    EXPECT_EQ(context.mode, c.mode);
    EXPECT_EQ(context.manifest, c.manifest);
    // A new context starts out as not ended.
    EXPECT_FALSE(context.ended->is_set());
  }
}

}  // namespace
}  // namespace quv::engine
