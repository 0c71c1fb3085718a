// The client against a real headless Chromium, compared where it can be with
// the npm client's view of the same browser.

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/claim.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/discovery.hpp"
#include "driver/browser/cdp/emulation.hpp"

namespace quv::browser::cdp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::Chromium;
using testing::oracle;
using testing::text_or_error;
using velmoran::Result;
using velmoran::test_support::ManualClock;
using velmoran::test_support::run;

// The id of the browser's first page.
std::string page_target(const json::value& targets) {
  // Entries of other types that come earlier in the list are passed over. at() throws if a reply
  // lacks one of these members.
  for (const auto& info : targets.at("targetInfos").as_array()) {
    if (info.at("type") == "page") return std::string(info.at("targetId").as_string());
  }
  // An empty id stands for a browser without a page; callers have to test for it before they build
  // a command from it.
  return "";
}

// Attaches to the page in flat mode: the session's id.
asio::awaitable<std::string> attach(CdpSocketRef socket, std::string target) {
  json::object params;
  params["targetId"] = target;
  // In flat mode the session's messages travel on the browser socket itself, marked with the
  // session's id, so later calls reuse this socket and just pass the id along.
  params["flatten"] = true;
  auto attached = co_await call_cdp(socket, "Target.attachToTarget", std::move(params));
  // A failed attach also comes back as an empty id. The failure's text is dropped, so callers can
  // report only that there is no session.
  co_return attached ? std::string(attached->at("sessionId").as_string()) : "";
}

TEST(Chromium, AnswersAsTheReferenceClientSeesIt) {
  Chromium browser;
  std::optional<std::string> discovered;
  // Filled inside the coroutine and compared after run(), where ASSERT_TRUE may return from the
  // test body.
  Result<json::value> targets, window, nope;
  json::value reference;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    discovered = co_await discover_devtools_endpoint(browser.port());
    auto socket = co_await open_cdp_socket(browser.url());
    CDP_CO_ASSERT(socket, socket.error().message);
    // A new browser still names its pages for a moment: the reference's view
    // counts when ours did not change around it.
    for (int tries = 0; tries < 20; ++tries) {
      targets = co_await call_cdp(*socket, "Target.getTargets", json::object{});
      CDP_CO_ASSERT(targets, targets.error().message);
      const auto target = page_target(*targets);
      CDP_CO_ASSERT(!target.empty(), "no page");
      json::object params;
      params["targetId"] = target;
      window = co_await call_cdp(*socket, "Browser.getWindowForTarget", std::move(params));
      // Method and parameters alternate in the arguments, and the answers come back as one array
      // in that order: index 0 holds the targets, index 1 the window. The call blocks this thread
      // until the node process has ended, so no coroutine runs meanwhile.
      reference = oracle({"send", browser.url(), "Target.getTargets", "{}", "Browser.getWindowForTarget",
                          R"({"targetId":")" + target + "\"}"});
      // Equal lists before and after the oracle's run mean that it saw the same state. If twenty
      // tries bring no such pair, the last values stay and the comparisons below decide.
      auto after = co_await call_cdp(*socket, "Target.getTargets", json::object{});
      if (after && *after == *targets) break;
    }
    nope = co_await call_cdp(*socket, "Nope.x", json::object{});
  });
  // Discovery was given the port alone, whereas browser.url() carries the path that Chromium wrote
  // into its profile, so equality shows that discovery found the path by itself.
  EXPECT_EQ(discovered.value_or(""), browser.url());
  EXPECT_EQ(discovered.value_or(""), oracle({"version", std::to_string(browser.port())}).as_string());
  // If the coroutine ended early, reference is still null and this stops the test before at()
  // could throw on it.
  ASSERT_TRUE(targets && reference.is_array());
  EXPECT_EQ(*targets, reference.at(0));
  EXPECT_EQ(text_or_error(window), json::serialize(reference.at(1)));
  // call_cdp puts the method and the code in front of the browser's own message, which starts
  // after the colon.
  EXPECT_EQ(text_or_error(nope), "error: CDP Nope.x failed (-32601): 'Nope.x' wasn't found");
}

TEST(Chromium, TracksAPagesDialogAndKeepsItWhenTheSessionDetaches) {
  Chromium browser;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    // The alert's evaluation never answers: its wait ends on this clock.
    auto clock = std::make_shared<ManualClock>();
    auto socket = co_await connect_cdp_socket(kCdpConnectTimeout, browser.url(), clock);
    CDP_CO_ASSERT(socket, socket.error().message);
    auto targets = co_await call_cdp(*socket, "Target.getTargets", json::object{});
    CDP_CO_ASSERT(targets, targets.error().message);
    const auto target = page_target(*targets);
    const auto session = co_await attach(*socket, target);
    CDP_CO_ASSERT(!session.empty(), "no session");
    // The checks below ask by target, while a flat session's events name the session, so the pair
    // is recorded before the dialog opens.
    register_cdp_session(**socket, session, target);
    EXPECT_TRUE(target_has_cdp_session(**socket, target));
    // Chromium sends Page events only to a session that has enabled the domain; without this the
    // first loop below would wait for an event that does not come.
    auto enabled = co_await send_cdp_command(*socket, "Page.enable", json::object{}, session, std::chrono::seconds(30));
    EXPECT_TRUE(enabled) << enabled.error().message;

    // Subscribed before the alert is raised, so that its opening event cannot slip past.
    auto events = subscribe_cdp_events(**socket);
    json::object alert;
    alert["expression"] = "alert('hello')";
    // The alert holds up its own evaluation, so awaiting the call here would keep the test from
    // reaching the loop that looks for the dialog.
    auto evaluating = testing::start(io.get_executor(), call_cdp(*socket, "Runtime.evaluate", std::move(alert), session));
    for (;;) {
      auto event = co_await events.next();
      CDP_CO_ASSERT(event, "the socket ended before the dialog opened");
      if (event->method == "Page.javascriptDialogOpening") break;
    }
    // The same dialog is expected again after the detach, with only the fourth member turned from
    // false to true.
    EXPECT_EQ(pending_dialog_for_target(**socket, target), (PendingDialog{"alert", session, 1, false, "about:blank"}));

    json::object detach;
    detach["sessionId"] = session;
    EXPECT_TRUE(co_await call_cdp(*socket, "Target.detachFromTarget", std::move(detach)));
    // The checks after this loop depend on the detach event having been handled, so the test waits
    // for the event and not just for the command's reply.
    for (;;) {
      auto event = co_await events.next();
      CDP_CO_ASSERT(event, "the socket ended before the session detached");
      if (event->method == "Target.detachedFromTarget") break;
    }
    EXPECT_EQ(pending_dialog_for_target(**socket, target), (PendingDialog{"alert", session, 1, true, "about:blank"}));
    // The target has lost its session although its dialog is still remembered: the two are tracked
    // apart.
    EXPECT_FALSE(target_has_cdp_session(**socket, target));
    // Nothing else moves this clock, so without the step the evaluation would stay pending. The
    // ten seconds of eventually() run on the real clock and are not affected.
    clock->advance(kCdpCommandTimeout);
    EXPECT_TRUE(co_await testing::eventually([&] { return evaluating->has_value(); }));
  });
}

TEST(Chromium, ReducedMotionIsWhatAnotherClientOfThePageSees) {
  Chromium browser;
  const std::string query = "matchMedia('(prefers-reduced-motion: reduce)').matches";
  std::string page_url;
  std::vector<bool> seen;
  EmulationOutcome missing;
  std::optional<std::string> after_clear, after_missing;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open_cdp_socket(browser.url());
    CDP_CO_ASSERT(socket, socket.error().message);
    auto targets = co_await call_cdp(*socket, "Target.getTargets", json::object{});
    CDP_CO_ASSERT(targets, targets.error().message);
    const auto target = page_target(*targets);
    // The page's own endpoint lets the oracle's client look at the page over a connection separate
    // from the session that sets the emulation.
    page_url = "ws://127.0.0.1:" + std::to_string(browser.port()) + "/devtools/page/" + target;
    const auto session = co_await attach(*socket, target);
    CDP_CO_ASSERT(!session.empty(), "no session");

    // The last argument is false to emulate reduced motion and true to clear it: the page's query
    // reads true after this call and false after the next one.
    auto reduce = co_await set_reduced_motion_emulation(session, *socket, "tab-1", false);
    EXPECT_FALSE(reduce.error) << reduce.error->message;
    record_emulated_media(**socket, "tab-1", session);
    seen.push_back(oracle({"evaluate", page_url, query}).as_bool());
    auto restore = co_await set_reduced_motion_emulation(session, *socket, "tab-1", true);
    EXPECT_FALSE(restore.error) << restore.error->message;
    // The clearing call must also have dropped the record made for tab-1 above, hence the empty
    // result expected after run().
    after_clear = emulated_media_session(**socket, "tab-1");
    seen.push_back(oracle({"evaluate", page_url, query}).as_bool());

    // A record naming a session that does not exist, planted so that the failing call has
    // something to remove.
    record_emulated_media(**socket, "tab-2", "gone");
    missing = co_await set_reduced_motion_emulation("gone", *socket, "tab-2", false);
    after_missing = emulated_media_session(**socket, "tab-2");
  });
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_FALSE(after_clear);
  EXPECT_TRUE(missing.session_missing);
  // value_or turns an absent error into the text "none", so a call that wrongly succeeds fails the
  // comparison instead of reading an empty optional.
  EXPECT_EQ(missing.error.value_or(velmoran::Error("none")).message,
            "CDP Emulation.setEmulatedMedia failed (-32001): Session with given id not found.");
  EXPECT_FALSE(after_missing);
}

TEST(Chromium, TheUsersOwnBrowserIsClaimedJoinedAndTakenOver) {
  Chromium ours;
  Chromium users;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = new_socket_registry(io.get_executor(), velmoran::time::steady_clock(io.get_executor()));
    // Opens a plain socket to the first browser and leaves it in the registry; the takeover at the
    // end needs this entry.
    auto owned = co_await check_endpoint_ownership(registry, ours.url());
    CDP_CO_ASSERT(owned, owned.error().message);

    // The registry has no entry for this URL yet, so generation 1 connects anew.
    auto claiming = claim_approved_socket(registry, users.url(), 1);
    auto claimed = co_await claiming.wait();
    CDP_CO_ASSERT(claimed, claimed.error().message);
    EXPECT_TRUE(is_existing_profile_socket(**claimed));
    auto refused = co_await call_cdp(*claimed, "Page.printToPDF", json::object{});
    // The wording is the client's policy speaking: a refusal by the browser would read "CDP
    // Page.printToPDF failed" with a code.
    EXPECT_EQ(text_or_error(refused),
              "error: existing-profile CDP policy refused method Page.printToPDF; the reviewed personal-profile "
              "command set cannot be bypassed");
    auto joining = claim_approved_socket(registry, users.url(), 2);
    auto joined = co_await joining.wait();
    // The second generation gets the very same socket, not a second connection. value_or(nullptr)
    // makes a failed claim show up as a mismatch.
    EXPECT_EQ(joined.value_or(nullptr), *claimed);
    EXPECT_TRUE(co_await require_grant_socket(registry, users.url(), 2));

    // The driver's own browser is untouched by all of it.
    EXPECT_FALSE(is_existing_profile_socket(**owned));
    EXPECT_TRUE(co_await call_cdp(*owned, "Target.getTargets", json::object{}));
    auto again = co_await check_endpoint_ownership(registry, ours.url());
    EXPECT_EQ(again.value_or(nullptr), *owned);

    // A plain socket already open to a browser is taken over, for every holder.
    auto taking = claim_approved_socket(registry, ours.url(), 3);
    auto taken = co_await taking.wait();
    EXPECT_EQ(taken.value_or(nullptr), *owned);
    // The mark sits on the socket object, so the holder that opened it as a plain one is
    // restricted from now on too.
    EXPECT_TRUE(is_existing_profile_socket(**owned));
    auto plain_again = co_await check_endpoint_ownership(registry, ours.url());
    EXPECT_EQ(plain_again ? "ok" : plain_again.error().message,
              "this DevTools endpoint is owned by a first-class existing-profile attachment");
  });
}

TEST(Chromium, ABrowserThatEndsFailsWaitingCommandsAndEndsSubscriptions) {
  Chromium browser;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto socket = co_await open_cdp_socket(browser.url());
    CDP_CO_ASSERT(socket, socket.error().message);
    auto targets = co_await call_cdp(*socket, "Target.getTargets", json::object{});
    CDP_CO_ASSERT(targets, targets.error().message);
    const auto session = co_await attach(*socket, page_target(*targets));
    auto events = subscribe_cdp_events(**socket);
    json::object forever;
    forever["expression"] = "new Promise(() => {})";
    // With awaitPromise the reply waits for a promise that never settles, so the end of the socket
    // is what must finish this command.
    forever["awaitPromise"] = true;
    auto waiting = testing::start(io.get_executor(), call_cdp(*socket, "Runtime.evaluate", std::move(forever), session));
    // Lets the started command go out first: kill() blocks this thread until the browser is gone.
    co_await testing::pause();
    browser.kill();
    EXPECT_TRUE(co_await testing::eventually([&] { return waiting->has_value(); }));
    EXPECT_EQ(text_or_error(waiting->value_or(Result<json::value>())), "error: CDP socket closed during Runtime.evaluate");
    EXPECT_FALSE(co_await events.next());
    EXPECT_TRUE(cdp_socket_closed(**socket));
  });
}

}  // namespace
}  // namespace quv::browser::cdp
