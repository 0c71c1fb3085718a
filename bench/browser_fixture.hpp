#pragma once

// The browser benchmarks' set-up: a private X server with openbox, a
// profile root of their own, the Linux browser platform and an engine over
// them, and the window of a launched isolated Chromium.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sstream>

#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "driver/browser/engine.hpp"
#include "driver/browser/linux/linux_platform.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/tools.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"

namespace velmoran::bench {

template <class T>
T await(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

struct BrowserBench {
  std::unique_ptr<quv::desktop::testing::X11Session> session;
  test_support::TempDir root;
  async::LoopPool loops{1};
  async::WorkerPool pool{2};
  boost::asio::any_io_executor executor = loops.next();
  quv::browser::BrowserPlatformRef platform;
  std::unique_ptr<quv::browser::BrowserEngine> engine;

  // The 900-pixel-wide window of the launched browser `pid`; 0 when none
  // shows within a minute.
  [[nodiscard]] std::uint64_t window_of(std::int64_t pid) const {
    for (int i = 0; i < 600; ++i) {
      auto ids = session->run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
      std::istringstream in(ids ? *ids : "");
      for (std::string id; in >> id;) {
        auto info = session->run({"xwininfo", "-id", id});
        if (info && info->find("Width: 900") != std::string::npos) return std::stoull(id);
      }
      ::usleep(100000);
    }
    return 0;
  }
};

// A driver-owned isolated Chromium launched for `session` and its window
// bound; none, with the reason printed, when either fails.
inline std::optional<quv::browser::BrowserBinding> launch_and_bind(BrowserBench& bench, const std::string& session) {
  using namespace quv::browser;
  PrepareRequest request;
  request.session_key = session;
  request.allow_launch = true;
  request.profile = PrepareProfile{ProfileMode::isolated_new, std::nullopt};
  auto prepared = await(bench.executor, prepare_isolated_profile(*bench.engine, request));
  if (!prepared) {
    std::printf("our launch failed: %s\n", prepared.error().message.c_str());
    return std::nullopt;
  }
  const auto pid = prepared->browser_pid;
  auto bound = await(bench.executor,
                     bind_native_window(*bench.engine, session, std::nullopt, pid, bench.window_of(pid), std::nullopt));
  if (!bound) {
    std::printf("our bind failed: %s\n", bound.error().message.c_str());
    return std::nullopt;
  }
  return std::move(*bound);
}

// None, with the reason printed, when the X session does not start.
inline std::unique_ptr<BrowserBench> start_browser_bench() {
  auto bench = std::make_unique<BrowserBench>();
  auto started = quv::desktop::testing::X11Session::start();
  if (!started) {
    std::printf("no X session: %s\n", started.error().message.c_str());
    return nullptr;
  }
  bench->session = std::move(*started);
  ::setenv("DISPLAY", bench->session->display().c_str(), 1);
  ::setenv("QUV_DRIVER_BROWSER_PROFILE_ROOT", bench->root.path().c_str(), 1);
  auto port = quv::desktop::x11::X11Desktop::connect(bench->session->display());
  bench->platform = quv::browser::linux_platform::make_linux_browser_platform(
      {[port] { return std::shared_ptr<quv::desktop::DesktopPort>(port); }, bench->pool.executor(), {}});
  auto clock = time::steady_clock(bench->executor);
  bench->engine = std::make_unique<quv::browser::BrowserEngine>(
      bench->platform, clock, quv::browser::cdp::new_socket_registry(bench->executor, clock), bench->pool.executor());
  return bench;
}

}  // namespace velmoran::bench
