// browser_prepare and get_browser_state's bind against plain peers, in one
// run under a private X server with openbox:
// - launch: a driver-owned isolated Chromium to a proven endpoint (port
//   file, loopback socket owner) against a shell script that starts the
//   same command and polls DevToolsActivePort;
// - bind: the window bound with every proof (process identity, window
//   owner, listener owner, then Target.getTargets and two window commands per
//   page) against chrome-remote-interface sending the same three commands.
// Best of the rounds, the two taking turns; prints both and the ratios with
// their targets.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "base/proc.hpp"
#include "bench_support.hpp"
#include "browser_fixture.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/profile.hpp"
#include "driver/browser/tools.hpp"
#include "round_peer.hpp"
#include "base/test_paths.hpp"

namespace {

using namespace quv::browser;
using velmoran::bench::await;
using velmoran::bench::ms_since;

constexpr int kLaunchRounds = 3;
constexpr int kBindRounds = 5;
constexpr int kBinds = 20;

}  // namespace

int main() {
  auto bench = velmoran::bench::start_browser_bench();
  if (!bench) return 1;
  BrowserEngine& engine = *bench->engine;
  const auto executor = bench->executor;
  const std::string src = ::velmoran::test_support::source_dir();

  double ours_launch = 1e300, theirs_launch = 1e300;
  for (int round = 0; round < kLaunchRounds; ++round) {
    PrepareRequest request;
    request.session_key = "bench";
    request.allow_launch = true;
    request.profile = PrepareProfile{ProfileMode::isolated_new, std::nullopt};
    auto start = std::chrono::steady_clock::now();
    auto prepared = await(executor, prepare_isolated_profile(engine, request));
    const double took = ms_since(start);
    if (!prepared) {
      std::printf("our launch failed: %s\n", prepared.error().message.c_str());
      return 1;
    }
    ours_launch = std::min(ours_launch, took);
    // The very command ours ran, on a fresh profile of the script's.
    std::vector<std::string> launched;
    {
      std::ifstream in("/proc/" + std::to_string(prepared->browser_pid) + "/cmdline", std::ios::binary);
      for (std::string arg; std::getline(in, arg, '\0');) launched.push_back(arg);
    }
    (void)await(executor, end_browser_session(engine, "bench"));
    velmoran::test_support::TempDir profile;
    std::vector<std::string> argv{src + "/bench/driver_browser_prepare_launch.sh", profile.path().string()};
    for (const auto& arg : launched) {
      argv.push_back(arg.starts_with("--user-data-dir=") ? "--user-data-dir=" + profile.path().string() : arg);
    }
    start = std::chrono::steady_clock::now();
    velmoran::proc::SpawnOptions options;
    options.pipe_output = true;
    auto script = velmoran::proc::Child::spawn(argv, options);
    if (!script) return 1;
    const int status = script->wait();
    const double plain = ms_since(start);
    // The browser the script left running, in the script's process group.
    const pid_t group = script->pid();
    ::kill(-group, SIGKILL);
    for (int i = 0; i < 500 && ::kill(-group, 0) == 0; ++i) ::usleep(10000);
    if (status != 0) {
      std::printf("the script's launch failed\n");
      return 1;
    }
    theirs_launch = std::min(theirs_launch, plain);
  }

  // One isolated browser with two pages for the binds.
  PrepareRequest request;
  request.session_key = "bench";
  request.allow_launch = true;
  request.profile = PrepareProfile{ProfileMode::isolated_new, std::nullopt};
  auto prepared = await(executor, prepare_isolated_profile(engine, request));
  if (!prepared) return 1;
  const auto pid = prepared->browser_pid;
  const std::uint64_t window = bench->window_of(pid);
  auto first = await(executor, bind_native_window(engine, "bench", std::nullopt, pid, window, std::nullopt));
  if (!first) {
    std::printf("our bind failed: %s\n", first.error().message.c_str());
    return 1;
  }
  velmoran::bench::RoundPeer reference({"node", src + "/bench/driver_browser_prepare_cri.mjs", src + "/tests/peers", first->endpoint_url,
                       std::to_string(kBinds)});
  double ours_bind = 1e300, theirs_bind = 1e300;
  for (int round = 0; round < kBindRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBinds; ++i) {
      auto bound = await(executor, bind_native_window(engine, "bench", std::nullopt, pid, window, std::nullopt));
      if (!bound) return 1;
    }
    ours_bind = std::min(ours_bind, ms_since(start));
    const double plain = reference.round("bind");
    if (plain < 0) return 1;
    theirs_bind = std::min(theirs_bind, plain);
  }
  (void)await(executor, end_browser_session(engine, "bench"));

  std::printf("launch to a proven DevTools endpoint (best of %d)\n", kLaunchRounds);
  std::printf("  ours: %.0f ms   shell script polling DevToolsActivePort: %.0f ms\n", ours_launch, theirs_launch);
  std::printf("  ratio: %.2fx (target <= 1.1x)\n", ours_launch / theirs_launch);
  std::printf("%d binds of one window with one page (best of %d)\n", kBinds, kBindRounds);
  std::printf("  ours, with proofs: %.1f ms a bind   chrome-remote-interface, three commands: %.1f ms a bind\n",
              ours_bind / kBinds, theirs_bind / kBinds);
  std::printf("  ratio: %.2fx (target <= 1.2x)\n", ours_bind / theirs_bind);
  return 0;
}
