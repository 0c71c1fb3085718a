/*
 * Exercises the browser engine and its Linux platform against real processes, from attesting and
 * launching Chromium to the end of a session. In the longer tests a Rig prepares a browser the
 * driver owns, or UserChromium starts one it does not; the window is found by pid, bound to a
 * session under a target id and tab ids, and that binding is validated again after the window, the
 * page or the socket has changed. Grants and bindings are looked up by session name, so cases that
 * share one engine stay apart by using different names. Asynchronous calls are driven to their
 * result by run on an io_context, which keeps each test a plain sequence of steps.
 */
#include "driver/browser/linux/linux_platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "driver/browser/browser_test_support.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/existing_profile.hpp"
#include "driver/browser/frames.hpp"
#include "driver/browser/validation.hpp"
#include "driver/browser/cdp/socket_state.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/profile.hpp"
#include "driver/browser/targets.hpp"
#include "driver/browser/tools.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/browser/linux/linux_test_support.hpp"

namespace quv::browser {
namespace {

namespace stdfs = std::filesystem;
using desktop::testing::X11Session;
using testing::run;
using testing::ScopedVariable;
using testing::Rig;
using testing::session;
using testing::eventually;
using velmoran::test_support::ManualClock;
using velmoran::test_support::TempDir;

// A file that cannot be opened reads as an empty string, with no error. Callers that poll for a
// file not yet written rely on this.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The words of a process's command line. Chromium rewrites its own into one
// space-joined text a while after its start (at a moment of its choosing),
// so the words are the same either way; none of the tests' have a space.
std::vector<std::string> cmdline(std::int64_t pid) {
  // Splits twice: at the NUL bytes that part arguments in /proc, then at white space. "a\0b c\0"
  // and the rewritten "a b c" both give a, b, c.
  std::vector<std::string> out;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string arg; std::getline(in, arg, '\0');) {
    std::istringstream words(arg);
    for (std::string word; words >> word;) out.push_back(word);
  }
  return out;
}

// The driver is root here and the browser is to run as the sudo user. Root passes over mode bits,
// so a check made with the driver's own rights would accept all three folders below; only one made
// with the user's rights tells them apart.
TEST(LinuxBrowser, ASudoUsersBrowserStartsOnlyOnAProfileThatUserMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs only as root, as a driver started through sudo does";
  velmoran::test_support::TempDir profile;
  // If the user could not pass through the parent folder, every case would fail whatever the
  // profile's own owner and mode, and the last one would prove nothing.
  if (!testing::sudo_user_enters(profile.path().parent_path())) GTEST_SKIP() << "the temporary folder is root's alone";
  // Stays in scope to the end of the test, so both the making of the platform and each launch
  // happen under it.
  const testing::AsSudoUser sudo;
  boost::asio::io_context io;
  // No desktop is needed, since this test looks at no window. The io_context is never run:
  // launch_standard_user_browser returns its result directly.
  auto platform = linux_platform::make_linux_browser_platform({nullptr, io.get_executor(), {}});
  ProcessCommand command;
  // Exits at once with status 0, so a successful wait shows that the program was really started
  // and ran to its end.
  command.program = "/bin/true";
  constexpr uid_t user = testing::kSudoUser;
  // Root's folder with 0700 gives the user no rights at all; the user's own with 0500 can be read
  // and entered but not written; with 0700 it can be written, and the launch goes ahead.
  struct Case {
    uid_t owner;
    mode_t mode;
    bool starts;
  } cases[] = {{0, 0700, false}, {user, 0500, false}, {user, 0700, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(profile.path().c_str(), c.owner, c.owner), 0);
    ::chmod(profile.path().c_str(), c.mode);
    auto launched = platform->launch_standard_user_browser(command, profile.path());
    ASSERT_EQ(launched.has_value(), c.starts) << c.owner << " " << c.mode;
    if (launched) {
      EXPECT_TRUE((*launched)->wait().success());
    } else {
      EXPECT_EQ(launched.error().message,
                "the standard-user token that runs the isolated browser cannot write its driver-owned profile "
                "directory; remove the custom permissions from the Quv Driver browser profile root");
    }
  }
}

// Builds one small application folder per case and asks only about the files beside the program,
// then repeats the question for a live process.
TEST(LinuxBrowser, ElectronBundlesAreRegularFilesBesideTheProgram) {
  TempDir root;
  // Lays out one application folder and returns the path its program would have. `files` become
  // regular files with their parent folders, `dirs` become folders of the same names, and a link's
  // target may be missing, which is how the dangling cases are made.
  auto tree = [&](const std::string& name, const std::vector<std::string>& files, const std::vector<std::string>& dirs,
                  const std::vector<std::pair<std::string, std::string>>& links = {}) {
    const stdfs::path app = root.path() / name;
    stdfs::create_directories(app / "resources");
    for (const auto& d : dirs) stdfs::create_directories(app / "resources" / d);
    for (const auto& f : files) {
      stdfs::create_directories((app / "resources" / f).parent_path());
      std::ofstream(app / "resources" / f) << "bundle";
    }
    for (const auto& [link, target] : links) stdfs::create_symlink(target, app / "resources" / link);
    return app / "app-bin";  // need not exist
  };
  // Lies outside every resources folder, so the "linked" case can be true only if the link is
  // followed to it.
  std::ofstream(root.path() / "real.asar") << "bundle";
  struct Case {
    stdfs::path executable;
    bool electron;
  } cases[] = {
      {tree("asar", {"app.asar"}, {}), true},
      {tree("asar-dir", {}, {"app.asar"}), false},
      {tree("package", {"app/package.json"}, {}), true},
      {tree("package-dir", {}, {"app/package.json"}), false},
      {tree("app-only", {}, {"app"}), false},
      {tree("default", {"default_app.asar"}, {}), true},
      {tree("linked", {}, {}, {{"app.asar", (root.path() / "real.asar").string()}}), true},
      {tree("dangling", {"default_app.asar"}, {}, {{"app.asar", (root.path() / "gone.asar").string()}}), true},
      {tree("dangling-only", {}, {}, {{"app.asar", (root.path() / "gone.asar").string()}}), false},
      {"/", false},
      {"", false},
  };
  // The rows pair each marker as a file with the same name as a folder, which does not count. In
  // "dangling" the broken app.asar link must not end the search: default_app.asar beside it still
  // makes the answer true. The last two paths name no program and must give false without
  // throwing.
  for (const auto& c : cases) EXPECT_EQ(linux_platform::is_electron_executable(c.executable), c.electron) << c.executable;

  // A running program in such a folder is identified as Electron.
  const stdfs::path program = root.path() / "asar" / "app-bin";
  // A copy and not a link: /proc/<pid>/exe names the file with links resolved, so a linked sleep
  // would appear to run from /usr/bin, away from the bundle.
  stdfs::copy_file("/usr/bin/sleep", program);
  stdfs::permissions(program, stdfs::perms::owner_all);
  // Thirty seconds keeps the process alive well past its identification, which reads a running
  // pid.
  auto child = velmoran::proc::Child::spawn({program.string(), "30"}, {});
  ASSERT_TRUE(child) << child.error().full();
  // The platform's blocking work gets a thread of its own here, apart from the io_context that run
  // drives below.
  velmoran::async::WorkerPool pool{1};
  auto platform = linux_platform::make_linux_browser_platform({nullptr, pool.executor(), {}});
  boost::asio::io_context io;
  auto identity = run(io, platform->identify_browser_process(child->pid()));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->product, BrowserProduct::electron);
  // The program is only sleep, so both answers come from where its executable lies and not from
  // how it behaves.
  EXPECT_EQ(identity->engine, EngineFamily::chromium);
}

// Follows one named profile through its whole life: prepare, bind, open a second tab, attach to
// it, take its gate, end the session, then prepare the same name again. The order matters, since
// the later steps use the ids and the folder left by the earlier ones.
TEST(LinuxBrowser, PreparesAnIsolatedNamedProfileAndBindsItsWindow) {
  Rig rig;
  auto prepared = rig.prepare(ProfileMode::isolated_named, "t1");
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_TRUE(prepared->side_effects.created_profile);
  EXPECT_EQ(prepared->endpoint.provenance, "driver-owned profile port file plus live loopback socket owner");
  const auto profile = rig.root.path() / "t1";
  // The marker is compared byte for byte, so a change of key order or spacing in what is written
  // fails here too.
  EXPECT_EQ(slurp(profile / kProfileMarkerFile),
            R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_named","name":"t1"})");
  const std::int64_t pid = prepared->browser_pid;
  // Compared as an ordered list, so a flag added, lost or moved fails the test. Port 0 lets
  // Chromium choose a free port, which it then writes into the profile's DevToolsActivePort file.
  std::vector<std::string> expected{"/usr/lib/chromium/chromium",
                                    "--remote-debugging-port=0",
                                    "--user-data-dir=" + profile.string(),
                                    "--no-first-run",
                                    "--no-default-browser-check",
                                    "--disable-default-apps",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-extensions",
                                    "--window-position=40,40",
                                    "--window-size=900,640",
                                    "--password-store=basic"};
  // Chromium refuses to start as root with its sandbox on, so the flag is expected for root alone.
  // It has to be added before the page address to keep the order.
  if (::geteuid() == 0) expected.emplace_back("--no-sandbox");
  expected.emplace_back("about:blank");
  EXPECT_EQ(cmdline(pid), expected);

  const auto window = rig.window_of(pid);
  ASSERT_NE(window, 0u);
  // The session must be the one that prepared the browser. No permission mode is passed, as the
  // browser is the driver's own; the bind of a user's browser in a later test passes one.
  auto bound = run(rig.io, bind_native_window(*rig.engine, "s1", std::nullopt, pid, window, std::nullopt));
  ASSERT_TRUE(bound) << bound.error().message;
  // The form of a random UUID: the third group starts with the version digit 4 and the fourth with
  // 8, 9, a or b. Ids are matched by form because their value differs on each run.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  EXPECT_TRUE(std::regex_match(bound->target_id, std::regex("bt-" + uuid)));
  ASSERT_EQ(bound->tabs.size(), 1u);
  EXPECT_TRUE(std::regex_match(bound->tabs[0].first, std::regex("tab-" + uuid)));
  EXPECT_EQ(bound->endpoint_access_class, AccessClass::driver_owned);
  EXPECT_EQ(bound->endpoint_transport, EndpointTransport::dev_tools_active_port);
  EXPECT_FALSE(bound->heuristic);
  // The DevTools window is where the X server has it.
  auto info = session().run({"xwininfo", "-id", std::to_string(window)});
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Absolute upper-left X:  40"), std::string::npos) << *info;
  EXPECT_NE(info->find("Absolute upper-left Y:  40"), std::string::npos) << *info;
  // The window's visible frame leaves out the shadows Chromium draws itself.
  PageTargetCandidate launched_at;
  // These are the numbers of --window-position=40,40 and --window-size=900,640, so the native
  // bounds are held against what the launch asked for and not against a second measurement of the
  // window.
  launched_at.cdp_bounds = Bounds{40, 40, 900, 640};
  EXPECT_TRUE(bounds_match_exactly(launched_at, bound->native_bounds))
      << bound->native_bounds.left << "," << bound->native_bounds.top << " " << bound->native_bounds.width << "x"
      << bound->native_bounds.height;

  // A second page of the window is a second tab.
  auto socket = run(rig.io, connect_owned_endpoint(*rig.engine, bound->endpoint_url));
  ASSERT_TRUE(socket);
  // With newWindow false the page opens in the window already bound, so the next bind of that same
  // window must list two tabs.
  auto created = run(rig.io, cdp::call_cdp(*socket, "Target.createTarget",
                                           boost::json::object{{"url", "about:blank"}, {"newWindow", false}}));
  ASSERT_TRUE(created) << created.error().message;
  auto again = run(rig.io, bind_native_window(*rig.engine, "s1", std::nullopt, pid, window, std::nullopt));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->tabs.size(), 2u);
  // Each bind makes a new target id, even for the same window and session. The steps below
  // therefore use the ids of `again`.
  EXPECT_NE(again->target_id, bound->target_id);

  // A page session on a tab, its page domain on; an unknown target is no tab.
  // A page domain slower than its 2 s leaves the tab unregistered, and the
  // next attach tries again, as each call's validation does: under load one
  // try may not be enough.
  bool registered = false;
  for (int tries = 0; tries < 5 && !registered; ++tries) {
    auto attached = run(rig.io, attach_page_target(*socket, again->tabs[0].second.cdp_target_id));
    ASSERT_TRUE(attached) << attached.error().message;
    // Attaching can succeed while the page domain stays silent, so success of the call is not
    // enough. The socket's own record of the session decides whether to try again.
    registered = cdp::target_has_cdp_session(**socket, again->tabs[0].second.cdp_target_id);
  }
  EXPECT_TRUE(registered);
  auto missing = run(rig.io, attach_page_target(*socket, "NOPE"));
  // Only the start of the message is fixed; what follows the bracket comes from the browser's
  // answer.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BrowserErrorKind::browser_tab_not_found);
  EXPECT_TRUE(missing.error().message.starts_with("cannot attach to tab target NOPE: CDP Target.attachToTarget failed ("))
      << missing.error().message;

  // Its tab's gate is taken in turn, whichever session asks.
  auto first = run(rig.io, acquire_keyed_gate(*rig.engine, "s1", again->target_id, again->tabs[0].first));
  ASSERT_TRUE(first);
  EXPECT_EQ(rig.engine->gates->size(), 1u);
  auto unknown = run(rig.io, acquire_keyed_gate(*rig.engine, "s1", again->target_id, "tab-nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, BrowserErrorKind::browser_tab_not_found);

  // Once its session ends the browser goes; the named profile stays and is reused.
  run(rig.io, end_browser_session(*rig.engine, "s1"));
  EXPECT_FALSE(run(rig.io, is_owned_isolated_browser(*rig.engine, "s1", pid)));
  EXPECT_TRUE(stdfs::exists(profile / kProfileMarkerFile));
  // A different session may take up the profile, because the marker and folder outlived the first
  // one. The flags are the reverse of the first prepare: reused, not created.
  auto reused = rig.prepare(ProfileMode::isolated_named, "t1", "s2");
  ASSERT_TRUE(reused) << reused.error().message;
  EXPECT_TRUE(reused->side_effects.reused_driver_profile);
  EXPECT_FALSE(reused->side_effects.created_profile);
  run(rig.io, end_browser_session(*rig.engine, "s2"));
}

TEST(LinuxBrowser, AForcedExtensionPolicyKeepsExtensionsOn) {
  TempDir policies;
  // A policy entry pairs an extension id with the address it is updated from. Both are made up
  // here, since the test looks only at how the browser is launched.
  std::ofstream(policies.path() / "forced.json") << R"({"ExtensionInstallForcelist":["abc;https://x.invalid"]})";
  Rig rig({policies.path()});
  // Must exist before the prepare below, or the message logged during the launch would be missed.
  velmoran::log::Capture logged;
  auto prepared = rig.prepare(ProfileMode::isolated_new, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const auto messages = logged.messages();
  const auto said = std::find(messages.begin(), messages.end(),
                              "managed policy forces browser extensions; the isolated launch keeps extensions on");
  ASSERT_NE(said, messages.end());
  // Messages and field names run in parallel, so the position of the message found is also the
  // index of its fields. Here the record carries `source` and nothing else.
  EXPECT_EQ(logged.field_names()[static_cast<std::size_t>(said - messages.begin())],
            std::vector<std::string>{"source"});
  const auto args = cmdline(prepared->browser_pid);
  // The three flags go together when a policy forces extensions. The named-profile test expects
  // all three when none does.
  for (const char* dropped :
       {"--disable-background-networking", "--disable-component-update", "--disable-extensions"}) {
    EXPECT_EQ(std::count(args.begin(), args.end(), dropped), 0) << dropped;
  }
  run(rig.io, end_browser_session(*rig.engine, "s1"));
  // Its fresh profile went with it.
  EXPECT_TRUE(stdfs::is_empty(rig.root.path()));
}

// The user's own browser, started by the test as a user would.
struct UserChromium {
  // Declared as a member so that it is removed only after the destructor's body has stopped the
  // browser that writes into it. It is also removed if the constructor throws.
  TempDir profile{"quv-user-chromium-XXXXXX"};
  pid_t pid = 0;
  UserChromium() {
    auto argv = std::vector<std::string>{"/usr/lib/chromium/chromium",
                                         "--remote-debugging-port=0",
                                         "--user-data-dir=" + profile.path().string(),
                                         "--no-first-run",
                                         "--password-store=basic",
                                         "--window-size=700,500"};
    if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
    argv.emplace_back("about:blank");
    auto launched = session().launch(argv);
    if (!launched) throw std::runtime_error(launched.error().message);
    pid = *launched;
    // Waits for Chromium to write the port it chose: 600 tries 50 ms apart, about 30 s at most.
    // Until the file exists slurp gives an empty string, which is no port yet.
    for (int i = 0; i < 600 && !parse_port_file(slurp(profile.path() / "DevToolsActivePort")); ++i) ::usleep(50000);
  }
  ~UserChromium() { session().stop(pid); }
};

// Every case works on one browser and one engine with a clock moved by hand, so hours pass at
// once. Each case has a session name of its own, which makes a separate grant; only the last use
// or the end of that grant is in play.
TEST(LinuxBrowser, GrantsOfAUsersBrowserEndAndReconnectUnderANewGeneration) {
  UserChromium user;
  auto clock = std::make_shared<ManualClock>();
  Rig rig({}, clock);
  auto endpoint = run(rig.io, prove_owned_endpoint(*rig.platform, user.pid));
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  EXPECT_EQ(endpoint->transport, EndpointTransport::dev_tools_active_port);
  auto fingerprint = run(rig.io, rig.platform->browser_process_fingerprint(user.pid));
  ASSERT_TRUE(fingerprint);
  const auto upid = static_cast<std::uint64_t>(user.pid);
  // Records a grant as an approval would, with the live process's fingerprint and proven endpoint.
  // Only the session and the mode vary, and the session is part of the grant's key.
  auto record = [&](std::string session, PermissionMode mode = PermissionMode::standard) {
    return record_browser_grant(*rig.engine, session, std::nullopt, upid,
                                GrantApproval{7, *fingerprint, "chromium", BrowserProduct::chromium, endpoint->url},
                                mode);
  };
  // Three answers are told apart: true for a live grant, false for no grant at all, and an error
  // when this very check finds the grant no longer valid and ends it.
  auto check = [&](std::string session, PermissionMode mode = PermissionMode::standard) {
    return run(rig.io, check_browser_grant(*rig.engine, session, std::nullopt, upid, mode));
  };
  // Idle for 30 minutes at most, from the last use.
  record("idle");
  // Exactly 30 minutes, 1800 s, is still within the limit. The successful check then starts the
  // idle time afresh.
  clock->advance(std::chrono::seconds(1800));
  ASSERT_TRUE(check("idle") && *check("idle"));
  // 1801 s counts from that last check, not from the recording 3601 s ago. The first check reports
  // the expiry as an error; the later ones find no grant and answer false.
  clock->advance(std::chrono::seconds(1801));
  auto idle = check("idle");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message, "the existing-profile grant expired; approve this attachment again");
  EXPECT_TRUE(check("idle") && !*check("idle"));
  // Eight hours at most however often it is used.
  record("old");
  // A use each minute keeps the idle limit away, so only the total age can end this grant. 480
  // steps of 60 s make 28800 s, exactly eight hours, which still passes; one more second does not.
  for (int minute = 0; minute < 480; ++minute) {
    clock->advance(std::chrono::seconds(60));
    ASSERT_TRUE(check("old")) << minute;
  }
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(check("old"));
  // Another permission mode, or other policy files, end it.
  record("mode");
  EXPECT_FALSE(check("mode", PermissionMode::bounded));
  record("policy");
  {
    // Changes the stored grant and leaves the engine's policy as it is, which gives the same
    // mismatch as a changed policy file. The block frees the mutex before the engine is called
    // again.
    std::lock_guard lock(rig.engine->grants.mutex);
    rig.engine->grants.grants.at(browser_grant_key("policy", std::nullopt, upid)).policy_file = "/elsewhere.yaml";
  }
  EXPECT_FALSE(check("policy"));

  // A grant's socket that closed is established again under a new generation.
  const auto first = record("s");
  auto connected = run(rig.io, reconnect_browser(*rig.engine, "s", std::nullopt, upid, PermissionMode::standard));
  ASSERT_TRUE(connected) << connected.error().message;
  const auto generation = connected->second.connection_generation;
  EXPECT_NE(generation, first.connection_generation);
  // Holds only the pid and the generation, enough to tie it to the connection that is about to be
  // lost.
  BrowserBinding binding;
  binding.pid = user.pid;
  binding.connection_generation = generation;
  const auto old_id = rig.engine->bindings.insert_binding("s", binding);
  // Marks the connection closed on the driver's side alone. The browser keeps running and
  // listening, so the next reconnect can succeed.
  cdp::mark_cdp_closed(*connected->first->state().shared);
  auto again = run(rig.io, reconnect_browser(*rig.engine, "s", std::nullopt, upid, PermissionMode::standard));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_GT(again->second.connection_generation, generation);
  // Both reconnects of this grant spent one from its budget, the first connection included. A
  // binding of the older generation is dropped although the process is the same.
  EXPECT_EQ(again->second.reconnect_budget, kGrantReconnectBudget - 2);
  EXPECT_FALSE(rig.engine->bindings.lookup_binding("s", old_id));
  auto answered = run(rig.io, cdp::call_cdp(again->first, "Target.getTargets", boost::json::object{}));
  EXPECT_TRUE(answered) << answered.error().message;
  run(rig.io, end_browser_session(*rig.engine, "s"));
  EXPECT_TRUE(check("s") && !*check("s"));

  // A grant with no reconnects left fails at once and ends.
  record("spent");
  {
    std::lock_guard lock(rig.engine->grants.mutex);
    // Sets the budget to zero directly instead of breaking the connection again and again.
    rig.engine->grants.grants.at(browser_grant_key("spent", std::nullopt, upid)).reconnect_budget = 0;
  }
  auto spent = run(rig.io, reconnect_browser(*rig.engine, "spent", std::nullopt, upid, PermissionMode::standard));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().kind, BrowserErrorKind::browser_reconnect_exhausted);
  ASSERT_TRUE(spent.error().detail);
  // No attempt was made, so there is no last error to tell: the key is present with a null value.
  EXPECT_EQ(spent.error().detail->at("last_error"), nullptr);
  EXPECT_EQ(spent.error().detail->at("attempt_limit"), 3);
  EXPECT_TRUE(check("spent") && !*check("spent"));
}

// Two browsers share the display. The window belongs to the driver's browser while the pid given
// is the user's, so the bind must fail on ownership and name both pids.
TEST(LinuxBrowser, AnotherProcessesWindowIsRefused) {
  UserChromium user;
  Rig rig;
  auto prepared = rig.prepare(ProfileMode::isolated_new, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const auto window = rig.window_of(prepared->browser_pid);
  ASSERT_NE(window, 0u);
  auto refused = run(rig.io, bind_native_window(*rig.engine, "s1", std::nullopt, user.pid, window, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BrowserErrorKind::browser_wrong_target_refused);
  EXPECT_EQ(refused.error().message, "native ownership proof attributes window " + std::to_string(window) + " to pid " +
                                         std::to_string(prepared->browser_pid) +
                                         " \xE2\x80\x94 not the requested pid " + std::to_string(user.pid));
  run(rig.io, end_browser_session(*rig.engine, "s1"));
}

TEST(LinuxBrowser, AttachesToAUsersChromiumAndReprovesItsBindingBeforeEveryAction) {
  UserChromium user;
  Rig rig;
  // 700 is the width given to the user's browser at its start.
  const auto window = rig.window_of(user.pid, 700);
  ASSERT_NE(window, 0u);
  // The request keeps only a pointer to it, so it is declared first and outlives the attach.
  authorization::AuthorizationContext context;
  ExistingProfileAttachRequest request;
  request.pid = user.pid;
  request.window_id = window;
  request.session = "s";
  request.public_session = "agent";
  request.authority.mode = PermissionMode::standard;
  request.authority.context = &context;
  // With this set the attach is completed without a consent prompt, as the side effects checked
  // below confirm.
  request.authority.launch_grant = true;
  auto attached = run(rig.io, attach_existing_profile(*rig.engine, request));
  ASSERT_TRUE(attached) << attached.error().message;
  EXPECT_EQ(attached->lifecycle, Lifecycle::attached_existing_profile);
  EXPECT_TRUE(attached->capabilities_invalidated);
  EXPECT_FALSE(attached->side_effects.displayed_consent_prompt);

  auto bound = run(rig.io, bind_native_window(*rig.engine, "s", std::nullopt, user.pid, window,
                                              PermissionMode::standard));
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->endpoint_access_class, AccessClass::existing_profile_approved);
  EXPECT_GE(bound->connection_generation, 1u);
  ASSERT_EQ(bound->tabs.size(), 1u);
  const std::string tab = bound->tabs[0].first;
  const std::string page = bound->tabs[0].second.cdp_target_id;
  auto validate = [&](std::optional<std::string> tab_id) {
    return run(rig.io, validate_browser_binding(*rig.engine, "s", bound->target_id, tab_id, nullptr));
  };
  auto valid = validate(tab);
  ASSERT_TRUE(valid) << valid.error().message;
  EXPECT_EQ(valid->posture_subject, window);
  // The user's own profile hears only the reviewed command set.
  auto outside = run(rig.io, cdp::call_cdp(valid->socket, "Target.createTarget", boost::json::object{}));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message.starts_with("existing-profile CDP policy refused method Target.createTarget"));
  auto tabless = validate(std::nullopt);
  ASSERT_FALSE(tabless);
  EXPECT_EQ(tabless.error().kind, BrowserErrorKind::browser_tab_required);

  const std::string id = std::to_string(window);
  // Moves add up: 6, then 56, then 106 px from the start. A failed assertion inside the lambda is
  // recorded but leaves only the lambda, so the test goes on.
  auto move = [&](int dx) { ASSERT_TRUE(session().run({"xdotool", "windowmove", "--relative", id, std::to_string(dx), "0"})); };
  // A few pixels: still the exact geometry; further: the browser's single window.
  move(6);
  EXPECT_TRUE(validate(tab)) << "moved 6 px";
  move(50);
  EXPECT_TRUE(eventually([&] { return validate(tab).has_value(); })) << "moved 50 px";
  // Another client navigates the page: the same binding.
  const auto port = cdp::endpoint_port(bound->endpoint_url);
  ASSERT_TRUE(port);
  // Built from the live port and the page's target id, the address under which Chromium serves a
  // single page. The navigation thus goes past the driver's own socket, which must not lose its
  // binding over it.
  const std::string page_url = "ws://127.0.0.1:" + std::to_string(*port) + "/devtools/page/" + page;
  cdp::testing::oracle({"send", page_url, "Page.navigate", R"({"url":"data:text/html,<p>moved</p>"})"});
  auto navigated = validate(tab);
  EXPECT_TRUE(navigated) << navigated.error().message;
  // A second browser window, then a move: Chromium follows its window, so
  // the exact geometry still proves the page.
  cdp::testing::oracle(
      {"send", bound->endpoint_url, "Target.createTarget", R"({"url":"about:blank","newWindow":true})"});
  move(50);
  // With two windows open the expected answer is false. A failed call is turned into true, so it
  // cannot pass for that answer.
  EXPECT_FALSE(run(rig.io, rig.platform->enumerate_browser_windows(user.pid, window)).value_or(true));
  EXPECT_TRUE(eventually([&] { return validate(tab).has_value(); })) << "two windows, moved";

  // The socket breaks: the call that reconnects does not act through the new
  // connection, and the binding made on the old one is gone.
  cdp::mark_cdp_closed(*valid->socket->state().shared);
  // The order of the two calls is the point: the first finds the broken socket, reconnects and
  // reports the new generation, the second finds that the binding is gone.
  auto reconnected = validate(tab);
  ASSERT_FALSE(reconnected);
  EXPECT_EQ(reconnected.error().message, "the browser connection generation changed; re-run get_browser_state");
  auto old = validate(tab);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind, BrowserErrorKind::browser_binding_stale);

  // The session's end returns the grant; the user's browser keeps listening.
  EXPECT_EQ(run(rig.io, end_browser_session(*rig.engine, "s")), std::nullopt);
  EXPECT_TRUE(rig.engine->grants.grants.empty());
  // The proof succeeds only while the process still runs and listens, so ending the session did
  // not end the user's browser.
  EXPECT_TRUE(run(rig.io, prove_owned_endpoint(*rig.platform, user.pid)));
}

// Frames are told apart by where they live: one in the page's own process, one of another site
// with its own target and session. Each must be recognised while unchanged and refused once
// navigated or removed.
TEST(LinuxBrowser, ARefsFrameIsReprovedInItsOwnProcess) {
  velmoran::test_support::NodePeer pages("frame_pages.mjs");
  // The peer prints one line when its two servers are ready, such as "PORTS 41000 41001": the
  // page's port first, then the other site's.
  std::istringstream ports(pages.read_line());
  std::string word;
  int page_port = 0, child_port = 0;
  ports >> word >> page_port >> child_port;
  ASSERT_EQ(word, "PORTS");
  Rig rig;
  auto prepared = rig.prepare(ProfileMode::isolated_new, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const std::int64_t pid = prepared->browser_pid;
  const auto window = rig.window_of(pid);
  ASSERT_NE(window, 0u);
  auto bound = run(rig.io, bind_native_window(*rig.engine, "s1", std::nullopt, pid, window, std::nullopt));
  ASSERT_TRUE(bound) << bound.error().message;
  const std::string tab = bound->tabs[0].first;
  auto validate = [&] {
    return run(rig.io, validate_browser_binding(*rig.engine, "s1", bound->target_id, tab, nullptr));
  };
  auto valid = validate();
  ASSERT_TRUE(valid) << valid.error().message;
  const auto socket = valid->socket;
  const std::string page_session = valid->session_id;
  ASSERT_TRUE(run(rig.io, cdp::call_cdp(socket, "Page.navigate",
                                        boost::json::object{{"url", "http://127.0.0.1:" + std::to_string(page_port) + "/"}},
                                        page_session)));
  // The page's own tree with its same-origin child, and the other site's
  // frame attached beneath the tab.
  std::optional<FrameIdentity> same;
  std::vector<AttachedFrame> cross;
  // Navigation is answered before the child frames have loaded, so the whole look is repeated
  // until both are there. Each pass overwrites what the one before found, so the identities kept
  // are those of the latest tree.
  ASSERT_TRUE(eventually([&] {
    auto tree = run(rig.io, cdp::call_cdp(socket, "Page.getFrameTree", boost::json::object{}, page_session));
    if (!tree) return false;
    boost::system::error_code ec;
    const auto* children = tree->find_pointer("/frameTree/childFrames", ec);
    if (!children || !children->is_array()) return false;
    for (const auto& child : children->get_array()) {
      const auto& frame = child.at("frame").as_object();
      if (std::string(frame.at("url").as_string()).ends_with("/same")) {
        same = FrameIdentity{std::string(frame.at("id").as_string()), std::string(frame.at("loaderId").as_string())};
      }
    }
    auto attached = run(rig.io, enable_oopif_auto_attach(socket, page_session));
    if (attached && *attached) cross = **attached;
    return same && cross.size() == 1;
  }));
  auto cross_tree = run(rig.io, read_frame_tree(socket, cross[0].session_id));
  ASSERT_TRUE(cross_tree && *cross_tree);
  // A frame's identity is its id with its loader id. The frame id survives a navigation while the
  // loader id changes with each new document, and that difference is what the later checks detect.
  const FrameIdentity cross_identity{(*cross_tree)->main_frame_id,
                                     (*cross_tree)->frames.at((*cross_tree)->main_frame_id)};
  auto revalidate = [&](RefFrame ref) {
    return run(rig.io, revalidate_ref_frame(*rig.engine, "s1", bound->target_id, tab, socket, page_session, ref));
  };
  // The target id marks a frame with a process of its own. Without one, as in the two refs further
  // below, the frame belongs to the page and the page's session is the answer.
  const RefFrame cross_ref{cross[0].target_id, cross_identity};
  auto in_frame = revalidate(cross_ref);
  ASSERT_TRUE(in_frame) << in_frame.error().message;
  // The frame's own session, attached anew by the check.
  EXPECT_FALSE(in_frame->empty());
  EXPECT_NE(*in_frame, page_session);
  EXPECT_EQ(revalidate(RefFrame{std::nullopt, same}), page_session);
  EXPECT_EQ(revalidate(RefFrame{}), page_session);

  // Another client navigates the cross-site frame.
  const std::string frame_url = "ws://127.0.0.1:" + std::to_string(*cdp::endpoint_port(bound->endpoint_url)) +
                                "/devtools/page/" + cross[0].target_id;
  cdp::testing::oracle({"send", frame_url, "Page.navigate",
                        R"({"url":"http://localhost:)" + std::to_string(child_port) + R"(/other"})"});
  // Declared outside the poll so that the last result, the refusal, can be examined afterwards.
  // The driver may hear of the navigation a little late, so early successes are passed over.
  BrowserResult<std::string> navigated;
  ASSERT_TRUE(eventually([&] {
    navigated = revalidate(cross_ref);
    return !navigated.has_value();
  }));
  EXPECT_EQ(navigated.error().kind, BrowserErrorKind::browser_ref_stale);
  EXPECT_EQ(navigated.error().message,
            "the ref's cross-process frame navigated since the snapshot \xE2\x80\x94 re-run get_browser_state to "
            "re-snapshot");
  // The same-origin frame removed.
  ASSERT_TRUE(run(rig.io, cdp::call_cdp(socket, "Runtime.evaluate",
                                        boost::json::object{{"expression", "document.getElementById('same').remove()"}},
                                        page_session)));
  auto removed = revalidate(RefFrame{std::nullopt, same});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message,
            "the ref's frame navigated or was removed since the snapshot \xE2\x80\x94 re-run get_browser_state to "
            "re-snapshot");

  // Once its session ends the browser is gone, and so is the binding's lifecycle.
  EXPECT_EQ(run(rig.io, end_browser_session(*rig.engine, "s1")), std::nullopt);
  // An ended process keeps its /proc entry until it is reaped, so the absence of the entry shows
  // that ending the session waited for that as well.
  EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(pid)));
  // The old binding is put back under a new id. Validation then finds a binding and goes on to the
  // lifecycle check, instead of stopping at an unknown id.
  const auto kept = rig.engine->bindings.insert_binding("s1", *bound);
  auto ended = run(rig.io, validate_browser_binding(*rig.engine, "s1", kept, tab, nullptr));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "the driver-owned browser lifecycle ended; prepare and bind it again");
}

// Debian's chromium command is a shell script. The path attested must be the program that script
// runs, the same one the prepared browser's command line starts with.
TEST(LinuxBrowser, AttestsThePackagedChromiumBehindItsWrapper) {
  Rig rig;
  auto attested = rig.platform->attest_browser_binary();
  ASSERT_TRUE(attested) << attested.error().message;
  EXPECT_EQ(*attested, "/usr/lib/chromium/chromium");
}

}  // namespace
}  // namespace quv::browser
