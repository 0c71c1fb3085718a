/*
 * Drives the browser engine through simulated platforms, a clock moved by hand and a scripted
 * DevTools endpoint, and checks what callers see: results, exact error texts, and what is left on
 * disk and in the engine. Most engine tests build a `Rig`, shape its `sim` (a launcher, a spawned
 * endpoint, a password prompt), run one coroutine to its end on `rig.io`, then read the backoff,
 * the owned browsers or the gates. Launch tests point the profile root variable at a temporary
 * directory first, so an empty directory afterwards shows that a fresh profile was removed. The
 * binding store and the window correlation are tested directly, without an engine.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>

#include "base/async_test_support.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "driver/browser/browser_test_support.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/profile.hpp"
#include "driver/browser/targets.hpp"
#include "driver/browser/testing/sim_platform.hpp"

namespace quv::browser {
namespace {

namespace stdfs = std::filesystem;
using testing::run;
using testing::ScopedVariable;
using velmoran::test_support::TempDir;

using Rig = testing::SimEngine;

// Launch is allowed and the session is "s", so what a test sees depends on the platform and the
// backoff and not on a missing consent. `name` is left out for fresh profiles.
PrepareRequest launch(ProfileMode mode, std::optional<std::string> name = std::nullopt) {
  PrepareRequest r;
  r.session_key = "s";
  r.allow_launch = true;
  r.profile = PrepareProfile{mode, std::move(name)};
  return r;
}

// The pause starts at the third failure in a row and lasts 30 s; a fourth failure makes it 60 s.
// The clock moves only when the test advances it, so both edges of each pause can be checked
// exactly.
TEST(Prepare, ThreeFailedLaunchesBackOffForThirtySeconds) {
  TempDir root;
  // `root` is declared first, so it outlives the variable that points at it.
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  Rig rig;
  for (int i = 0; i < 3; ++i) {
    // With no launcher scripted, the simulated platform fails each launch with `launch_failure`,
    // and that text must reach the caller unchanged.
    auto failed = run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, rig.sim->launch_failure);
  }
  // A failed fresh profile leaves nothing behind.
  EXPECT_TRUE(stdfs::is_empty(root.path()));
  // 29.5 s of the 30 s have gone. The 0.5 s left is reported as 1 s: the wait is rounded up, so a
  // caller is not told 0 s while launches are still refused.
  rig.clock->advance(std::chrono::milliseconds(29500));
  auto refused = run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Quv Driver stopped launching isolated browsers after 3 failed launches in a row (last failure: " +
                rig.sim->launch_failure + "). Fix the cause before retrying; the next launch is allowed in 1s.");
  // The detail is compared as serialised text, so the order of its keys counts as well as their
  // values.
  EXPECT_EQ(boost::json::serialize(*refused.error().detail),
            R"({"reason":"isolated_launch_backoff","consecutive_failures":3,"retry_after_seconds":1,"last_failure":")" +
                rig.sim->launch_failure + "\"}");
  // The refused call did not reach the platform: the count is still that of the three failures.
  EXPECT_EQ(rig.sim->launches, 3);
  // This makes exactly 30 s since the third failure, and the launch goes through: the end of the
  // pause already counts as allowed.
  rig.clock->advance(std::chrono::milliseconds(500));
  auto fourth = run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new)));
  EXPECT_EQ(rig.sim->launches, 4);
  // The fourth failure in a row doubles the pause.
  rig.clock->advance(std::chrono::seconds(59));
  // `check_launch_backoff` gives a true result when a launch may start. At 59 s after the fourth
  // failure it still refuses; one second later, at exactly 60 s, it allows.
  EXPECT_FALSE(check_launch_backoff(rig.engine, rig.clock->now()));
  rig.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(check_launch_backoff(rig.engine, rig.clock->now()));
}

// Two separate conditions are checked in order: first the permission to launch, then a profile
// mode. A default request fails the first; with `allow_launch` set it fails the second. Neither
// gets as far as a launch.
TEST(Prepare, RefusesWithoutLaunchOrProfile) {
  Rig rig;
  PrepareRequest none;
  auto setup = run(rig.io, prepare_isolated_profile(rig.engine, none));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().kind, BrowserErrorKind::browser_requires_setup);
  none.allow_launch = true;
  auto consent = run(rig.io, prepare_isolated_profile(rig.engine, none));
  ASSERT_FALSE(consent);
  EXPECT_EQ(consent.error().message, "acting setup requires profile.mode=isolated_new or isolated_named");
  EXPECT_EQ(rig.sim->launches, 0);
}

// The file is accepted with a port on the first line and a browser path with an id on the second.
// Carriage returns are dropped and text after the second line is ignored. A port of 65536 does not
// fit 16 bits, a leading plus sign is refused, and so are a page path and a browser path without
// an id.
TEST(Prepare, PortFileNeedsBothLines) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"9222\n/devtools/browser/abc\n", 9222},
      {"9222\r\n/devtools/browser/abc\r\nmore", 9222},
      {"9222\n", std::nullopt},
      {"9222", std::nullopt},
      {"65536\n/devtools/browser/abc\n", std::nullopt},
      {"+9222\n/devtools/browser/abc\n", std::nullopt},
      {"9222\n/devtools/page/abcdefgh\n", std::nullopt},
      {"9222\n/devtools/browser\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A refused file is mapped to an empty optional, so accepted and refused cases share one
    // comparison.
    auto parsed = parse_port_file(c.text);
    EXPECT_EQ(parsed ? std::optional(parsed->port) : std::nullopt, c.port) << c.text;
  }
}

// A loopback port something listens on, for the port file to name.
class Listener {
 public:
  // The socket listens but nothing accepts; the backlog is enough for a connection attempt to
  // succeed. If the constructor throws, `fd_` is already built and so is still destroyed.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zero-initialising leaves the port at 0, which makes the kernel pick a free one at bind time.
    // Tests running side by side therefore do not compete for a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The order matters: `getsockname` can report the chosen port only after the bind, and it
    // overwrites `address` with it. Each step runs only if the one before it succeeded.
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    // The kernel reports the port in network byte order; the port file and the URLs need the
    // host's number.
    port = ntohs(address.sin_port);
  }
  std::uint16_t port = 0;

 private:
  velmoran::proc::Fd fd_;
};

// A launched browser the test scripts: how it has ended by the first look,
// if at all, and what was done to it.
struct ScriptedBrowser : IsolatedBrowserProcess {
  // `ended` is fixed here for the object's whole life: empty stands for a browser that keeps
  // running, a value for one that had ended before the first look.
  ScriptedBrowser(std::int64_t pid, std::optional<ExitStatus> ended) : pid(pid), ended(ended) {}
  [[nodiscard]] std::int64_t id() const override { return pid; }
  velmoran::Result<std::optional<ExitStatus>> try_wait() override { return ended; }
  // Killing just sets the flag. `try_wait` goes on giving the scripted status, so a test that
  // wants to know about the kill must read `killed`.
  void kill() override { *killed = true; }
  // A browser scripted as still running reports an end by signal 9 with no exit code, as a killed
  // process would.
  ExitStatus wait() override { return ended.value_or(ExitStatus{std::nullopt, 9}); }
  velmoran::Result<void> run_with_browser_token(const std::function<void()>& work) override {
    work();
    return {};
  }
  std::int64_t pid;
  std::optional<ExitStatus> ended;
  // Shared, because the engine may destroy the browser during the call under test while the test
  // reads the flag afterwards.
  std::shared_ptr<bool> killed = std::make_shared<bool>(false);
};

// Every launch writes `port_file` into its profile (unless empty) and
// starts a browser that has ended so by the first look; the killed flag of
// the last one is kept.
void script_launches(testing::SimBrowserPlatform& sim, std::string port_file, std::optional<ExitStatus> ended,
                     std::shared_ptr<bool>& killed) {
  // `killed` is captured by reference, so the caller's pointer must outlive every launch made
  // through this launcher. It stays null until the first launch, and tests dereference it only
  // after one. The other two are copied.
  sim.launcher = [port_file, ended, &killed](const ProcessCommand&, const stdfs::path& profile)
      -> BrowserResult<std::unique_ptr<IsolatedBrowserProcess>> {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the launch returns and the first poll can read it.
    if (!port_file.empty()) std::ofstream(profile / "DevToolsActivePort") << port_file;
    auto browser = std::make_unique<ScriptedBrowser>(4242, ended);
    // The flag is taken before the browser is handed over, since ownership then passes to the
    // caller.
    killed = browser->killed;
    return browser;
  };
}

// The launched process, pid 4242, has already exited with code 0, while the endpoint belongs to
// pid 4243. The result must name 4243, and the clean exit must not count as a failed launch.
TEST(Prepare, ALauncherThatExitsCleanlyHandsTheEndpointToItsChildAndTheCountStartsAgain) {
  TempDir root;
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  Rig rig;
  // Two failures stay one short of the three that start a pause, so the launch below is still
  // allowed.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new))));

  Listener listener;
  const std::string url = "ws://127.0.0.1:" + std::to_string(listener.port) + "/devtools/browser/0b1c";
  std::shared_ptr<bool> killed;
  // The port file uses CRLF line ends; the URL expected below has no trace of them.
  script_launches(*rig.sim, std::to_string(listener.port) + "\r\n/devtools/browser/0b1c\r\n", ExitStatus{0, std::nullopt},
                  killed);
  // This is what the simulated platform reports as the endpoint of the launch's process tree. URL
  // and port agree with the port file, which is what lets the handover be accepted.
  rig.sim->spawned = SpawnedEndpoint{url, listener.port, 4243};
  auto prepared = run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new)));
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->lifecycle, Lifecycle::launched_isolated_browser);
  EXPECT_EQ(prepared->browser_pid, 4243);
  EXPECT_EQ(prepared->endpoint.url, url);
  EXPECT_EQ(prepared->endpoint.provenance,
            "driver-owned profile port file plus live loopback socket owner promoted from a short-lived launcher "
            "process");
  EXPECT_EQ(prepared->message,
            "Launched a separate driver-owned isolated Chromium process; no existing browser process was modified or "
            "terminated.");
  EXPECT_TRUE(prepared->side_effects.launched_browser);
  EXPECT_TRUE(prepared->side_effects.created_profile);
  EXPECT_FALSE(prepared->side_effects.reused_driver_profile);
  // The launcher ended by itself, and a successful handover does not kill it.
  EXPECT_FALSE(*killed);

  // The success cleared the two failures before it: two more do not stop launches.
  rig.sim->launcher = nullptr;
  // Without the reset these would be the third and fourth failures in a row, and the check below
  // would refuse.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new))));
  EXPECT_TRUE(check_launch_backoff(rig.engine, rig.clock->now()));
}

// A launch that never shows a usable endpoint is stopped, counted, and its
// fresh profile goes; the polls run on a clock that moves by itself.
TEST(Prepare, ALaunchWithoutAnEndpointIsStoppedAndItsFreshProfileGoes) {
  TempDir root;
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  // One listener serves all cases, so the port in the file is live even where the launch must
  // fail; the failures come from the file's content or from who owns the port.
  Listener listener;
  const std::string port = std::to_string(listener.port);
  const std::string path = "/devtools/browser/0b1c";
  struct Case {
    std::string port_file;
    std::optional<ExitStatus> ended;
    std::optional<SpawnedEndpoint> spawned;
    std::string message;
  };
  const std::string timeout = "isolated browser did not expose a loopback DevTools endpoint before timeout";
  // An exit with code 3 fails at once with that code, while an exit with code 0 is polled until
  // the time-out, since a child may still bring up the endpoint. In the last case port and pid fit
  // but the path ends in "other" instead of "0b1c", and that mismatch alone is enough to refuse.
  const Case cases[] = {
      {"", ExitStatus{3, std::nullopt}, std::nullopt, "isolated browser exited before exposing DevTools (exit code: 3)"},
      {port + "\n", std::nullopt, std::nullopt, timeout},
      {"65536\n" + path + "\n", std::nullopt, std::nullopt, timeout},
      {port + "\n/devtools/page/0b1c\n", std::nullopt, std::nullopt, timeout},
      {port + "\n", ExitStatus{0, std::nullopt}, std::nullopt,
       "isolated browser launcher exited cleanly, but its process tree did not expose a loopback DevTools endpoint "
       "before timeout"},
      // The port file is good, but the listener belongs to no process of the launch.
      {port + "\n" + path + "\n", std::nullopt, std::nullopt,
       "the isolated browser profile endpoint did not match live loopback socket ownership"},
      {port + "\n" + path + "\n", std::nullopt, SpawnedEndpoint{"ws://127.0.0.1:" + port + "/devtools/browser/other",
                                                                  listener.port, 4242},
       "the isolated browser profile endpoint did not match live loopback socket ownership"},
  };
  for (const auto& c : cases) {
    // Each case gets its own context, clock and engine, so the failure count starts at 0 and must
    // be exactly 1 after one launch. The context is declared before the engine that uses its
    // executor and so outlives it.
    boost::asio::io_context io;
    auto clock = std::make_shared<velmoran::test_support::ManualClock>(true);
    auto sim = std::make_shared<testing::SimBrowserPlatform>();
    BrowserEngine engine{sim, clock, cdp::new_socket_registry(io.get_executor(), clock), io.get_executor()};
    std::shared_ptr<bool> killed;
    script_launches(*sim, c.port_file, c.ended, killed);
    sim->spawned = c.spawned;
    auto failed = run(io, prepare_isolated_profile(engine, launch(ProfileMode::isolated_new)));
    ASSERT_FALSE(failed) << c.port_file;
    EXPECT_EQ(failed.error().message, c.message) << c.port_file;
    EXPECT_EQ(failed.error().kind, BrowserErrorKind::browser_route_unavailable);
    // The kill is expected in every case, including those where the process had already exited.
    EXPECT_TRUE(*killed) << c.port_file;
    EXPECT_TRUE(stdfs::is_empty(root.path())) << c.port_file;
    EXPECT_EQ(engine.backoff.consecutive_failures, 1u) << c.port_file;
    // The stored failure is the same text the caller got; a later backoff refusal quotes it.
    EXPECT_EQ(engine.backoff.last_failure, c.message);
  }
}

// A password prompt that is already open stops a launch before it starts and
// counts nothing; one that appears while the browser starts ends that
// browser and stops launches at once.
TEST(Prepare, APasswordPromptStopsTheLaunch) {
  TempDir root;
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  Rig rig;
  // The prompt is up before the call, so the refusal must come ahead of any launch: the launch
  // count and the failure count both stay at 0.
  rig.sim->security_prompt = true;
  auto open = run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new)));
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().message.starts_with("A Keychain or password prompt is open")) << open.error().message;
  EXPECT_EQ(boost::json::serialize(*open.error().detail), R"({"reason":"security_prompt_open"})");
  EXPECT_EQ(rig.sim->launches, 0);
  EXPECT_EQ(rig.engine.backoff.consecutive_failures, 0u);

  rig.sim->security_prompt = false;
  std::shared_ptr<bool> killed;
  // An empty port file text and no exit status give a browser that runs but shows no endpoint, so
  // the call is still waiting for one when the prompt is noticed.
  script_launches(*rig.sim, "", std::nullopt, killed);
  // The scripted launcher is copied before it is replaced. A wrapper that called
  // `rig.sim->launcher` instead would call itself without end.
  auto start = rig.sim->launcher;
  // Raising the prompt inside the launcher places it after the check made before a launch and
  // before the first look at the new browser.
  rig.sim->launcher = [&rig, start](const ProcessCommand& command, const stdfs::path& profile) {
    rig.sim->security_prompt = true;
    return start(command, profile);
  };
  auto appeared = run(rig.io, prepare_isolated_profile(rig.engine, launch(ProfileMode::isolated_new)));
  ASSERT_FALSE(appeared);
  EXPECT_TRUE(appeared.error().message.starts_with("A Keychain or password prompt appeared")) << appeared.error().message;
  EXPECT_EQ(boost::json::serialize(*appeared.error().detail), R"({"reason":"security_prompt_appeared"})");
  EXPECT_TRUE(*killed);
  EXPECT_TRUE(stdfs::is_empty(root.path()));
  // One launch takes the count from 0 straight to 3, the number at which launches pause, instead
  // of to 1.
  EXPECT_EQ(rig.engine.backoff.consecutive_failures, 3u);
  // With the prompt gone, the refusal that follows can come only from the backoff. It lasts 30 s,
  // the same as after three ordinary failures.
  rig.sim->security_prompt = false;
  EXPECT_FALSE(check_launch_backoff(rig.engine, rig.clock->now()));
  rig.clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(check_launch_backoff(rig.engine, rig.clock->now()));
}

// Bounds are set only together with a window, so a page without a window has neither. The id falls
// back to the title, which lets the cases name the page they expect by its title. It reads
// `c.title`, since `title` has been moved from by then.
PageTargetCandidate page(std::optional<std::int64_t> window, std::string title, std::string id = "") {
  PageTargetCandidate c;
  c.cdp_window_id = window;
  if (window) c.cdp_bounds = Bounds{40, 40, 900, 640};
  c.title = std::move(title);
  c.cdp_target_id = id.empty() ? c.title : id;
  return c;
}

// The native window's title is "B - Chromium" in every case. A lone page without a window is taken
// although its title "A" does not fit, but two such pages give nothing even though one is titled
// "B". Among tabs of one window the title decides; with pages in two windows nothing is chosen,
// although "B" would fit.
TEST(Correlation, OneWindowOnePageOrNothing) {
  struct Case {
    std::string name;
    std::vector<PageTargetCandidate> candidates;
    bool single;
    std::optional<std::string> chosen;
  } cases[] = {
      {"not single", {page(1, "A")}, false, std::nullopt},
      {"one page without window", {page(std::nullopt, "A")}, true, "A"},
      {"two pages without window", {page(std::nullopt, "A"), page(std::nullopt, "B")}, true, std::nullopt},
      {"tabs of one window: the titled one", {page(1, "A"), page(1, "B")}, true, "B"},
      {"two windows", {page(1, "A"), page(2, "B")}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = correlate_native_window("B - Chromium", c.candidates, c.single);
    EXPECT_EQ(chosen ? std::optional(chosen->cdp_target_id) : std::nullopt, c.chosen) << c.name;
  }
  // An empty title is in every window title: the first page keeps its window.
  auto kept = group_candidates_by_window("B", {page(1, ""), page(1, "B")});
  // Two tabs of window 1 are reduced to one candidate for that window.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].title, "");
}

// The page sits at 40, 40, 900, 640. The first bounds are off by exactly 8 on each value, up or
// down, and still match; 48.5 is off by 8.5 on one value and fails although the other three are
// equal. A page without bounds matches nothing.
TEST(Correlation, BoundsMatchWithinEightOnEverySide) {
  auto c = page(1, "A");
  EXPECT_TRUE(bounds_match_exactly(c, {48, 32, 908, 632}));
  EXPECT_FALSE(bounds_match_exactly(c, {48.5, 40, 900, 640}));
  EXPECT_FALSE(bounds_match_exactly(page(std::nullopt, "A"), {40, 40, 900, 640}));
  auto refusal = unsupported_engine_refusal(EngineFamily::gecko, BrowserProduct::firefox, "bind_native_window");
  EXPECT_EQ(boost::json::serialize(*refusal.detail),
            R"({"engine_family":"gecko","limitation":"remote_agent_requires_launch_time_enablement",)"
            R"("operation":"bind_native_window","product":"firefox","required_protocol":"webdriver_bidi"})");
}

// The scripted endpoint answers each command from its queue of replies.
TEST(Correlation, DiscoveryListsPagesWithTheirWindowsOrFailsWhole) {
  using boost::json::array;
  using boost::json::object;
  using boost::json::value;
  // `ok` and `error` build the two forms of a DevTools reply: an object with a result, or one with
  // a code and a message.
  const auto ok = [](value result) { return value(object{{"result", std::move(result)}}); };
  const auto error = [](int code, const char* message) {
    return value(object{{"error", object{{"code", code}, {"message", message}}}});
  };
  // A discovery asks for the target list once, so its queue holds a single reply.
  const auto targets = [&](const char* infos) { return array{ok(boost::json::parse(infos))}; };
  const value in_window = ok(boost::json::parse(R"({"windowId":7})"));
  // The negative top and the fractional width must come through unchanged.
  const value at = ok(boost::json::parse(R"({"bounds":{"left":0,"top":-8,"width":800.5,"height":600}})"));
  // Page "B" has neither title nor URL; it is still listed, with both left empty.
  const std::string two = R"({"targetInfos":[{"type":"page","targetId":"A","title":"a","url":"http://a.test/"},)"
                          R"({"type":"page","targetId":"B"}]})";
  const std::string cdp_route = "browser_route_unavailable: ";
  struct Case {
    std::string name;
    // Window replies are used one per page, in list order. Code -32601 keeps a page without a
    // window. Code -32000 drops the page when the message says the window was not found, but with
    // the message "busy" it fails the whole list, so the code alone does not decide.
    array listed, windows, bounds;
    std::string found;  // "id|title|url|window|bounds;...", or the failure
  } cases[] = {
      {"no window method", targets(two.c_str()), {error(-32601, "no such method"), error(-32601, "no such method")}, {},
       "A|a|http://a.test/||;B||||;"},
      {"a window that is gone is left out",
       targets(two.c_str()),
       {error(-32000, "Browser window not found"), in_window},
       {at},
       "B|||7|0,-8,800.5,600;"},
      {"only pages that are not the browser's own tools",
       targets(R"({"targetInfos":[{"type":"service_worker","targetId":"W"},{"type":"Page","targetId":"P"},)"
               R"("text",{"type":"page","targetId":"D","url":"devtools://devtools/inspector.html"},)"
               R"({"type":"page","targetId":"S","url":"devtools:","title":3}]})"),
       {error(-32601, "no such method")},
       {},
       "S||devtools:||;"},
      {"no pages", targets(R"({"targetInfos":[]})"), {}, {}, ""},
      {"no list", targets(R"({"targets":[]})"), {}, {}, cdp_route + "Target.getTargets returned no targetInfos array"},
      {"list refused", {error(-32000, "no")}, {}, {},
       cdp_route + "Target.getTargets failed: CDP Target.getTargets failed (-32000): no"},
      {"a numeric target id", targets(R"({"targetInfos":[{"type":"page","targetId":4}]})"), {}, {},
       cdp_route + "Target.getTargets returned a page without targetId"},
      {"another window failure stops the whole list",
       targets(two.c_str()),
       {in_window, error(-32000, "busy")},
       {at},
       cdp_route + "Browser.getWindowForTarget failed while proving the native window: CDP "
                   "Browser.getWindowForTarget failed (-32000): busy"},
      {"a fractional window id", targets(two.c_str()), {ok(boost::json::parse(R"({"windowId":3.5})"))}, {},
       cdp_route + "Browser.getWindowForTarget returned no windowId"},
      {"bounds refused", targets(two.c_str()), {in_window}, {error(-32000, "no")},
       cdp_route + "Browser.getWindowBounds failed while proving the native window: CDP "
                   "Browser.getWindowBounds failed (-32000): no"},
      {"no bounds object", targets(two.c_str()), {in_window}, {ok(boost::json::parse(R"({"bounds":[0,0,1,1]})"))},
       cdp_route + "Browser.getWindowBounds returned no bounds object"},
      {"a bound given as text", targets(two.c_str()), {in_window},
       {ok(boost::json::parse(R"({"bounds":{"left":0,"top":"0","width":1,"height":1}})"))},
       cdp_route + "Browser.getWindowBounds returned no numeric top"},
  };
  cdp::testing::FakeBrowser fake;
  // The checks inside use `CDP_CO_ASSERT` because gtest's `ASSERT_` macros contain a plain
  // `return`, which a coroutine does not allow.
  velmoran::test_support::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    auto connecting = cdp::open_cdp_socket(fake.url());
    auto socket = co_await std::move(connecting);
    CDP_CO_ASSERT(socket, "the scripted endpoint did not accept a socket");
    for (auto& c : cases) {
      // All three queues are sent for every case, also when a queue is empty, so each case states
      // its replies for every method.
      for (auto& [method, replies] : {std::pair{"Target.getTargets", &c.listed},
                                      std::pair{"Browser.getWindowForTarget", &c.windows},
                                      std::pair{"Browser.getWindowBounds", &c.bounds}}) {
        // The script goes over the same socket as the discovery and is awaited, so the replies are
        // in place before the first real command.
        auto scripting = cdp::call_cdp(*socket, "Fake.script", object{{"method", method}, {"replies", *replies}});
        (void)co_await std::move(scripting);
      }
      auto discovering = discover_page_targets(*socket);
      auto found = co_await std::move(discovering);
      // Success and failure are both turned into one string, so a single comparison covers them.
      // Page "B" in window 7 becomes "B|||7|0,-8,800.5,600;", while a failure reads as its code, a
      // colon and its message.
      std::string described;
      if (!found) {
        described = std::string(cdp::browser_error_code(found.error().kind)) + ": " + found.error().message;
      } else {
        for (const auto& p : *found) {
          described += p.cdp_target_id + "|" + p.title + "|" + p.url + "|" +
                       (p.cdp_window_id ? std::to_string(*p.cdp_window_id) : "") + "|" +
                       (p.cdp_bounds ? fmt::format("{},{},{},{}", p.cdp_bounds->left, p.cdp_bounds->top,
                                                   p.cdp_bounds->width, p.cdp_bounds->height)
                                     : "") +
                       ";";
        }
      }
      EXPECT_EQ(described, c.found) << c.name;
    }
  });
}

// An id is good only in the session that made it and only in its exact spelling. Removal goes by
// pid and connection generation together and takes no session, so it reaches the bindings of every
// session.
TEST(Bindings, IdsAreSessionScopedVersionFourUuids) {
  BindingStore store;
  BrowserBinding binding;
  binding.pid = 7;
  binding.tabs.emplace_back("tab-x", TabEntry{});
  // Inserting the same binding twice gives two ids: the store makes a new one per insert and does
  // not look for duplicates.
  const auto a = store.insert_binding("s1", binding);
  const auto b = store.insert_binding("s1", binding);
  EXPECT_NE(a, b);
  // The fixed 4 is the UUID version, and the [89ab] after the next dash is its variant.
  const std::regex shape("bt-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(store.lookup_binding("s1", b));
  auto other = store.lookup_binding("s2", a);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "target " + a +
                                       " is not a live binding in this session \xE2\x80\x94 re-run "
                                       "get_browser_state with pid + window_id");
  std::string upper = a;
  upper[3] = static_cast<char>(std::toupper(upper[3]));
  // Position 3 is the first hex digit after "bt-". If it is a decimal digit, upper-casing changes
  // nothing and the lookup would rightly succeed, so an "x" is added instead to get an id that
  // differs.
  EXPECT_FALSE(store.lookup_binding("s1", upper == a ? a + "x" : upper));
  binding.connection_generation = 2;
  // This binding has generation 2, so removing pid 7 at generation 0 must leave it and take the
  // one in "s1".
  const auto c = store.insert_binding("s2", binding);
  store.remove_generation_bindings(7, 0);
  EXPECT_FALSE(store.lookup_binding("s1", a));
  EXPECT_TRUE(store.lookup_binding("s2", c));
  binding.pid = 8;
  const auto other_pid = store.insert_binding("s1", binding);
  // The same pid at generation 2 now takes the binding in "s2"; the one for pid 8 also has
  // generation 2 and must stay.
  store.remove_generation_bindings(7, 2);
  EXPECT_FALSE(store.lookup_binding("s2", c));
  EXPECT_TRUE(store.lookup_binding("s1", other_pid)) << "another process at that generation stays";
}

// Clearing a tab's snapshot states forgets its refs and continuations in the
// store only; a continuation made under an older connection generation is
// stale even while its state is still stored.
TEST(Bindings, ClearingStatesAndOlderGenerationsMakeContinuationsStale) {
  BindingStore store;
  BrowserBinding binding;
  binding.connection_generation = 5;
  TabEntry tab;
  tab.tab_id = "tab-1";
  binding.tabs.emplace_back("tab-1", tab);
  const std::string target = store.insert_binding("s", binding);
  // Each state carries exactly one continuation, so a token identifies the state it was stored
  // with.
  const auto state_of = [](std::uint64_t generation, std::uint64_t seq, std::string token) {
    auto state = std::make_shared<SemanticState>();
    state->connection_generation = generation;
    state->snapshot_seq = seq;
    state->continuations[std::move(token)] = ContinuationState{};
    return state;
  };
  const std::string stale = "the semantic continuation is stale or does not belong to this session and tab";

  // The state is from generation 4 and the binding is at 5. Storing it succeeds; it is the lookup
  // that refuses the continuation.
  ASSERT_TRUE(store.store_snapshot_state("s", target, "tab-1", state_of(4, 1, "bc-old"), std::nullopt));
  auto older = store.lookup_semantic_continuation("s", target, "tab-1", "bc-old");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind, BrowserErrorKind::browser_ref_stale);
  EXPECT_EQ(older.error().message, stale);

  // The pair given with the state becomes the tab's title and address, which the checks after the
  // clearing rely on.
  ASSERT_TRUE(store.store_snapshot_state("s", target, "tab-1", state_of(5, 2, "bc-now"),
                                         std::pair<std::string, std::string>{"Title", "https://a.test/"}));
  ASSERT_TRUE(store.lookup_semantic_continuation("s", target, "tab-1", "bc-now"));
  // Taken before the clearing, to show later that a looked-up binding is a copy and does not
  // follow the store.
  const auto before = store.lookup_binding("s", target);
  ASSERT_TRUE(before);

  // Unknown session, target or tab: nothing changes.
  store.clear_tab_semantic_states("other", target, "tab-1");
  store.clear_tab_semantic_states("s", "bt-none", "tab-1");
  store.clear_tab_semantic_states("s", target, "tab-2");
  EXPECT_TRUE(store.lookup_semantic_continuation("s", target, "tab-1", "bc-now"));

  store.clear_tab_semantic_states("s", target, "tab-1");
  auto cleared = store.lookup_semantic_continuation("s", target, "tab-1", "bc-now");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, stale);
  const auto after = store.lookup_binding("s", target);
  ASSERT_TRUE(after);
  // The pointer leads into `after`, so it is good only while that copy lives.
  const TabEntry* kept = find_tab(*after, "tab-1");
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->semantic_states.empty());
  // Clearing drops the snapshot states and leaves the rest of the tab as it was.
  EXPECT_EQ(kept->title, "Title");
  EXPECT_EQ(kept->url, "https://a.test/");
  // Two states were stored, yet the copy holds one: the state from generation 4 was already gone
  // when the copy was made.
  EXPECT_EQ(find_tab(*before, "tab-1")->semantic_states.size(), 1u) << "a copy taken earlier keeps its states";

  // An unknown tab has its own error kind, so a caller can tell it from a continuation that has
  // gone stale.
  auto no_tab = store.lookup_semantic_continuation("s", target, "tab-2", "bc-now");
  ASSERT_FALSE(no_tab);
  EXPECT_EQ(no_tab.error().kind, BrowserErrorKind::browser_tab_not_found);
  EXPECT_EQ(no_tab.error().message, "tab tab-2 is not known for target " + target);
}

// A launched browser that only counts what is done to it.
struct CountedProcess final : IsolatedBrowserProcess {
  // Kills and waits are counted apart, so a test can tell a process that was killed and then
  // waited for from one that was only killed.
  int kills = 0, waits = 0;
  [[nodiscard]] std::int64_t id() const override { return 4242; }
  // An empty status means the process is still running, so code that ends it has to use `kill`.
  velmoran::Result<std::optional<ExitStatus>> try_wait() override { return std::optional<ExitStatus>{}; }
  void kill() override { ++kills; }
  ExitStatus wait() override {
    ++waits;
    return {0, std::nullopt};
  }
  velmoran::Result<void> run_with_browser_token(const std::function<void()>& work) override {
    work();
    return {};
  }
};

// The launched process is ended through its own handle whatever now holds
// the recorded pid, and its fresh profile goes with it.
TEST(SessionEnd, AnIsolatedBrowsersFreshProfileGoesEvenWhenItsBrowserIsGone) {
  TempDir root;
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  Rig rig;
  struct Case {
    const char* name;
    std::uint64_t start_time;  // the simulated platform reads 1
    int kills;
  };
  // The platform reads start time 1. A recorded 2 means that the pid now belongs to another
  // process, yet one kill is expected in both cases, because the handle still names the process
  // that was launched.
  for (const Case& c : {Case{"the same browser runs", 1, 1}, Case{"another process has its pid", 2, 1}}) {
    auto owned = resolve_owned_profile_dir(PrepareProfile{ProfileMode::isolated_new, std::nullopt});
    ASSERT_TRUE(owned) << owned.error().message;
    auto process = std::make_shared<CountedProcess>();
    OwnedIsolatedBrowser browser;
    browser.fingerprint = ProcessFingerprint{4242, c.start_time, rig.sim->executable};
    browser.profile = *owned;
    browser.sessions = {"s"};
    browser.process = process;
    browser.pid = 4242;
    {
      // The block releases the lock before the session is ended. That runs on this same thread,
      // which cannot take a `std::mutex` it already holds.
      std::lock_guard lock(rig.engine.owned_mutex);
      rig.engine.owned.push_back(std::move(browser));
    }
    EXPECT_EQ(run(rig.io, end_browser_session(rig.engine, "s")), std::nullopt) << c.name;
    EXPECT_EQ(process->kills, c.kills) << c.name;
    // One wait per kill: the ended process is also collected.
    EXPECT_EQ(process->waits, c.kills) << c.name;
    EXPECT_TRUE(stdfs::is_empty(root.path())) << c.name;
  }
}

// A browser a launcher handed over to is no child of ours: it goes with the
// session only while its start time still proves it, and so does its
// launcher through its own handle.
TEST(SessionEnd, AHandedOverBrowserIsKilledOnlyWhileItsStartTimeProvesIt) {
  Rig rig;
  for (const bool proven : {true, false}) {
    // A real child stands in for the handed-over browser, because this end goes by pid and start
    // time and not through a handle the test could script.
    auto stand_in = velmoran::proc::Child::spawn({"sleep", "600"});
    ASSERT_TRUE(stand_in) << stand_in.error().full();
    const auto started = velmoran::proc::start_time(stand_in->pid());
    ASSERT_TRUE(started);
    auto launcher = std::make_shared<CountedProcess>();
    OwnedIsolatedBrowser browser;
    browser.pid = stand_in->pid();
    // Adding 1 to the start time makes the record describe some other process, so the browser must
    // be left alone. `browser.pid` has to be set before this line, which reads it.
    browser.fingerprint = ProcessFingerprint{browser.pid, proven ? *started : *started + 1, std::nullopt};
    browser.sessions = {"s"};
    browser.process = launcher;
    {
      std::lock_guard lock(rig.engine.owned_mutex);
      rig.engine.owned.push_back(std::move(browser));
    }
    EXPECT_EQ(run(rig.io, end_browser_session(rig.engine, "s")), std::nullopt);
    // The launcher is ended through its own handle in both rounds, whether or not the browser's
    // start time fits.
    EXPECT_EQ(launcher->kills, 1);
    // The end waited for a killed browser, so its exit is there to reap.
    EXPECT_EQ(stand_in->try_reap(), proven ? std::optional(128 + 9) : std::nullopt) << proven;
  }
}

// Session, pid, start time and, if one was recorded, the executable must all fit. Without a
// recorded executable the rest is enough; without a fingerprint nothing proves the process, so the
// answer is no.
TEST(OwnedIsolatedBrowser, OnlyItsOwnSessionAndTheVeryProcessItLaunchedCount) {
  Rig rig;
  const std::string exe = rig.sim->executable;
  struct Case {
    const char* name;
    std::optional<ProcessFingerprint> recorded;  // the simulated platform reads {pid, 1, exe}
    std::string asked_by;
    std::int64_t asked_pid;
    bool owned;
  } cases[] = {
      {"the launching session", ProcessFingerprint{4242, 1, exe}, "s", 4242, true},
      {"another session", ProcessFingerprint{4242, 1, exe}, "t", 4242, false},
      {"a session key differing in case", ProcessFingerprint{4242, 1, exe}, "S", 4242, false},
      {"another pid", ProcessFingerprint{4242, 1, exe}, "s", 4243, false},
      {"restarted under the same pid", ProcessFingerprint{4242, 2, exe}, "s", 4242, false},
      {"recorded without an executable", ProcessFingerprint{4242, 1, std::nullopt}, "s", 4242, true},
      {"recorded with another executable", ProcessFingerprint{4242, 1, exe + ".old"}, "s", 4242, false},
      {"recorded without a fingerprint", std::nullopt, "s", 4242, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(rig.engine.owned_mutex);
      // Each case starts from a single record, so a match cannot come from an earlier one.
      rig.engine.owned.clear();
      OwnedIsolatedBrowser browser;
      browser.fingerprint = c.recorded;
      // The asking session stands second, so looking only at the first entry would fail the cases
      // that expect a match.
      browser.sessions = {"x", "s"};
      browser.pid = 4242;
      rig.engine.owned.push_back(std::move(browser));
    }
    EXPECT_EQ(run(rig.io, is_owned_isolated_browser(rig.engine, c.asked_by, c.asked_pid)), c.owned) << c.name;
  }
  // The last record is dropped before the engine is destroyed. The lock is declared after `rig`
  // and so is released while the mutex still exists.
  std::lock_guard lock(rig.engine.owned_mutex);
  rig.engine.owned.clear();
}

// Tasks "a" and "b" want the same tab and "c" another one. All three run on one thread, so the
// order of the recorded steps shows who waited for whom.
TEST(Gates, OneTabInTurnAndAnUnusedGateIsDropped) {
  boost::asio::io_context io;
  auto gates = std::make_shared<KeyedGates>();
  std::vector<std::string> order;
  const GateKey tab{ProcessFingerprint{7, 1, "/b"}, "T1", false};
  // The coroutines use the closure's captures after they suspend, so `task` has to live until
  // `io.run()` returns. Name and key are passed by value because each coroutine body starts later
  // than its call.
  auto task = [&](std::string name, GateKey key) -> boost::asio::awaitable<void> {
    // The guard lives to the end of the coroutine, so the gate opens only after the "-" step has
    // been recorded.
    auto guard = co_await gates->acquire(key);
    order.push_back(name + "+");
    // The wait suspends the task while it holds the gate. Without it each task would run through
    // in one go and the order would look right even with no gate at all.
    boost::asio::steady_timer t(io, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
    order.push_back(name + "-");
  };
  boost::asio::co_spawn(io, task("a", tab), boost::asio::detached);
  boost::asio::co_spawn(io, task("b", tab), boost::asio::detached);
  boost::asio::co_spawn(io, task("c", GateKey{ProcessFingerprint{7, 1, "/b"}, "T2", false}), boost::asio::detached);
  io.run();
  auto at = [&](const std::string& step) { return std::find(order.begin(), order.end(), step) - order.begin(); };
  // Checked before the positions are compared: a missing step would be found at the end of the
  // list and could make a comparison pass by accident.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_LT(at("a-"), at("b+"));  // one tab in turn, in arrival order
  EXPECT_LT(at("c+"), at("a-"));  // another tab alongside
  // Once the last guard is gone the map is empty, so gates do not pile up as tabs come and go.
  EXPECT_EQ(gates->size(), 0u);
}

// The gate belongs to the page of one browser process, not to a session; a
// call that names no bound tab makes none.
TEST(Gates, OnePageSharesItsGateAcrossSessionsAndAnUnknownTabMakesNone) {
  Rig rig;
  BrowserBinding binding;
  binding.fingerprint = ProcessFingerprint{4242, 1, "/b"};
  TabEntry entry;
  entry.tab_id = "tab-1";
  entry.cdp_target_id = "T1";
  binding.tabs.emplace_back("tab-1", entry);
  // Both bindings describe the same process and page target under different ids, which is what
  // should lead them to one gate.
  const std::string in_s1 = rig.engine.bindings.insert_binding("s1", binding);
  const std::string in_s2 = rig.engine.bindings.insert_binding("s2", binding);

  // The id is live, but in "s1"; asked for by "s2" it counts as stale.
  auto stale = run(rig.io, acquire_keyed_gate(rig.engine, "s2", in_s1, "tab-1"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, BrowserErrorKind::browser_binding_stale);
  auto unknown = run(rig.io, acquire_keyed_gate(rig.engine, "s1", in_s1, "tab-2"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, BrowserErrorKind::browser_tab_not_found);
  EXPECT_EQ(unknown.error().message, "tab tab-2 is not known for target " + in_s1);
  // Neither refused call left an entry behind: the tab is looked up before a gate is made.
  EXPECT_EQ(rig.engine.gates->size(), 0u);

  // Held by pointer, so the test can release the gate at a chosen moment with `reset` instead of
  // at the end of the scope.
  auto first = std::make_unique<BrowserResult<GateGuard>>(run(rig.io, acquire_keyed_gate(rig.engine, "s1", in_s1, "tab-1")));
  ASSERT_TRUE(*first);
  bool second_in = false;
  // The lambda itself is passed, not its result, so `co_spawn` keeps the closure alive for as long
  // as the coroutine runs.
  boost::asio::co_spawn(
      rig.io,
      [&]() -> boost::asio::awaitable<void> {
        auto gate = co_await acquire_keyed_gate(rig.engine, "s2", in_s2, "tab-1");
        second_in = gate.has_value();
      },
      boost::asio::detached);
  // A context that has run out of work stays stopped until it is restarted. `poll` runs what is
  // ready and returns, whereas a blocking run could hang on the call that waits for the gate.
  rig.io.restart();
  rig.io.poll();
  EXPECT_FALSE(second_in);
  // One gate for the holder and the waiting call: the second session did not get its own.
  EXPECT_EQ(rig.engine.gates->size(), 1u);
  // Destroying the guard opens the gate; the next poll lets the waiting call in.
  first.reset();
  rig.io.restart();
  rig.io.poll();
  EXPECT_TRUE(second_in);
}

}  // namespace
}  // namespace quv::browser
