// A bound tab's validation before an action against a plain peer, in one
// run under a private X server with openbox: validate_browser_binding on a
// windowed driver-owned Chromium (process fingerprint, window owner,
// listener owner, then Target.getTargets with two window commands per page,
// the attach and Page.enable) against chrome-remote-interface sending the
// same DevTools commands. Best of the rounds, the two taking turns; prints
// both and the ratio with its target.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <sstream>

#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "bench_support.hpp"
#include "driver/browser/linux/linux_platform.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/tools.hpp"
#include "driver/browser/validation.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "round_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace quv::browser;
using velmoran::bench::ms_since;

constexpr int kRounds = 5;
constexpr int kValidations = 20;

template <class T>
T await(asio::any_io_executor executor, asio::awaitable<T> task) {
  return asio::co_spawn(executor, std::move(task), asio::use_future).get();
}

}  // namespace

int main() {
  auto started = quv::desktop::testing::X11Session::start();
  if (!started) {
    std::printf("no X session: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& session = **started;
  ::setenv("DISPLAY", session.display().c_str(), 1);
  velmoran::test_support::TempDir root;
  ::setenv("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().c_str(), 1);
  velmoran::async::LoopPool loops(1);
  velmoran::async::WorkerPool pool(2);
  const auto executor = loops.next();
  auto port = quv::desktop::x11::X11Desktop::connect(session.display());
  auto platform = linux_platform::make_linux_browser_platform(
      {[port] { return std::shared_ptr<quv::desktop::DesktopPort>(port); }, pool.executor(), {}});
  auto clock = velmoran::time::steady_clock(executor);
  BrowserEngine engine(platform, clock, cdp::new_socket_registry(executor, clock), pool.executor());
  const std::string src = VELMORAN_SOURCE_DIR;

  PrepareRequest request;
  request.session_key = "bench";
  request.allow_launch = true;
  request.profile = PrepareProfile{ProfileMode::isolated_new, std::nullopt};
  auto prepared = await(executor, prepare_isolated_profile(engine, request));
  if (!prepared) {
    std::printf("our launch failed: %s\n", prepared.error().message.c_str());
    return 1;
  }
  const auto pid = prepared->browser_pid;
  std::uint64_t window = 0;
  for (int i = 0; i < 600 && !window; ++i) {
    auto ids = session.run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::istringstream in(ids ? *ids : "");
    for (std::string id; in >> id;) {
      auto info = session.run({"xwininfo", "-id", id});
      if (info && info->find("Width: 900") != std::string::npos) window = std::stoull(id);
    }
    if (!window) ::usleep(100000);
  }
  auto bound = await(executor, bind_native_window(engine, "bench", std::nullopt, pid, window, std::nullopt));
  if (!bound) {
    std::printf("our bind failed: %s\n", bound.error().message.c_str());
    return 1;
  }
  const std::string tab = bound->tabs.at(0).first;
  velmoran::bench::RoundPeer reference({"node", src + "/bench/driver_browser_validate_cri.mjs", src + "/tests/peers",
                                        bound->endpoint_url, std::to_string(kValidations)});
  double ours = 1e300, theirs = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kValidations; ++i) {
      auto valid = await(executor, validate_browser_binding(engine, "bench", bound->target_id, tab, nullptr));
      if (!valid) {
        std::printf("our validation failed: %s\n", valid.error().message.c_str());
        return 1;
      }
    }
    ours = std::min(ours, ms_since(start));
    const double plain = reference.round("validate");
    if (plain < 0) return 1;
    theirs = std::min(theirs, plain);
  }
  (void)await(executor, end_browser_session(engine, "bench"));

  std::printf("%d validations of a bound windowed tab (best of %d)\n", kValidations, kRounds);
  std::printf("  ours, with proofs: %.1f ms each   chrome-remote-interface, same commands: %.1f ms each\n",
              ours / kValidations, theirs / kValidations);
  std::printf("  ratio: %.2fx (target <= 1.2x)\n", ours / theirs);
  return 0;
}
