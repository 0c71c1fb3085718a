/*
 * Runs the attach, grant, reconnect and validation coroutines against a simulated platform and a
 * fake browser on local sockets. A test scripts those two first, drives one coroutine to its end
 * on the test's own thread in most cases, then reads the result together with the grant table and
 * the simulator's counters, which show what was done to the browser on the way. Time-outs run on a
 * manual clock that moves when the loop falls quiet, so a wait of 120 s costs moments. The tables
 * build a new Rig for each case, so no grant, binding or scripted answer leaks into the next.
 */
#include "driver/browser/existing_profile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/test_support.hpp"
#include "base/threads.hpp"
#include "driver/authorization/clocks.hpp"
#include "driver/authorization/consent_store.hpp"
#include "driver/authorization/environment_test_support.hpp"
#include "driver/browser/browser_test_support.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/testing/sim_platform.hpp"
#include "driver/browser/validation.hpp"

namespace quv::browser {
namespace {

namespace asio = boost::asio;
using authorization::ConfirmationResponse;
using Decision = ConfirmationResponse::Decision;
using Prompt = testing::SimBrowserPlatform::Prompt;
using velmoran::test_support::ManualClock;

// The pid and the window id are also written out as 4242 and 4194307 in the expected messages and
// JSON texts below, so a change here has to be made there too.
constexpr std::int64_t kPid = 4242;
constexpr std::uint64_t kWindow = 4194307;
// The wall clock stands still at this value while the manual clock moves, which lets a test
// compute a request's expiry exactly: 1800000000000 plus 120000 ms.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Stands in for the host that asks the person. It keeps a copy of each request for the test to
// inspect and gives the scripted answer at once, so the consent step itself spends no time on the
// clock.
struct Provider final : authorization::ConfirmationProvider {
  Decision answer = Decision::approve;
  std::vector<authorization::ProtectedConsentRequest> asked;
  [[nodiscard]] std::string_view label() const override { return "scripted"; }
  asio::awaitable<velmoran::Result<ConfirmationResponse>> confirm(
      const authorization::ProtectedConsentRequest& request) override {
    asked.push_back(request);
    // The answer carries the digest of the request it was given, which ties it to that one
    // request; the approval test finds the same digest again in the recorded grant.
    co_return ConfirmationResponse{request.request_sha256, answer};
  }
};

// Runs the task to its end, moving the manual clock to its next timer
// whenever the loop has gone quiet for a while.
template <class T>
T run_clocked(asio::io_context& io, ManualClock& clock, asio::awaitable<T> task) {
  // The spawned coroutine writes its outcome through pointers to these three locals. They have to
  // live until it has finished, which holds because the loop below is left only once `done` is
  // set.
  std::optional<T> out;
  std::exception_ptr failed;
  bool done = false;
  asio::co_spawn(io, testing::settle(std::move(task), &out, &failed, &done), asio::detached);
  // An io_context that ran out of work in an earlier run stays stopped, and poll() would then
  // return 0 without running anything. The restart lets one Rig be used for several runs in a row.
  io.restart();
  int quiet = 0;
  while (!done) {
    if (io.poll() > 0) {
      quiet = 0;
      continue;
    }
    // The fake is reached over real sockets, so one empty poll does not mean that nothing more
    // will come. Time moves only after 26 empty polls in a row, each followed by a 2 ms sleep,
    // about 52 ms in all; moving sooner could fire a time-out ahead of an answer still on its way.
    if (++quiet > 25) {
      // The clock jumps exactly to the earliest timer and not past it, so timers fire one after
      // the other in their due order. When no timer is pending the clock stays put and the loop
      // goes on polling for socket work.
      if (auto due = clock.next_due()) clock.advance(*due - clock.now());
      quiet = 0;
    }
    ::usleep(2000);
  }
  // An exception thrown inside the coroutine is raised again here, on the caller's stack, where
  // the test framework reports it. The helper coroutines below count on this when they throw.
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

// One engine on a simulated platform, with a fake browser, a scripted consent host and the
// authority that requests point to. The members are initialised in the order they are declared:
// `consent` is built from `provider` and from the base's clock, so it has to stay below
// `provider`.
struct Rig : testing::SimEngine {
  // The simulated browser's own waits run on the test's clock.
  Rig() { sim->clock = clock; }
  cdp::testing::FakeBrowser fake;
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  authorization::ConsentContext consent = authorization::make_consent_context(
      provider, authorization::clocks_of([] { return kNow; }, clock), clock);
  authorization::AuthorizationContext context;

  // A listener whose claim settles at once, or never answers, or is refused.
  std::string answering() const { return fake.url(); }
  std::string hanging() const { return "ws://127.0.0.1:" + std::to_string(fake.port_of("hang")) + "/devtools/browser/h"; }
  // Names kPid as the owner of the listener, so the ownership check passes. A test that wants a
  // foreign owner builds its EndpointProof by hand with another pid.
  static EndpointProof proof(std::string url) { return {std::move(url), kPid, EndpointTransport::legacy_json_version}; }

  // A complete request that the launch grant approves by default; a test then spoils the one part
  // it is about. The authority holds plain pointers to this Rig's context and consent, so the
  // request must not outlive the Rig.
  ExistingProfileAttachRequest request(bool launch_grant = true) {
    ExistingProfileAttachRequest r;
    r.pid = kPid;
    r.window_id = kWindow;
    r.session = "s";
    r.public_session = "agent";
    // The mode is copied at this point while the context is pointed to. A test that wants another
    // mode has to set it in the context before it calls request(), as the manifest test does.
    r.authority.mode = context.mode;
    r.authority.context = &context;
    r.authority.consent = &consent;
    r.authority.launch_grant = launch_grant;
    return r;
  }
  BrowserResult<PrepareOutcome> attach(ExistingProfileAttachRequest r) {
    return run_clocked(io, *clock, attach_existing_profile(engine, std::move(r)));
  }
  // Looks the grant up under session "s" without a transport session, the key that request() leads
  // to unless a test sets a transport. The engine's lock is held for the lookup, and a copy is
  // returned, so the caller can read it after the lock is released.
  std::optional<BrowserGrant> grant() {
    std::lock_guard lock(engine.grants.mutex);
    auto it = engine.grants.grants.find(browser_grant_key("s", std::nullopt, kPid));
    if (it == engine.grants.grants.end()) return std::nullopt;
    return it->second;
  }
};

// Gives the detail as text, or "none" when there is no detail at all, which a JSON null would show
// as "null". A Boost.JSON object keeps the order in which its members were inserted, so the
// expected texts fix that order as well as the values.
std::string detail_of(const BrowserError& error) {
  return error.detail ? boost::json::serialize(*error.detail) : "none";
}

TEST(ExistingProfile, ALaunchGrantAttachesToTheListenerTheBrowserAlreadyHas) {
  Rig rig;
  // With a listener already in place the attach needs no setup, which is why the count of setups
  // and the side effects are expected to stay at nothing below.
  rig.sim->listener = Rig::proof(rig.answering());
  auto attached = rig.attach(rig.request());
  ASSERT_TRUE(attached) << attached.error().message;
  EXPECT_EQ(attached->lifecycle, Lifecycle::attached_existing_profile);
  EXPECT_TRUE(attached->capabilities_invalidated);
  EXPECT_EQ(attached->next_action, "get_browser_state");
  EXPECT_EQ(attached->message,
            "Attached to the approved existing Chromium profile. Bind the native window again before using browser "
            "capabilities.");
  EXPECT_FALSE(attached->side_effects.displayed_consent_prompt);
  EXPECT_FALSE(attached->side_effects.enabled_remote_debugging);
  // at() throws for a key that is missing, so this checks that the report names the member at all
  // and also that it is false.
  EXPECT_EQ(attached->side_effects.to_json().at("restored_frontmost_app"), false);
  EXPECT_EQ(rig.sim->setups, 0);
  // The launch grant is approval enough by itself: a host is present in this Rig, and it must not
  // be bothered.
  EXPECT_TRUE(rig.provider->asked.empty());
  auto grant = rig.grant();
  ASSERT_TRUE(grant);
  // Generations of a granted connection start above zero. Zero is the route without a grant, which
  // the validation test further down refuses for a consumer browser.
  EXPECT_GE(grant->connection_generation, 1u);
  EXPECT_EQ(grant->window_id, kWindow);
  EXPECT_EQ(grant->endpoint_url, rig.answering());
}

TEST(ExistingProfile, StandardModeWithoutGrantOrHostIsRefusedWithWhatToDo) {
  Rig rig;
  rig.sim->listener = Rig::proof(rig.answering());
  auto r = rig.request(false);
  // Takes away the host that request() put in, so with the launch grant off as well nothing is
  // left that could approve the attachment. The detail then reports the host as null and names the
  // launch grant as the missing piece.
  r.authority.consent = nullptr;
  auto refused = rig.attach(std::move(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BrowserErrorKind::browser_consent_required);
  EXPECT_TRUE(refused.error().message.starts_with(
      "existing-profile attachment in standard mode requires --grant existing-profile or an embedding "
      "authorization host; bounded mode requires a matching manifest."));
  EXPECT_TRUE(refused.error().message.ends_with("to the quv-driver mcp command in the MCP client configuration"));
  EXPECT_EQ(detail_of(refused.error()),
            R"({"authorization_host":null,"authorization_required":true,"launch_grant":"existing-profile",)"
            R"("permission_mode":"standard","reason":"launch_grant_required"})");
  EXPECT_FALSE(rig.grant());
}

TEST(ExistingProfile, TheHostIsAskedForTheExactBrowserAndItsAnswerDecides) {
  for (const Decision answer : {Decision::approve, Decision::decline}) {
    Rig rig;
    rig.sim->listener = Rig::proof(rig.answering());
    rig.provider->answer = answer;
    // The connection the attachment is for, or the public session's text
    // when the call came on none.
    auto r = rig.request(false);
    // The two rounds cover both sources of the transport session: the approving one sends none and
    // expects the public session's text "agent", the declining one sends "mcp-7" and expects it
    // back unchanged.
    if (answer == Decision::decline) r.transport_session = "mcp-7";
    auto attached = rig.attach(std::move(r));
    // Asserted before the element is taken, because indexing an empty vector is undefined. Exactly
    // one request also shows that the person is not asked twice for one attachment.
    ASSERT_EQ(rig.provider->asked.size(), 1u);
    const auto& asked = rig.provider->asked[0];
    EXPECT_EQ(asked.public_session, "agent");
    EXPECT_EQ(asked.transport_session, answer == Decision::decline ? "mcp-7" : "agent");
    EXPECT_EQ(asked.operation, "browser_prepare.existing_profile");
    EXPECT_EQ(asked.risk_class, authorization::RiskClass::r2);
    // The request expires 120 s after the frozen wall clock, the length of kConsentDeadline:
    // 1800000000000 + 120000 = 1800000120000.
    EXPECT_EQ(asked.expires_unix_ms, static_cast<std::uint64_t>(kNow) + 120000);
    EXPECT_EQ(asked.human_summary, "Attach Quv Driver to Chromium window 4194307 using its logged-in profile");
    // The resource pins what is being approved: the window, the process with its start time, and
    // the owner of the listener. Had the start time been left out, a later process with the same
    // pid would fit the same approval.
    EXPECT_EQ(boost::json::serialize(asked.resource),
              R"({"pid":4242,"window_id":4194307,"process_fingerprint":{"executable":"/usr/lib/chromium/chromium",)"
              R"("pid":4242,"start_time":1},"browser_product":"chromium","endpoint_owner_pid":4242})");
    if (answer == Decision::approve) {
      ASSERT_TRUE(attached) << attached.error().message;
      auto grant = rig.grant();
      ASSERT_TRUE(grant && grant->consent_decision);
      // The grant keeps the evidence of the decision it came from, and the digest shows that it is
      // the decision on this very request.
      EXPECT_EQ(grant->consent_decision->request_sha256, asked.request_sha256);
    } else {
      ASSERT_FALSE(attached);
      EXPECT_EQ(attached.error().message,
                "existing-profile authorization was not granted: " +
                    authorization::authorization_failure_message(
                        authorization::AuthorizationFailure::of(authorization::AuthorizationFailure::Kind::declined)));
      // The request's nonce comes back as the id in the refusal, so a caller can match the refusal
      // to the prompt the host has shown.
      EXPECT_EQ(detail_of(attached.error()), R"({"approval_request_id":")" + asked.nonce +
                                                 R"(","permission_mode":"standard","provider":"scripted",)"
                                                 R"("trusted_consent_required":true})");
      EXPECT_FALSE(rig.grant());
    }
  }
}

TEST(ExistingProfile, ABoundedManifestMustNameTheWindow) {
  Rig rig;
  rig.sim->listener = Rig::proof(rig.answering());
  auto manifest = std::make_shared<authorization::CapabilityManifest>();
  // The right pid with the neighbouring window, 4194308 in place of 4194307. A matching process
  // alone must not be enough.
  manifest->existing_profile_windows = {{kPid, kWindow + 1}};
  rig.context.mode = PermissionMode::bounded;
  rig.context.manifest = manifest;
  auto r = rig.request(false);
  // Passes a copy, since the same request is sent again once the manifest has been widened.
  auto refused = rig.attach(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "browser pid 4242 window 4194307 is outside the capability manifest");
  // The context shares ownership of this manifest, so the added pair takes effect in the next
  // attach without a new context.
  manifest->existing_profile_windows.insert({kPid, kWindow});
  EXPECT_TRUE(rig.attach(r));
}

TEST(ExistingProfile, ASetupIsCommittedOnSuccessAndRolledBackOnFailure) {
  // No listener is scripted anywhere in this test, so each attach finds nothing to connect to and
  // has to go through the platform's setup.
  ExistingProfileSetup enabled;
  enabled.opened_setup_page = true;
  enabled.enabled_remote_debugging = true;
  {
    Rig rig;
    enabled.endpoint = Rig::proof(rig.answering());
    rig.sim->setup = enabled;
    auto attached = rig.attach(rig.request());
    ASSERT_TRUE(attached) << attached.error().message;
    EXPECT_EQ(rig.sim->commits, 1);
    EXPECT_TRUE(rig.sim->rollbacks().empty());
    EXPECT_TRUE(attached->side_effects.enabled_remote_debugging);
    // The scripted setup reported only that it opened the page and enabled debugging. After the
    // commit the caller is also told that preferences changed and that the page was closed,
    // whereas the refused setups in a later test report the page as not closed.
    EXPECT_TRUE(attached->side_effects.changed_preferences);
    EXPECT_TRUE(attached->side_effects.closed_setup_page);
    // The grant has to remember that debugging was switched on for it. The session-end tests below
    // show why: such a grant leaves a clean-up owed, and one without the mark does not.
    EXPECT_TRUE(rig.grant()->remote_debugging_enabled);
  }
  {
    // An endpoint of another process: refused, the setup rolled back, and
    // what the rollback says is what the caller hears.
    Rig rig;
    // The endpoint itself would answer, but its owner is pid 4243 and not the approved 4242.
    // Connecting first and checking the owner later would hand the grant to another process.
    enabled.endpoint = EndpointProof{rig.answering(), kPid + 1, EndpointTransport::legacy_json_version};
    rig.sim->setup = enabled;
    rig.sim->rollback_failure = "the setup page moved";
    auto refused = rig.attach(rig.request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "could not roll back exact browser setup: the setup page moved");
    // The platform is given the original reason for the rollback, while the caller above is told
    // of the failed rollback: a browser left half changed matters more to the person than why the
    // attach was refused.
    EXPECT_EQ(rig.sim->rollbacks(),
              std::vector<std::string>{"the existing-profile endpoint is not owned by the approved browser process"});
    EXPECT_EQ(rig.sim->commits, 0);
    EXPECT_FALSE(rig.grant());
  }
  {
    // No setup offered: its refusal, and nothing to roll back.
    Rig rig;
    auto refused = rig.attach(rig.request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "approved existing-profile setup is not implemented for Chromium");
    EXPECT_TRUE(rig.sim->rollbacks().empty());
  }
}

// Refusals made before the browser is looked at leave it untouched.
TEST(ExistingProfile, AnIncompleteOrConflictingRequestIsRefusedBeforeTheBrowserIsAsked) {
  // Each case spoils a request that would otherwise succeed, with a listener ready and the launch
  // grant given, so the refusal can come from the changed part alone.
  struct Case {
    std::string name;
    std::function<void(ExistingProfileAttachRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      // Without a pid the window id is not looked at.
      {"no anchors", [](auto& r) { r.pid.reset();
         r.window_id.reset(); },
       "strategy=existing_profile requires an exact pid approval anchor"},
      // Without a window id the permission mode is not read.
      {"no window", [](auto& r) { r.window_id.reset();
         r.authority.mode.reset(); },
       "strategy=existing_profile requires an exact window_id approval anchor"},
      {"no mode", [](auto& r) { r.authority.mode.reset();
         r.authority.mode_error = "the policy file is unreadable"; },
       "permission mode is unavailable: the policy file is unreadable"},
      {"a profile", [](auto& r) { r.profile_given = true; },
       "strategy=existing_profile cannot be combined with profile or allow_launch"},
      {"allow_launch", [](auto& r) { r.allow_launch = true; },
       "strategy=existing_profile cannot be combined with profile or allow_launch"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.sim->listener = Rig::proof(rig.answering());
    auto r = rig.request();
    c.change(r);
    auto refused = rig.attach(std::move(r));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, BrowserErrorKind::browser_consent_required) << c.name;
    // All cases share one error kind, so the message is what tells which check refused.
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(detail_of(refused.error()), "none") << c.name;
    // The search for an endpoint is the first look at the browser that the simulator counts. A
    // count of zero proves that the request was judged before that.
    EXPECT_EQ(rig.sim->endpoint_searches, 0) << c.name;
    EXPECT_FALSE(rig.grant()) << c.name;
  }
}

// A setup that cannot be trusted afterwards is rolled back, and the refusal
// tells what the setup had changed.
TEST(ExistingProfile, ASetupThatLeavesNoProvenBrowserIsRolledBackAndNamesItsEffects) {
  // The endpoint is left unset: the setup reports success in changing the browser but proves no
  // listener, which is the state both cases start from.
  ExistingProfileSetup enabled;
  enabled.opened_setup_page = true;
  enabled.enabled_remote_debugging = true;
  const std::string effects =
      R"({"cause":null,"setup_side_effects":{"closed_setup_page":false,"enabled_remote_debugging":true,)"
      R"("focused_setup_address_field":false,"foregrounded_window":false,"injected_global_input":false,)"
      R"("opened_setup_page":true,"used_bounded_pixel_fallback":false}})";
  struct Case {
    std::string name;
    bool restarts;
    BrowserErrorKind kind;
    std::string message;
    // The count tells how far the attempt got. One is the search before the setup: a changed
    // process is noticed before anything is searched for again. Two adds the single search after
    // the setup.
    int searches;
  };
  const std::vector<Case> cases{
      {"the browser restarted", true, BrowserErrorKind::browser_binding_stale,
       "the approved browser process changed while remote debugging was being enabled", 1},
      // The setup produced no endpoint: exactly one more search.
      {"still no endpoint", false, BrowserErrorKind::browser_requires_setup,
       "the approved browser still has no uniquely proven DevTools endpoint after bounded setup", 2},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.sim->setup = enabled;
    rig.sim->restarts_during_setup = c.restarts;
    auto refused = rig.attach(rig.request());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(detail_of(refused.error()), effects) << c.name;
    // The cause handed to the rollback is the same text the caller reads, and exactly one rollback
    // may run; a second would act on a browser that is already restored.
    EXPECT_EQ(rig.sim->rollbacks(), std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(rig.sim->endpoint_searches, c.searches) << c.name;
    EXPECT_EQ(rig.sim->commits, 0) << c.name;
    EXPECT_FALSE(rig.grant()) << c.name;
  }
}

// Destroys a guard in three ways: settled, pending on the loop it was armed on, and pending on a
// foreign thread. A destructor cannot wait for a coroutine, so a rollback can only be scheduled
// there and needs a loop to carry it out.
TEST(ExistingProfile, ADroppedPendingGuardRollsBackOnlyInsideItsRuntime) {
  auto sim = std::make_shared<testing::SimBrowserPlatform>();
  asio::io_context io;
  const BrowserSetupRequest setup{kPid, kWindow, BrowserProduct::chromium};
  velmoran::log::Capture logged;
  // Settled: nothing.
  testing::run(io, [](BrowserPlatformRef p, BrowserSetupRequest s, asio::any_io_executor ex) -> asio::awaitable<void> {
    ExistingProfileSetupGuard settled(s, p, ex);
    settled.settle();
    co_return;
  }(sim, setup, io.get_executor()));
  // The loop is polled once more even though nothing is expected, so that a rollback scheduled by
  // mistake would run and show up in the checks that follow.
  io.restart();
  io.poll();
  EXPECT_TRUE(sim->rollbacks().empty());
  EXPECT_TRUE(logged.messages().empty());
  // Dropped on the loop it was armed on: rolled back with the fixed cause.
  testing::run(io, [](BrowserPlatformRef p, BrowserSetupRequest s, asio::any_io_executor ex) -> asio::awaitable<void> {
    // The guard is a local of the coroutine, so its destructor runs at co_return on the thread
    // that is running the armed executor. This is the situation in which a rollback may be
    // scheduled.
    ExistingProfileSetupGuard dropped(s, p, ex);
    co_return;
  }(sim, setup, io.get_executor()));
  // At this point the rollback has been scheduled but need not have run, as the run above ends
  // with the coroutine that dropped the guard. The restart and the poll carry it out.
  io.restart();
  io.poll();
  EXPECT_EQ(sim->rollbacks(), std::vector<std::string>{std::string(kDroppedSetupMessage)});
  EXPECT_EQ(sim->rolled_back_setups(), std::vector<BrowserSetupRequest>{setup});
  EXPECT_EQ(logged.messages(),
            std::vector<std::string>{"existing-profile setup dropped before commit or rollback; scheduling rollback"});
  // Dropped on a thread that runs no loop: left as it is.
  auto elsewhere = velmoran::threads::start_joinable(
      "guard-elsewhere", [&] { ExistingProfileSetupGuard guard(setup, sim, io.get_executor()); });
  ASSERT_TRUE(elsewhere);
  elsewhere->join();
  io.restart();
  io.poll();
  // Still the one rollback from the step before. The second log line is the only trace of the
  // pending setup that was left alone.
  EXPECT_EQ(sim->rollbacks().size(), 1u);
  ASSERT_EQ(logged.messages().size(), 2u);
  EXPECT_EQ(logged.messages()[1],
            "existing-profile setup dropped outside a runtime; its pending setup was not rolled back");
}

TEST(ExistingProfile, TheConsentPromptDecidesAPendingClaim) {
  // `attempts` lists the reconnect attempts the platform was asked to find a prompt for;
  // `silent_probe` picks a browser that accepts the connection but leaves the liveness probe
  // without an answer, in place of one whose claim hangs.
  struct Case {
    std::string name;
    Prompt prompt;
    std::string message;
    std::string detail;
    std::vector<int> attempts;
    bool silent_probe = false;
    std::optional<BrowserError> close_failure;
  };
  // Which limit runs out first decides the reason. A hanging claim lasts until the 120 s are over
  // and is reported as unanswered. A silent probe fails after 20 s, well inside them, so the
  // connection counts as dropped and the refusal as declined. After a confirmed press the same
  // failure earns one fresh claim, attempt 2, and no third.
  const std::vector<Case> cases{
      {"nobody answers", Prompt::none,
       "the browser's \"Allow remote debugging?\" prompt was not answered within 120 s; the driver closed its pending "
       "connection and the prompt, and changed nothing else",
       R"({"driver_cause":{"code":"browser_wrong_target_refused","message":)"
       R"("no exact Chromium remote-debugging consent prompt appeared for reconnect attempt 1"},)"
       R"("reason":"browser_consent_unanswered","waited_for_person_ms":120000,)"
       R"("abandoned_consent_prompt":{"closed":false}})",
       {1}},
      // A prompt that cannot be closed is named in the report; the refusal stays.
      {"pressed, unconfirmed, close fails", Prompt::unconfirmed,
       "browser consent action did not produce a confirmed outcome",
       R"({"abandoned_consent_prompt":{"closed":false,"error":{"code":"browser_route_unavailable",)"
       R"("detail":{"window":7},"message":"the prompt's window is gone"}}})",
       {1}, false,
       cdp::with_browser_error_detail(cdp::browser_error(BrowserErrorKind::browser_route_unavailable,
                                                         "the prompt's window is gone"),
                                      boost::json::object{{"window", 7}})},
      {"pressed, unconfirmed", Prompt::unconfirmed, "browser consent action did not produce a confirmed outcome",
       R"({"abandoned_consent_prompt":{"closed":false}})", {1}},
      // Nobody presses; the person dismisses the prompt and the browser drops
      // the pending connection (here: its probe is never answered).
      {"the person dismisses it", Prompt::none,
       "the browser closed the pending DevTools connection without approving it, so the remote-debugging prompt was "
       "cancelled or dismissed",
       R"({"connection_error":"the approved browser socket did not answer its liveness probe: CDP Target.getTargets )"
       R"(timed out after 20s","driver_cause":{"code":"browser_wrong_target_refused","message":)"
       R"("no exact Chromium remote-debugging consent prompt appeared for reconnect attempt 1"},)"
       R"("reason":"browser_consent_declined","abandoned_consent_prompt":{"closed":false}})",
       {1}, true},
      // Confirmed, yet the browser drops both connections: one fresh claim.
      {"pressed, claims fail", Prompt::confirmed, "the approved browser socket could not be claimed",
       R"({"fresh_claim_failed":true,"retried_after_consent":true,"displayed_consent_prompt":true})", {1, 2},
       true},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::string url = rig.hanging();
    if (c.silent_probe) {
      // The browser takes the connection but never answers its probe.
      url = rig.answering();
      // This second connection serves only to script the fake. The mode belongs to the fake and
      // not to the connection: it still holds for the attach's own socket after this one has gone
      // out of scope.
      auto control = testing::run(rig.io, cdp::open_cdp_socket(url));
      ASSERT_TRUE(control);
      ASSERT_TRUE(testing::run(rig.io, cdp::call_cdp(*control, "Fake.probes", boost::json::object{{"mode", "silent"}})));
    }
    rig.sim->listener = Rig::proof(url);
    rig.sim->prompt = c.prompt;
    // A close that fails is scripted apart from the prompt's outcome, so the same refusal can be
    // compared with and without it; only the detail about the abandoned prompt may differ.
    rig.sim->close_failure = c.close_failure;
    auto refused = rig.attach(rig.request());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(detail_of(refused.error()), c.detail) << c.name;
    EXPECT_EQ(rig.sim->prompt_attempts, c.attempts) << c.name;
    EXPECT_FALSE(rig.grant()) << c.name;
  }
}

// A prompt found only after the attempt's four seconds is left to the person:
// the driver presses nothing while it waits for their answer.
TEST(ExistingProfile, APromptFoundPastItsWindowIsNeverPressed) {
  Rig rig;
  rig.sim->listener = Rig::proof(rig.hanging());
  // Had the driver pressed, this prompt would have been confirmed. With the prompt turning up at 5
  // s against a window of 4 s, the refusal and the count of presses both show that it kept its
  // hands off.
  rig.sim->prompt = Prompt::confirmed;
  rig.sim->prompt_after = std::chrono::seconds(5);
  auto refused = rig.attach(rig.request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the browser's \"Allow remote debugging?\" prompt was not answered within 120 s; the driver closed its "
            "pending connection and the prompt, and changed nothing else");
  // The cause is null here, unlike the case where no prompt was found at all: the search did come
  // upon a prompt, so there is no failed search to report.
  EXPECT_EQ(detail_of(refused.error()),
            R"({"driver_cause":null,"reason":"browser_consent_unanswered","waited_for_person_ms":120000,)"
            R"("abandoned_consent_prompt":{"closed":false}})");
  EXPECT_EQ(rig.sim->presses, 0);
}

// How the prompt search ends decides the attempt: a failure after pressing
// is the answer (marked when it came past the window), a lost route ends it
// at once, and a background attach waits for nobody.
TEST(ExistingProfile, HowTheSearchEndsDecidesTheAnswer) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string abandoned = R"("abandoned_consent_prompt":{"closed":false})";
  const std::string no_prompt = "no exact Chromium remote-debugging consent prompt appeared for reconnect attempt 1";
  const auto button = cdp::browser_error(BrowserErrorKind::browser_wrong_target_refused, "the button did not take");
  const auto gone = cdp::browser_error(BrowserErrorKind::browser_route_unavailable, "the browser's window is gone");
  struct Case {
    std::string name;
    Prompt prompt;
    std::optional<BrowserError> search_failure;
    // Both delays count against the 4 s window. A prompt after 300 ms with an immediate verdict is
    // in time; with the verdict 5 s later it ends at about 5.3 s, and the failure is marked as
    // past the deadline. A prompt that comes after 5 s is too late to be pressed.
    velmoran::time::Clock::Duration prompt_after, verdict_after;
    bool background_only;
    BrowserErrorKind kind;
    std::string message;
    std::string detail;
  };
  // A background attach does not wait for a person, so its late prompt is refused with "within 4
  // s" and a wait of 0 ms, where the same delay in the foreground test above waits the full 120 s.
  const std::vector<Case> cases{
      {"pressed, the verdict fails in time", Prompt::confirmed, button, milliseconds(300), {}, false,
       button.kind, button.message, "{" + abandoned + "}"},
      {"pressed, the verdict fails past the window", Prompt::confirmed, button, milliseconds(300), seconds(5), false,
       button.kind, button.message + " (consent attempt deadline expired)", "{" + abandoned + "}"},
      {"confirmed past the window, the claim still pending", Prompt::confirmed, std::nullopt, milliseconds(300),
       seconds(5), false, BrowserErrorKind::browser_wrong_target_refused,
       "browser reconnect did not settle after confirmed consent", "{" + abandoned + "}"},
      {"no route to the prompt", Prompt::none, gone, {}, {}, false, gone.kind, gone.message, "{" + abandoned + "}"},
      {"background, no prompt", Prompt::none, std::nullopt, {}, {}, true, BrowserErrorKind::browser_wrong_target_refused,
       no_prompt, "{" + abandoned + "}"},
      {"background, the prompt comes late", Prompt::confirmed, std::nullopt, seconds(5), {}, true,
       BrowserErrorKind::browser_consent_required,
       "the browser's \"Allow remote debugging?\" prompt was not answered within 4 s; the driver closed its pending "
       "connection and the prompt, and changed nothing else",
       R"({"driver_cause":null,"reason":"browser_consent_unanswered","waited_for_person_ms":0,)" + abandoned + "}"},
  };
  for (const auto& c : cases) {
    Rig rig;
    // The claim on this listener does not settle by itself, so the outcome of the prompt search is
    // left as the thing that decides each case.
    rig.sim->listener = Rig::proof(rig.hanging());
    rig.sim->prompt = c.prompt;
    rig.sim->search_failure = c.search_failure;
    rig.sim->prompt_after = c.prompt_after;
    rig.sim->verdict_after = c.verdict_after;
    auto request = rig.request();
    request.background_only = c.background_only;
    auto refused = rig.attach(std::move(request));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(detail_of(refused.error()), c.detail) << c.name;
    // None of these endings earns a second attempt; the fresh claim is kept for a claim that fails
    // after a confirmed press.
    EXPECT_EQ(rig.sim->prompt_attempts, std::vector<int>{1}) << c.name;
    EXPECT_FALSE(rig.grant()) << c.name;
  }
}

// A claim the browser settles once the prompt is pressed waits for the
// platform's verdict: confirmed, it is the attachment; not confirmed, the
// attempt is refused though the socket was claimed.
TEST(ExistingProfile, AClaimSettledAfterThePressWaitsForTheVerdict) {
  for (const auto prompt : {Prompt::confirmed, Prompt::unconfirmed}) {
    Rig rig;
    const std::string url = rig.answering();
    // The browser holds the claim's probe until the person consents.
    auto control = testing::run(rig.io, cdp::open_cdp_socket(url));
    ASSERT_TRUE(control);
    ASSERT_TRUE(testing::run(rig.io, cdp::call_cdp(*control, "Fake.probes", boost::json::object{{"mode", "silent"}})));
    rig.sim->listener = Rig::proof(url);
    rig.sim->prompt = prompt;
    // The probe is answered at the press and the verdict follows 1 s later, inside the 4 s window.
    // In between the socket is already claimed, and an attach that returned then would miss an
    // unconfirmed verdict.
    rig.sim->verdict_after = std::chrono::seconds(1);
    // The hook holds `control` by reference, so the connection has to outlive the attach below;
    // both are locals of the same round of the loop.
    rig.sim->on_press = [&control]() -> asio::awaitable<void> {
      auto consenting = cdp::call_cdp(*control, "Fake.probes", boost::json::object{{"mode", "answer"}});
      (void)co_await std::move(consenting);
    };
    auto attached = rig.attach(rig.request());
    if (prompt == Prompt::confirmed) {
      ASSERT_TRUE(attached) << attached.error().message;
      EXPECT_TRUE(attached->side_effects.displayed_consent_prompt);
      EXPECT_TRUE(rig.grant());
    } else {
      ASSERT_FALSE(attached);
      EXPECT_EQ(attached.error().message, "browser consent action did not produce a confirmed outcome");
      // Although the socket was claimed, no grant may remain, or the next call could use a browser
      // whose consent was not confirmed.
      EXPECT_FALSE(rig.grant());
    }
  }
}

TEST(ExistingProfile, ZeroDeadlineAndShortWaitsNameFourSeconds) {
  // The text and the detail part ways for short waits: 1500 ms reads as "within 4 s", the length
  // of the prompt window, just as the wait of 0 ms does in the background case above, while the
  // detail keeps the measured 1500.
  auto timeout = remote_debugging_prompt_timeout(std::chrono::milliseconds(1500), std::nullopt);
  EXPECT_NE(timeout.message.find("within 4 s;"), std::string::npos);
  EXPECT_EQ(detail_of(timeout),
            R"({"driver_cause":null,"reason":"browser_consent_unanswered","waited_for_person_ms":1500})");
}

}  // namespace
}  // namespace quv::browser

namespace quv::browser {
namespace {

TEST(SessionEnd, GrantsEndWithEitherSessionAndAFailedCleanUpIsRetriedFirst) {
  Rig rig;
  // All grants made here carry the same pid and start time, so they count as grants of one browser
  // process; the window tells them apart in the clean-up records.
  auto record = [&](std::string session, std::optional<std::string> transport, std::uint64_t window, bool enabled) {
    GrantApproval approval{window, ProcessFingerprint{kPid, 1, "/usr/lib/chromium/chromium"}, "chromium",
                           BrowserProduct::chromium, rig.answering(), enabled, std::nullopt};
    return record_browser_grant(rig.engine, session, transport, kPid, std::move(approval), PermissionMode::standard);
  };
  auto end = [&](std::string session) {
    return testing::run(rig.io, end_browser_session(rig.engine, std::move(session)));
  };
  // A grant of session S on transport T goes when T ends.
  record("S", "T", 1, false);
  EXPECT_EQ(end("T"), std::nullopt);
  EXPECT_TRUE(rig.engine.grants.grants.empty());
  // Two grants of one browser whose debugging the driver enabled: the first
  // end hands the duty on, the second cleans up, and fails.
  record("A", std::nullopt, 2, true);
  record("B", std::nullopt, 3, false);
  EXPECT_EQ(end("A"), std::nullopt);
  EXPECT_TRUE(rig.sim->cleaned_windows.empty());
  rig.sim->cleanup_failures = {"could not restore the setting"};
  EXPECT_EQ(end("B"), "could not restore the setting");
  EXPECT_EQ(rig.sim->cleaned_windows, std::vector<std::uint64_t>{3});
  // B's next end tries the failed one first, then what its new grant owes.
  record("B", std::nullopt, 4, true);
  // The simulator uses these outcomes up one per clean-up. The retry for window 3 goes first and
  // succeeds, then window 4 fails with "still busy". The next end therefore has only window 4
  // left, and the record grows from 3, 3, 4 to 3, 3, 4, 4.
  rig.sim->cleanup_failures = {"", "still busy"};
  EXPECT_EQ(end("B"), "still busy");
  EXPECT_EQ(rig.sim->cleaned_windows, (std::vector<std::uint64_t>{3, 3, 4}));
  EXPECT_EQ(end("B"), std::nullopt);
  EXPECT_EQ(rig.sim->cleaned_windows, (std::vector<std::uint64_t>{3, 3, 4, 4}));
}

// A revoked grant whose debugging another grant of the same browser process
// still needs hands the clean-up on; each grant marks its own approval and
// no other.
TEST(Grants, ARevokedGrantHandsItsCleanUpOnAndMarksOnlyItsOwnApproval) {
  Rig rig;
  // The grants are handed copies of this evidence, yet the flags are read from these originals: a
  // copy shares its `revoked` flag through a pointer, so marking the grant's copy is visible here.
  authorization::GrantEvidence approved_a, approved_c;
  auto record = [&](std::string session, std::uint64_t window, std::uint64_t started, bool enabled,
                    std::optional<authorization::GrantEvidence> decision) {
    GrantApproval approval{window, ProcessFingerprint{kPid, started, "/usr/lib/chromium/chromium"}, "chromium",
                           BrowserProduct::chromium, rig.answering(), enabled, std::move(decision)};
    record_browser_grant(rig.engine, session, std::nullopt, kPid, std::move(approval), PermissionMode::standard);
  };
  auto revoke = [&](std::string session) {
    testing::run(rig.io, revoke_browser_grant(rig.engine, std::move(session), std::nullopt, kPid));
  };
  // A and C belong to the process that started at 1, B to one that started at 2 under the same
  // pid. A's duty has to pass to C. Had the pid alone been compared, it could have gone to B, and
  // revoking B would have cleaned window 3.
  record("A", 2, 1, true, approved_a);
  record("B", 3, 2, false, std::nullopt);  // the pid again, another process
  record("C", 4, 1, false, approved_c);
  revoke("A");
  EXPECT_TRUE(rig.sim->cleaned_windows.empty());
  EXPECT_TRUE(approved_a.revoked->is_set());
  EXPECT_FALSE(approved_c.revoked->is_set());
  // Revoking a grant that does not exist changes nothing; the grants of B and C are both still
  // there.
  revoke("nobody");
  EXPECT_EQ(rig.engine.grants.grants.size(), 2u);
  revoke("B");
  EXPECT_TRUE(rig.sim->cleaned_windows.empty());
  revoke("C");
  EXPECT_EQ(rig.sim->cleaned_windows, std::vector<std::uint64_t>{4});
  EXPECT_TRUE(approved_c.revoked->is_set());
  EXPECT_TRUE(rig.engine.grants.grants.empty());
}

// A check made outside any authorization context (the admission's proof of
// a live tab) judges a grant by the mode the driver started in; when that
// mode did not resolve, the grant ends.
TEST(Grants, OutsideAContextTheStartUpModeJudgesThem) {
  // The cases below need processes of their own with a changed environment. Unless this test has
  // its process to itself it returns at once and checks nothing.
  if (!authorization::testing::alone_in_process()) return;
  auto checked = [](std::string mode) {
    // The start-up mode belongs to the process, so each value is tried in a fresh one. Only a
    // string comes back, which is why the outcome is folded into an error message, "live" or
    // "none".
    return authorization::testing::in_fresh_process({{"QUV_DRIVER_PERMISSION_MODE", mode}}, [] {
      Rig rig;
      GrantApproval approval{kWindow, ProcessFingerprint{kPid, 1, "/usr/lib/chromium/chromium"}, "chromium",
                             BrowserProduct::chromium, rig.answering(), false, std::nullopt};
      // The grant is always made in bounded mode. A start in bounded mode matches it, one in
      // standard mode does not, and "sometimes" is no mode at all; the last two end the grant with
      // the same message.
      record_browser_grant(rig.engine, "s", std::nullopt, kPid, std::move(approval), PermissionMode::bounded);
      auto read = testing::run(rig.io, check_browser_grant(rig.engine, "s", std::nullopt, kPid, std::nullopt));
      if (!read) return read.error().message;
      return std::string(*read ? "live" : "none");
    });
  };
  const std::string ended = "the existing-profile grant expired; approve this attachment again";
  EXPECT_EQ(checked("bounded"), "live");
  EXPECT_EQ(checked("standard"), ended);
  EXPECT_EQ(checked("sometimes"), ended);
}

// A grant whose socket is gone is re-proven before it reconnects: what no
// longer matches the approval is refused, and only the refusals that prove
// another browser end the grant; connects that fail spend the budget until
// the reconnect gives the browser up.
TEST(Reconnect, ReprovesTheApprovedBrowserAndEndsTheGrantOnlyWhenItIsAnotherOne) {
  struct Case {
    const char* name;
    // The simulated process started at 1. An approved start of 1 therefore matches and 5 means
    // that the browser was restarted since the approval.
    std::optional<std::uint64_t> approved_start;  // of the recorded fingerprint
    bool approved_executable;
    bool dead_endpoint;  // the grant's endpoint refuses connections
    std::optional<std::int64_t> listener_pid;  // none: nothing listens any more
    bool moved;                                // the listener is on another URL
    std::string refusal;                       // empty: reconnected
    std::string detail;
    // A listener that is missing or owned by another process is refused but leaves the grant
    // standing. A changed process, a changed endpoint and spent connects end it, and a new
    // approval is needed.
    bool grant_kept;
  };
  const Case cases[] = {
      {"reconnects", 1, true, false, kPid, false, "", "none", true},
      {"an unread executable is no mismatch", 1, false, false, kPid, false, "", "none", true},
      {"restarted", 5, true, false, kPid, false,
       "browser_consent_required: the browser process changed; existing-profile attachment needs fresh approval",
       "none", false},
      {"gone", 1, true, false, std::nullopt, false,
       "browser_requires_setup: the approved browser endpoint disappeared during reconnect", "none", true},
      {"another owner", 1, true, false, kPid + 1, false,
       "browser_endpoint_owner_mismatch: the reconnect endpoint is not owned by the approved browser process", "none",
       true},
      {"moved", 1, true, false, kPid, true,
       "browser_endpoint_owner_mismatch: the browser DevTools endpoint changed during reconnect", "none", false},
      {"unreachable", 1, true, true, kPid, false,
       "browser_reconnect_exhausted: the bounded existing-profile reconnect attempts did not establish a proven "
       "browser socket",
       R"({"attempt_limit":3,"last_error":"connection_failed","retryable":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string url = c.dead_endpoint ? "ws://127.0.0.1:1/devtools/browser/dead" : rig.answering();
    if (c.listener_pid) {
      // Scripts what the search during a reconnect finds. In the unreachable case it is the
      // grant's own dead URL with the right owner, so every proof passes and the connects alone
      // fail, three of them before the browser is given up.
      rig.sim->rediscovered = EndpointProof{c.moved ? rig.fake.url("/devtools/browser/elsewhere") : url,
                                            *c.listener_pid, EndpointTransport::legacy_json_version};
    }
    GrantApproval approval{kWindow,
                           ProcessFingerprint{kPid, c.approved_start,
                                              c.approved_executable ? std::optional<std::string>(rig.sim->executable)
                                                                    : std::nullopt},
                           "chromium", BrowserProduct::chromium, url, false, std::nullopt};
    const auto first =
        record_browser_grant(rig.engine, "s", std::nullopt, kPid, std::move(approval), PermissionMode::standard);
    BrowserBinding old;
    old.pid = kPid;
    // The old binding carries the generation of the first grant. The reconnect raises the
    // generation, and the lookup further down shows that the binding has gone with it.
    old.connection_generation = first.connection_generation;
    const auto old_id = rig.engine.bindings.insert_binding("s", old);

    // The manual clock is needed here because the waits between failing connects would otherwise
    // hold up the test.
    auto done = run_clocked(rig.io, *rig.clock,
                            reconnect_browser(rig.engine, "s", std::nullopt, kPid, PermissionMode::standard));
    if (c.refusal.empty()) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_GT(done->second.connection_generation, first.connection_generation);
      // One successful reconnect costs one unit of the budget, even though the browser was the
      // approved one all along.
      EXPECT_EQ(done->second.reconnect_budget, kGrantReconnectBudget - 1);
      // The tab bound before the reconnect cannot act through the new socket.
      EXPECT_FALSE(rig.engine.bindings.lookup_binding("s", old_id));
      // The grant's window is the binding's, or the binding is stale.
      BrowserBinding other;
      // This binding is passed in directly and not inserted. First it names window 4194308, which
      // is not the grant's, and is refused as stale; with the window set right the same binding
      // gets the socket.
      other.pid = kPid;
      other.existing_profile_window_id = kWindow + 1;
      auto stale = run_clocked(rig.io, *rig.clock, connect_binding_socket(rig.engine, "s", other, PermissionMode::standard));
      ASSERT_FALSE(stale);
      EXPECT_EQ(stale.error().kind, BrowserErrorKind::browser_binding_stale);
      EXPECT_EQ(stale.error().message, "the browser reconnected and invalidated this target; re-run get_browser_state");
      other.existing_profile_window_id = kWindow;
      auto bound = run_clocked(rig.io, *rig.clock, connect_binding_socket(rig.engine, "s", other, PermissionMode::standard));
      EXPECT_TRUE(bound) << bound.error().message;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(std::string(cdp::browser_error_code(done.error().kind)) + ": " + done.error().message, c.refusal);
      EXPECT_EQ(detail_of(done.error()), c.detail);
    }
    EXPECT_EQ(rig.grant().has_value(), c.grant_kept);
  }
}

// Two calls that find the grant's socket gone at once: one reconnects, the
// other waits for it at the browser's gate and takes the socket it made,
// with no second generation and no second reconnect spent.
TEST(Reconnect, ASecondCallerTakesTheSocketTheFirstOneMade) {
  Rig rig;
  rig.sim->rediscovered = EndpointProof{rig.answering(), kPid, EndpointTransport::legacy_json_version};
  GrantApproval approval{kWindow, ProcessFingerprint{kPid, 1, rig.sim->executable}, "chromium",
                         BrowserProduct::chromium, rig.answering(), false, std::nullopt};
  const auto first =
      record_browser_grant(rig.engine, "s", std::nullopt, kPid, std::move(approval), PermissionMode::standard);
  using Reconnected = BrowserResult<std::pair<cdp::CdpSocketRef, BrowserGrant>>;
  // The captures live in the closure and not in the coroutine's frame, so `both` is kept as a
  // named variable that outlasts the run.
  auto both = [&]() -> asio::awaitable<std::pair<Reconnected, Reconnected>> {
    using namespace asio::experimental::awaitable_operators;
    auto a = reconnect_browser(rig.engine, "s", std::nullopt, kPid, PermissionMode::standard);
    auto b = reconnect_browser(rig.engine, "s", std::nullopt, kPid, PermissionMode::standard);
    // An asio awaitable does not start before it is awaited. Joining the two first and awaiting
    // the pair starts them together on one loop, so both find the socket missing; awaiting them in
    // turn would not test the gate.
    auto together = std::move(a) && std::move(b);
    auto [x, y] = co_await std::move(together);
    co_return std::pair(std::move(x), std::move(y));
  };
  auto [a, b] = run_clocked(rig.io, *rig.clock, both());
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(a->first, b->first);
  EXPECT_EQ(a->second.connection_generation, b->second.connection_generation);
  EXPECT_GT(a->second.connection_generation, first.connection_generation);
  // Two separate reconnects would have cost two units. One unit, one generation and the same
  // socket together show that the second caller only waited.
  EXPECT_EQ(rig.grant()->reconnect_budget, kGrantReconnectBudget - 1);

  // The owned-endpoint route never takes, nor evicts, the grant's socket.
  auto owned = run_clocked(rig.io, *rig.clock, connect_owned_endpoint(rig.engine, rig.answering()));
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().kind, BrowserErrorKind::browser_route_unavailable);
  EXPECT_TRUE(owned.error().message.starts_with("cannot connect to owned DevTools endpoint: this DevTools endpoint is "
                                                "owned by "))
      << owned.error().message;
  // Getting the same socket back with the budget unchanged proves that the refused call did not
  // close it: a lost socket would have forced another reconnect.
  auto again = run_clocked(rig.io, *rig.clock,
                           reconnect_browser(rig.engine, "s", std::nullopt, kPid, PermissionMode::standard));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->first, a->first);
  EXPECT_EQ(rig.grant()->reconnect_budget, kGrantReconnectBudget - 1);
}

// The hook the sessions call waits, on its own thread, until the end is
// done and answers its failure; the engine's loop runs on another thread,
// as the blocking pool does. An engine that is gone has nothing to end.
TEST(SessionEnd, TheSessionsHookWaitsForTheEndAndAnswersItsFailure) {
  auto rig = std::make_shared<Rig>();
  // Shares ownership of the whole Rig while pointing at its engine, since the engine is a member
  // and cannot be owned alone. The Rig is destroyed when both pointers have been reset.
  std::shared_ptr<BrowserEngine> engine(rig, &rig->engine);
  const auto hook = browser_session_end_hook(engine);
  GrantApproval approval{7, ProcessFingerprint{kPid, 1, "/usr/lib/chromium/chromium"}, "chromium",
                         BrowserProduct::chromium, rig->answering(), true, std::nullopt};
  record_browser_grant(rig->engine, "S", std::nullopt, kPid, std::move(approval), PermissionMode::standard);
  rig->sim->cleanup_failures = {"could not restore the setting"};
  // The loop has nothing to do until the hook is called, and run() returns when it is out of work.
  // The guard is taken before the thread starts, so the loop is still there when the hook needs
  // it.
  auto busy = boost::asio::make_work_guard(rig->io);
  std::thread loop([&] { rig->io.run(); });
  // The hook blocks this thread until the end is done, so the loop has to run on the other one; on
  // the same thread it would wait for itself. The checks up to the join are EXPECTs on purpose of
  // order: a failing ASSERT would leave the function, and destroying a joinable std::thread
  // terminates the program.
  EXPECT_EQ(hook("S"), "could not restore the setting");
  EXPECT_TRUE(rig->engine.grants.grants.empty());
  EXPECT_EQ(rig->sim->cleaned_windows, std::vector<std::uint64_t>{7});
  EXPECT_EQ(hook("S"), std::nullopt);  // the failed clean-up, tried again
  EXPECT_EQ(rig->sim->cleaned_windows, (std::vector<std::uint64_t>{7, 7}));
  // Giving up the guard lets run() return once it is idle. The join has to come before the Rig is
  // reset, as the thread is still using the Rig's io_context until then.
  busy.reset();
  loop.join();
  rig.reset();
  engine.reset();
  // Both owning pointers are gone and the hook is still callable, so it must not have kept the
  // engine alive itself, and it reports no failure.
  EXPECT_EQ(hook("S"), std::nullopt);
}

// A launched browser that the test only watches being ended.
struct WatchedProcess final : IsolatedBrowserProcess {
  std::atomic<bool> killed{false};
  [[nodiscard]] std::int64_t id() const override { return kPid; }
  velmoran::Result<std::optional<ExitStatus>> try_wait() override { return std::optional<ExitStatus>(); }
  void kill() override { killed = true; }
  ExitStatus wait() override { return ExitStatus{0, std::nullopt}; }
  velmoran::Result<void> run_with_browser_token(const std::function<void()>& work) override {
    work();
    return {};
  }
};

TEST(SessionEnd, AnIsolatedBrowserEndsWithItsFirstSessionAndLeavesNoKeyItsLaunchRecord) {
  Rig rig;
  const ProcessFingerprint browser{kPid, 1, "/usr/lib/chromium/chromium"};
  const ProcessFingerprint other{kPid + 1, 1, "/usr/bin/true"};
  auto launched = std::make_shared<authorization::ProcessTerminationTable>();
  rig.engine.launched_processes = launched;
  // The launch record is filled for three keys, but the owned entry below names only S and T. U's
  // record therefore has no part in the end of this browser.
  for (const char* key : {"S", "T", "U"}) launched->record(key, browser);
  launched->record("T", other);
  auto process = std::make_shared<WatchedProcess>();
  // The browser belongs to two sessions, and the end of the first is enough to kill it. Its
  // records then go for S and T alike, while T's record of pid 4243 stays, because an entry is
  // removed by key and pid together.
  rig.engine.owned.push_back({browser, OwnedProfile{}, {"S", "T"}, process, kPid});

  EXPECT_EQ(testing::run(rig.io, end_browser_session(rig.engine, "S")), std::nullopt);
  EXPECT_TRUE(rig.engine.owned.empty());
  EXPECT_TRUE(process->killed);
  EXPECT_FALSE(launched->has("S", kPid));
  EXPECT_FALSE(launched->has("T", kPid));  // the browser's other key
  EXPECT_TRUE(launched->has("T", kPid + 1));  // another process of that key
  EXPECT_TRUE(launched->has("U", kPid));  // a key the browser was not launched for
}

TEST(SessionEnd, ARevokedRuntimeLosesTheGrantsOfItsSessionsAlone) {
  Rig rig;
  for (const auto& [session, window] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"__quv_runtime_1:a", 1}, {"__quv_runtime_1:b", 2}, {"__quv_runtime_10:c", 3}, {"other", 4}}) {
    GrantApproval approval{window, ProcessFingerprint{kPid, 1, "/usr/lib/chromium/chromium"}, "chromium",
                           BrowserProduct::chromium, rig.answering(), false, std::nullopt};
    record_browser_grant(rig.engine, session, std::nullopt, kPid, std::move(approval), PermissionMode::standard);
  }
  // The colon is part of the prefix. It keeps runtime 10 out: "__quv_runtime_10:c" begins with
  // "__quv_runtime_1" but not with "__quv_runtime_1:".
  testing::run(rig.io, release_runtime_browser_connections(rig.engine, "__quv_runtime_1:"));
  std::vector<std::string> kept;
  for (const auto& [key, grant] : rig.engine.grants.grants) kept.push_back(key.session);
  // Sorted so that the comparison does not hang on the order in which the grant table is walked.
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"__quv_runtime_10:c", "other"}));
}

}  // namespace
}  // namespace quv::browser

namespace quv::browser {
namespace {

// What validation refuses before it asks the browser anything.
TEST(Validation, BindingsThatCannotBeProvenAreRefusedFirst) {
  // Each change is made to a binding with one known tab, and the table follows the checks from the
  // binding itself to the process behind it.
  struct Case {
    std::string name;
    std::function<void(BrowserBinding&)> change;
    std::optional<std::string> tab;
    BrowserErrorKind kind;
    std::string message;
    bool embedded_host = false;
  };
  const std::string tab = "tab-1";
  // For the ended grant the binding and its tab are both set to generation 3. They have to agree,
  // or the refusal for an older generation would come first and the missing grant would not be
  // reached.
  const std::vector<Case> cases{
      {"heuristic", [](BrowserBinding& b) { b.heuristic = true; }, tab, BrowserErrorKind::browser_wrong_target_refused,
       "this binding is heuristic (title-only) \xE2\x80\x94 mutations require an exact bounds- or "
       "cardinality-correlated binding"},
      {"no tab id", [](BrowserBinding&) {}, std::nullopt, BrowserErrorKind::browser_tab_required,
       "this operation requires an explicit tab_id from get_browser_state"},
      {"unknown tab", [](BrowserBinding&) {}, "tab-2", BrowserErrorKind::browser_tab_not_found,
       "tab tab-2 is not known for target "},
      {"older generation", [](BrowserBinding& b) { b.tabs[0].second.generation = 1; }, tab,
       BrowserErrorKind::browser_binding_stale, "the tab capability belongs to an older browser connection generation"},
      {"grant ended", [](BrowserBinding& b) {
         b.connection_generation = 3;
         b.tabs[0].second.generation = 3;
       },
       tab, BrowserErrorKind::browser_consent_required,
       "the existing-profile grant ended; approve and bind the browser again"},
      {"consumer browser", [](BrowserBinding&) {}, tab, BrowserErrorKind::browser_consent_required,
       "a standalone consumer browser cannot use the generation-zero endpoint route"},
      {"owned browser gone", [](BrowserBinding& b) { b.endpoint_access_class = AccessClass::driver_owned; }, tab,
       BrowserErrorKind::browser_consent_required,
       "the driver-owned browser lifecycle ended; prepare and bind it again"},
      {"embedded host no longer proven",
       [](BrowserBinding& b) { b.endpoint_access_class = AccessClass::embedded_application; }, tab,
       BrowserErrorKind::browser_binding_stale, "the process is no longer proven to be the approved embedded browser host"},
      // The simulated process started at 1: the same pid started anew.
      {"browser restarted under its pid",
       [](BrowserBinding& b) {
         b.endpoint_access_class = AccessClass::embedded_application;
         b.fingerprint = {kPid, 2, std::nullopt};
       },
       tab, BrowserErrorKind::browser_binding_stale,
       "process fingerprint for pid 4242 changed since binding \xE2\x80\x94 the browser restarted or the pid was reused",
       true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.sim->embedded_host = c.embedded_host;
    BrowserBinding binding;
    binding.pid = kPid;
    binding.window_id = kWindow;
    TabEntry entry;
    entry.tab_id = tab;
    entry.cdp_target_id = "T1";
    binding.tabs.emplace_back(tab, entry);
    c.change(binding);
    const auto id = rig.engine.bindings.insert_binding("s", binding);
    auto refused = testing::run(rig.io, validate_browser_binding(rig.engine, "s", id, c.tab, nullptr));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    // Compared by its beginning, because the message for an unknown tab goes on with the target's
    // id, which is made anew in each run.
    EXPECT_TRUE(refused.error().message.starts_with(c.message)) << c.name << ": " << refused.error().message;
  }
}

// Scripts the fake's answers to the target discovery, then validates a
// binding of the embedded browser on it.
asio::awaitable<BrowserResult<ValidatedTab>> validate_on_fake(Rig& rig, BrowserBinding binding, std::string targets,
                                                              std::string window, std::string bounds) {
  auto connecting = cdp::open_cdp_socket(rig.fake.url());
  auto socket = co_await std::move(connecting);
  // The ASSERT macros leave a function with a plain return, which a coroutine does not allow.
  // Failures of the scripting are thrown instead and raised again by run_clocked.
  if (!socket) throw std::runtime_error(socket.error().message);
  for (auto& [method, reply] : {std::pair{"Target.getTargets", &targets}, std::pair{"Browser.getWindowForTarget", &window},
                                std::pair{"Browser.getWindowBounds", &bounds}}) {
    auto scripting = cdp::call_cdp(*socket, "Fake.script",
                                   boost::json::object{{"method", method}, {"reply", boost::json::parse(*reply)}});
    if (!co_await std::move(scripting)) throw std::runtime_error("the fake took no script");
  }
  auto enabling = cdp::call_cdp(*socket, "Fake.pageEnable", boost::json::object{{"mode", "answer"}});
  (void)co_await std::move(enabling);
  // The binding goes in last, under the same session "s" that the validation names, once the fake
  // is ready to answer.
  const auto id = rig.engine.bindings.insert_binding("s", std::move(binding));
  auto validating = validate_browser_binding(rig.engine, "s", id, std::string("tab-1"), nullptr);
  co_return co_await std::move(validating);
}

// Past the process and endpoint proofs, the tab's page must still be a live
// target in the CDP window it was bound in, and that window still the native
// one: by its geometry (within 8 units on every side), else as the one
// browser window of its process.
TEST(Validation, ThePageMustStillBeInTheWindowItWasBoundIn) {
  const auto targets = [](std::vector<std::string> ids) {
    boost::json::array infos;
    for (const auto& id : ids) infos.push_back(boost::json::object{{"targetId", id}, {"type", "page"}, {"url", "http://a.test/"}});
    return boost::json::serialize(boost::json::object{{"result", boost::json::object{{"targetInfos", infos}}}});
  };
  const auto bounds = [](int left, int top, int width, int height) {
    // fmt reads a doubled brace as one literal brace. With 0, 0, 800 and 600 the text is
    // {"result":{"bounds":{"left":0,"top":0,"width":800,"height":600}}}.
    return fmt::format(R"({{"result":{{"bounds":{{"left":{},"top":{},"width":{},"height":{}}}}}}})", left, top, width,
                       height);
  };
  const std::string in_seven = R"({"result":{"windowId":7}})";
  const std::string no_windows = R"({"error":{"code":-32601,"message":"no windows"}})";
  struct Case {
    std::string name;
    // The CDP window at the time of binding, or none when the browser had no window support.
    // Without it there is no window to compare, and the proof needs one page and one native
    // window, both at once.
    std::optional<std::int64_t> bound_window;
    std::string targets, window, bounds;
    bool single_window;
    std::string refused;  // empty: validated
  };
  // The native window is at 0, 0 with 800 by 600. Bounds of 8, -8, 808, 592 differ by exactly 8 in
  // each of the four values and still pass; a left of 9 fails unless the process has a single
  // browser window. A tab that moved from window 7 to 8 is refused even then.
  const std::vector<Case> cases{
      {"the page target went", 7, targets({"T-2"}), in_seven, bounds(0, 0, 800, 600), false,
       "tab tab-1 no longer has a live CDP page target: it was closed"},
      {"the tab moved to another window", 7, targets({"T-1"}), R"({"result":{"windowId":8}})", bounds(0, 0, 800, 600),
       true, "the tab moved to a different browser window since binding"},
      {"dragged by 8 on every side", 7, targets({"T-1"}), in_seven, bounds(8, -8, 808, 592), false, ""},
      {"dragged further, among other windows", 7, targets({"T-1"}), in_seven, bounds(9, 0, 800, 600), false,
       "CDP window no longer has an exact geometry or singleton-cardinality correlation with the native window "
       "\xE2\x80\x94 refusing to mutate it"},
      {"dragged further, the one window", 7, targets({"T-1"}), in_seven, bounds(9, 0, 800, 600), true, ""},
      {"no window support, one page", std::nullopt, targets({"T-1"}), no_windows, bounds(0, 0, 1, 1), true, ""},
      {"no window support, a second page", std::nullopt, targets({"T-1", "T-2"}), no_windows, bounds(0, 0, 1, 1), true,
       "the embedded browser is no longer provably single-page and single-window"},
      {"no window support, several native windows", std::nullopt, targets({"T-1"}), no_windows, bounds(0, 0, 1, 1),
       false, "the embedded browser is no longer provably single-page and single-window"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.sim->embedded_host = true;
    rig.sim->native_bounds = {0, 0, 800, 600};
    rig.sim->single_browser_window = c.single_window;
    rig.sim->owned_listener = Rig::proof(rig.fake.url());
    BrowserBinding binding;
    binding.pid = kPid;
    binding.window_id = kWindow;
    // Matches the simulated process in pid, start time and executable, so the process proof passes
    // and the case is decided by the page and its window.
    binding.fingerprint = {kPid, 1, rig.sim->executable};
    binding.endpoint_access_class = AccessClass::embedded_application;
    binding.endpoint_url = rig.fake.url();
    binding.cdp_window_id = c.bound_window;
    TabEntry entry;
    entry.tab_id = "tab-1";
    entry.cdp_target_id = "T-1";
    binding.tabs.emplace_back("tab-1", entry);
    auto validated = run_clocked(rig.io, *rig.clock, validate_on_fake(rig, binding, c.targets, c.window, c.bounds));
    if (c.refused.empty()) {
      ASSERT_TRUE(validated) << c.name << ": " << validated.error().message;
      EXPECT_EQ(validated->tab.cdp_target_id, "T-1") << c.name;
      // A session id shows that validation went on to attach to the page and did not stop at
      // proving the window.
      EXPECT_TRUE(validated->session_id.starts_with("S")) << c.name << ": " << validated->session_id;
      continue;
    }
    ASSERT_FALSE(validated) << c.name;
    EXPECT_EQ(validated.error().message, c.refused) << c.name;
    // The expected kind hangs on the name of the first case, so renaming that case in the table
    // changes what is expected here.
    EXPECT_EQ(validated.error().kind, c.name == "the page target went" ? BrowserErrorKind::browser_tab_not_found
                                                                       : BrowserErrorKind::browser_wrong_target_refused)
        << c.name;
  }
}

struct Proven {
  BrowserResult<std::string> url;
  ManualClock::Duration took;
};

// The top document of target T1 through `session` of the fake, after a
// dialog opened if `open_before`, for a navigation if `navigation`; and how
// long the proof took on the clock.
asio::awaitable<Proven> prove_on_fake(Rig& rig, std::string session, bool open_before, bool navigation) {
  auto connecting = cdp::connect_cdp_socket(cdp::kCdpConnectTimeout, rig.fake.url(), rig.clock);
  auto socket = co_await std::move(connecting);
  if (!socket) throw std::runtime_error(socket.error().message);
  // Registered before the dialog event is sent, since that event names only the session and has to
  // be traced to target T1 through this entry.
  cdp::register_cdp_session(**socket, session, "T1");
  if (open_before) {
    boost::json::object params;
    params["frames"].emplace_array().emplace_back(
        R"({"method":"Page.javascriptDialogOpening","sessionId":")" + session + R"(","params":{"type":"alert"}})");
    auto sending = cdp::call_cdp(*socket, "Fake.frames", std::move(params));
    if (!co_await std::move(sending)) throw std::runtime_error("the fake did not open the dialog");
  }
  // Read after the connect and the dialog, so the difference covers the proof alone. The manual
  // clock advances by timers that came due, which makes it a measure of time-outs waited for and
  // not of the machine's speed.
  const auto start = rig.clock->now();
  auto proving = prove_live_document_url(*rig.clock, *socket, "T1", session, navigation);
  auto url = co_await std::move(proving);
  co_return Proven{std::move(url), rig.clock->now() - start};
}

// A page with an open dialog answers nothing, its frame tree included: its
// document is then the target's, and a dialog that opens while the frame
// tree is asked for ends that ask at once rather than at its time-out. A
// page that a navigation holds answers nothing either: a navigation, which
// replaces it, soon takes the target's URL, where the tab is loading; and a
// tab's first document has no URL of its own until that navigation commits.
TEST(Validation, TheLiveDocumentIsTheTargetsWhileADialogOrANavigationHoldsThePage) {
  struct Case {
    std::string name;
    std::string session;
    bool open_before;
    bool navigation;
    // The path tells where the URL came from: "/frame" is the page's own frame tree and "/target"
    // the browser's entry for the target.
    std::string url;
  };
  const std::vector<Case> cases{
      {"no dialog", "quiet", false, false, "http://fake.test/frame"},
      {"a dialog already open", "quiet", true, false, "http://fake.test/target"},
      {"a dialog opening during the ask", "alerting", false, false, "http://fake.test/target"},
      {"a navigation held by one in flight", "navigating", false, true, "http://fake.test/target"},
      {"a first document before its navigation commits", "first", false, false, "http://fake.test/target"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto proven = run_clocked(rig.io, *rig.clock, prove_on_fake(rig, c.session, c.open_before, c.navigation));
    ASSERT_TRUE(proven.url) << c.name << ": " << proven.url.error().message;
    EXPECT_EQ(*proven.url, c.url) << c.name;
    // Less than one command time-out has passed, so the proof did not simply sit out an unanswered
    // request and fall back afterwards.
    EXPECT_LT(proven.took, cdp::kCdpCommandTimeout) << c.name;
  }
}

struct Attached {
  BrowserResult<std::string> session;
  std::vector<std::string> methods;  // what the attach sent
  bool registered = false;           // the target has a session in the table
  std::optional<cdp::PendingDialog> dialog;
};

// An attach to target T-1 of the fake, after `frames` (events about the
// session S0, registered first when `known`), with the page domain answering
// or not.
// A call to the fake that must answer.
asio::awaitable<boost::json::value> fake_call(cdp::CdpSocketRef socket, std::string method,
                                              boost::json::object params) {
  auto sending = cdp::call_cdp(socket, method, std::move(params));
  auto sent = co_await std::move(sending);
  if (!sent) throw std::runtime_error(method + ": " + sent.error().message);
  co_return std::move(*sent);
}

// Sets the stage in a fixed order: the known session, the events about it, the answer of the page
// domain, and last a fresh method log. Only then does it attach, and it reads the log and the
// session tables on the same socket afterwards.
asio::awaitable<Attached> attach_on_fake(Rig& rig, bool known, std::vector<std::string> frames, bool answer) {
  auto connecting = cdp::connect_cdp_socket(cdp::kCdpConnectTimeout, rig.fake.url(), rig.clock);
  auto connected = co_await std::move(connecting);
  if (!connected) throw std::runtime_error(connected.error().message);
  cdp::CdpSocketRef socket = *connected;
  // Has to precede the events: a dialog event names session S0 alone, and this entry is what links
  // it to target T-1.
  if (known) cdp::register_cdp_session(*socket, "S0", "T-1");
  boost::json::object events;
  auto& list = events["frames"].emplace_array();
  for (auto& f : frames) list.emplace_back(std::move(f));
  auto sent = fake_call(socket, "Fake.frames", std::move(events));
  co_await std::move(sent);
  boost::json::object mode;
  mode["mode"] = answer ? "answer" : "silent";
  auto set = fake_call(socket, "Fake.pageEnable", std::move(mode));
  co_await std::move(set);
  // This first read is thrown away. It takes the scripting calls above out of the log, so the read
  // after the attach holds the attach's own methods.
  auto reset = fake_call(socket, "Fake.methods", boost::json::object());
  co_await std::move(reset);
  Attached out;
  auto attaching = attach_page_target(socket, "T-1");
  out.session = co_await std::move(attaching);
  auto asking = fake_call(socket, "Fake.methods", boost::json::object());
  const boost::json::value methods = co_await std::move(asking);
  for (const auto& m : methods.at("methods").as_array()) out.methods.emplace_back(m.as_string());
  out.registered = cdp::target_has_cdp_session(*socket, "T-1");
  out.dialog = cdp::pending_dialog_for_target(*socket, "T-1");
  co_return out;
}

// The page domain is left alone while a dialog holds the page or another
// session has it; a failed enable keeps the session registered only when a
// dialog explains it, and a successful one clears a dialog of a session gone.
TEST(Attach, ThePageDomainIsEnabledOnlyWhereNoDialogOrSessionHoldsThePage) {
  const std::string opened = R"({"method":"Page.javascriptDialogOpening","sessionId":"S0","params":{"type":"alert"}})";
  // Ends session S0 but not the dialog, which is kept for the target. The last two cases rest on
  // that: the dialog outlives its session, until an answered Page.enable proves that the page is
  // no longer held.
  const std::string detached = R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S0","targetId":"T-1"}})";
  const std::vector<std::string> attach{"Target.attachToTarget"};
  const std::vector<std::string> enable{"Target.attachToTarget", "Page.enable"};
  struct Case {
    std::string name;
    bool known;
    std::vector<std::string> frames;
    bool answer;
    std::vector<std::string> methods;
    bool registered;
    bool dialog;
  } cases[] = {
      {"a dialog open on a live session", true, {opened}, true, attach, true, true},
      {"another session registered", true, {}, true, attach, true, false},
      {"nothing, the enable answers", false, {}, true, enable, true, false},
      {"nothing, the enable times out", false, {}, false, enable, false, false},
      {"a dialog of a session gone, the enable answers", true, {opened, detached}, true, enable, true, false},
      {"a dialog of a session gone, the enable times out", true, {opened, detached}, false, enable, true, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto got = run_clocked(rig.io, *rig.clock, attach_on_fake(rig, c.known, c.frames, c.answer));
    // The attach itself succeeds in every case, the time-outs included; a failed enable shows only
    // in whether the session stays registered. The new session is S1 even where S0 is already
    // known.
    ASSERT_TRUE(got.session) << c.name << ": " << got.session.error().message;
    EXPECT_EQ(*got.session, "S1") << c.name;
    EXPECT_EQ(got.methods, c.methods) << c.name;
    EXPECT_EQ(got.registered, c.registered) << c.name;
    EXPECT_EQ(got.dialog.has_value(), c.dialog) << c.name;
  }
  Rig rig;
  auto connecting = cdp::connect_cdp_socket(cdp::kCdpConnectTimeout, rig.fake.url(), rig.clock);
  auto socket = run_clocked(rig.io, *rig.clock, std::move(connecting));
  ASSERT_TRUE(socket);
  // The fake answers the attach to this target without a session id. That has to become a refusal,
  // as a session without an id could not be addressed by any later command.
  auto nameless = run_clocked(rig.io, *rig.clock, attach_page_target(*socket, "X"));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().kind, BrowserErrorKind::browser_tab_not_found);
  EXPECT_EQ(nameless.error().message, "attach to X returned no sessionId");
}

}  // namespace
}  // namespace quv::browser
