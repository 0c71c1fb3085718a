#pragma once

// The GTK fixture in a private X session for the driver's benchmarks that
// act on one of its elements: the desktop port and services over that
// session, a snapshot token for the element, and the start of the pyatspi
// peer that acts on the same element.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/loops.hpp"
#include "base/time.hpp"
#include "driver/desktop/services.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/snapshots/store.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "base/test_paths.hpp"

namespace velmoran::bench {

struct FixtureElement {
  std::unique_ptr<quv::desktop::testing::X11Session> session;
  pid_t pid = 0;
  std::shared_ptr<quv::desktop::x11::X11Desktop> port;
  velmoran::async::LoopPool loops{1};
  std::optional<quv::desktop::DesktopServices> desktop;
  std::shared_ptr<quv::snapshots::SnapshotStore> store = std::make_shared<quv::snapshots::SnapshotStore>("bench", nullptr);
  std::string token;
};

// The fixture titled `title` (with `extra` arguments) and the token of its
// element named `element`; none, with the reason printed, when any step fails.
inline std::unique_ptr<FixtureElement> start_fixture_element(const std::string& title, std::vector<std::string> extra,
                                                             const std::string& element) {
  auto f = std::make_unique<FixtureElement>();
  auto started = quv::desktop::testing::X11Session::start();
  if (!started) {
    std::printf("the desktop session did not start: %s\n", started.error().full().c_str());
    return nullptr;
  }
  f->session = std::move(*started);
  std::vector<std::string> argv{"/usr/bin/python3", ::velmoran::test_support::source_dir() + "/tests/fixtures/quv_fixture.py", "--title",
                                title};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto pid = f->session->launch(argv, {}, f->session->folder() / "fixture.out");
  const auto window = pid ? f->session->wait_for_window(*pid, title) : std::nullopt;
  if (!window) {
    std::printf("the fixture did not show its window\n");
    return nullptr;
  }
  f->pid = *pid;
  f->port = quv::desktop::x11::X11Desktop::connect(f->session->display());
  f->desktop.emplace(f->port, velmoran::time::steady_clock(f->loops.next()));
  f->token = quv::snapshots::testing::record_element_token(
      *f->store, *f->port, f->desktop->clock(), *pid, *window,
      [&](const quv::desktop::TreeElement& e) { return e.name == element; }, 150);
  if (f->token.empty()) {
    std::printf("the fixture's element %s was not found\n", element.c_str());
    return nullptr;
  }
  return f;
}

// A pyatspi script's first lines: `element` is the fixture's (process `pid`)
// element of `role` named `name`, and `time` is imported for the timing.
inline std::string pyatspi_element(pid_t pid, std::string_view role, std::string_view name) {
  return fmt::format(
      "import time, pyatspi\n"
      "def find():\n"
      "    for app in pyatspi.Registry.getDesktop(0):\n"
      "        if app and app.get_process_id() == {}:\n"
      "            return pyatspi.findDescendant(app, lambda x: x.getRoleName() == '{}' and x.name == '{}')\n"
      "element = find()\n",
      pid, role, name);
}

}  // namespace velmoran::bench
