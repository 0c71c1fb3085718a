#pragma once

// A Linux browser platform over a private X session for the tests, with a
// browser engine on it: the driver launches real Chromium windows there.

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "base/test_tmpdir.hpp"
#include "driver/browser/browser_test_support.hpp"
#include "driver/browser/cdp/registry.hpp"
#include "driver/browser/engine.hpp"
#include "driver/browser/linux/linux_platform.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/tools.hpp"
#include "driver/browser/validation.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"

namespace quv::browser::testing {

namespace stdfs = std::filesystem;
using desktop::testing::X11Session;
using velmoran::test_support::TempDir;

// Polls `check` every 100 ms for up to 20 s; whether it held.
inline bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 200; ++i) {
    if (check()) return true;
    ::usleep(100000);
  }
  return false;
}

inline X11Session& session() {
  static X11Session& s = [&]() -> X11Session& {
    auto& made = X11Session::shared();
    ::setenv("DISPLAY", made.display().c_str(), 1);
    return made;
  }();
  return s;
}

struct Rig {
  // First, so that it goes last, after every browser of the rig.
  TempDir scratch{"quv-rig-XXXXXX"};
  std::optional<ScopedVariable> tmpdir;
  explicit Rig(std::vector<stdfs::path> policy_dirs = {}, std::shared_ptr<velmoran::time::Clock> given = nullptr) {
    session();
    // The browsers the platform launches take our environment. Set only
    // once the shared session runs: its folder must outlive the rig.
    tmpdir.emplace("TMPDIR", velmoran::test_support::own_tmpdir(scratch.path()).string());
    auto port = desktop::x11::X11Desktop::connect(session().display());
    platform = linux_platform::make_linux_browser_platform(
        {[port] { return std::shared_ptr<desktop::DesktopPort>(port); }, pool.executor(), std::move(policy_dirs)});
    clock = given ? given : velmoran::time::steady_clock(io.get_executor());
    engine = std::make_shared<BrowserEngine>(platform, clock, cdp::new_socket_registry(io.get_executor(), clock),
                                             pool.executor());
  }
  boost::asio::io_context io;
  velmoran::async::WorkerPool pool{2};
  BrowserPlatformRef platform;
  std::shared_ptr<velmoran::time::Clock> clock;
  std::shared_ptr<BrowserEngine> engine;
  TempDir root;
  ScopedVariable env{"QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string()};

  BrowserResult<PrepareOutcome> prepare(ProfileMode mode, std::optional<std::string> name, std::string key = "s1") {
    PrepareRequest r;
    r.session_key = std::move(key);
    r.allow_launch = true;
    r.profile = PrepareProfile{mode, std::move(name)};
    return run(io, prepare_isolated_profile(*engine, std::move(r)));
  }
  // A launched isolated Chromium window, bound for session "s1", its first
  // tab validated; throws what failed.
  struct BoundTab {
    std::int64_t pid = 0;
    std::uint64_t window = 0;
    std::string target, tab, page_session, cdp_target;
    cdp::CdpSocketRef socket;
  };
  BoundTab launch_and_bind() {
    auto prepared = prepare(ProfileMode::isolated_new, std::nullopt);
    if (!prepared) throw std::runtime_error(prepared.error().message);
    BoundTab out;
    out.pid = prepared->browser_pid;
    out.window = window_of(out.pid);
    auto bound = run(io, bind_native_window(*engine, "s1", std::nullopt, out.pid, out.window, std::nullopt));
    if (!bound) throw std::runtime_error(bound.error().message);
    out.target = bound->target_id;
    out.tab = bound->tabs[0].first;
    auto valid = run(io, validate_browser_binding(*engine, "s1", out.target, out.tab, nullptr));
    if (!valid) throw std::runtime_error(valid.error().message);
    out.socket = valid->socket;
    out.page_session = valid->session_id;
    out.cdp_target = valid->tab.cdp_target_id;
    return out;
  }
  std::uint64_t window_of(std::int64_t pid, int width = 900) {
    // The browser window, not the 10 by 10 client leader.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ids = session().run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
      std::istringstream in(ids ? *ids : "");
      for (std::string id; in >> id;) {
        auto info = session().run({"xwininfo", "-id", id});
        if (info && info->find("Width: " + std::to_string(width)) != std::string::npos) return std::stoull(id);
      }
      ::usleep(100000);
    }
    return 0;
  }
};

}  // namespace quv::browser::testing
