#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/loops.hpp"
#include "base/time.hpp"
#include "driver/desktop/keyboard.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"

namespace quv::desktop::x11 {
namespace {

using namespace std::chrono_literals;
using testing::X11Session;

X11Session& session() {
  static std::unique_ptr<X11Session> s = [] {
    auto started = X11Session::start();
    if (!started) throw std::runtime_error(started.error().full());
    return std::move(*started);
  }();
  return *s;
}

std::string fixture_script() { return std::string(VELMORAN_SOURCE_DIR) + "/tests/fixtures/quv_fixture.py"; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string last_line_starting(const std::string& text, std::string_view prefix) {
  std::istringstream lines(text);
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    if (line.starts_with(prefix)) last = line;
  }
  return last;
}

struct Program {
  pid_t pid = 0;
  WindowId window = 0;
  std::filesystem::path output;
  [[nodiscard]] std::string said() const { return read_file(output); }
};

struct X11Input : ::testing::Test {
  velmoran::async::LoopPool loops{1};
  std::shared_ptr<X11Desktop> port = X11Desktop::connect(session().display());
  DesktopServices services{port, velmoran::time::steady_clock(loops.next())};

  Program launch(const std::vector<std::string>& argv, const std::string& name) {
    Program p;
    p.output = session().folder() / (name + ".out");
    auto pid = session().launch(argv, {}, p.output);
    if (!pid) throw std::runtime_error(pid.error().full());
    p.pid = *pid;
    auto window = session().wait_for_window(*pid);
    if (!window) throw std::runtime_error(argv.front() + " showed no window");
    p.window = *window;
    return p;
  }
  Program fixture(const std::string& name) {
    Program p = launch({"/usr/bin/python3", fixture_script(), "--title", name}, name);
    EXPECT_TRUE(velmoran::time::poll_until([&] { return p.said().find("ready\n") != std::string::npos; }, 30s));
    return p;
  }
  void bring_to_front(WindowId window) {
    port->request_foreground(window);
    ASSERT_TRUE(velmoran::time::poll_until(
        [&] { return port->foreground_window() == window && port->activation_processed(window); }, 10s));
  }
  std::string keymap() {
    auto dump = session().run({"xkbcomp", "-xkb", session().display(), "-"});
    return dump ? *dump : dump.error().full();
  }
};

TEST_F(X11Input, TextIsReadBeforeTheCallReturnsAndTheFrontComesBack) {
  Program xterm = launch({"xterm"}, "xterm-front");
  Program target = fixture("Typing Target");
  bring_to_front(xterm.window);
  const std::string layout = keymap();

  // A line break of each kind, a tab, a character off the layout (é is on
  // no US key) and one beyond the Basic Multilingual Plane.
  auto typed = deliver_text_foreground(services, target.window, "a\r\nb\tc\xF0\x9F\x98\x80\xC3\xA9");
  ASSERT_TRUE(typed) << typed.error().message();
  // Proven read: the effect is there when the call returns, without waiting.
  EXPECT_EQ(last_line_starting(target.said(), "text:"), "text:a\\nb\tc\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_TRUE(velmoran::time::poll_until([&] { return port->foreground_window() == xterm.window; }, 5s));
  EXPECT_EQ(keymap(), layout) << "the temporary keycodes were not given back";

  // A thousand characters, chunk by chunk.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += static_cast<char>('a' + i % 26);
  auto many = deliver_text_foreground(services, target.window, long_text);
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(last_line_starting(target.said(), "text:"),
            "text:a\\nb\tc\xF0\x9F\x98\x80\xC3\xA9" + long_text);
  session().stop(target.pid);
  session().stop(xterm.pid);
}

TEST_F(X11Input, KeysWithModifiersAndUnknownNames) {
  Program target = fixture("Key Target");
  auto saved = deliver_keys_foreground(services, target.window, "s", {"Ctrl"});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_NE(target.said().find("menu:Save\n"), std::string::npos);

  for (const char* name : {"pause", "f13", "page_down"}) {
    auto refused = deliver_keys_foreground(services, target.window, name, {});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), fmt::format("Unknown key: {}", name));
    EXPECT_FALSE(refused.error().not_restored);
  }
  session().stop(target.pid);
}

TEST_F(X11Input, AStoppedTargetIsReportedStalledAndKeepsTheFront) {
  Program xterm = launch({"xterm"}, "xterm-behind");
  Program target = fixture("Stopped Target");
  bring_to_front(target.window);
  bring_to_front(xterm.window);
  ASSERT_EQ(::kill(target.pid, SIGSTOP), 0);
  auto typed = deliver_text_foreground(services, target.window, std::string(40, 'x'));
  ::kill(target.pid, SIGCONT);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().not_restored, DeliveryTurn::Undrained);
  const std::string message = typed.error().message();
  EXPECT_TRUE(message.starts_with("text_delivery_stalled: the target did not read text units 1..16 of 40 within "
                                  "2000 ms; 0 earlier units were read."))
      << message;
  EXPECT_NE(message.find("did not answer _NET_WM_PING within 200 ms"), std::string::npos) << message;
  EXPECT_NE(message.find("Focus was not restored: the target window stays in front"), std::string::npos);
  EXPECT_EQ(port->foreground_window(), target.window);
  session().stop(target.pid);
  session().stop(xterm.pid);
}

TEST_F(X11Input, AClientWithoutPingSettles) {
  // xterm does not answer pings: its text is sent in one go and settles.
  const auto typed_file = session().folder() / "xterm-typed.txt";
  Program xterm = launch({"xterm", "-e", "sh", "-c", "stty -echo; head -n 1 > " + typed_file.string()}, "xterm-cat");
  auto typed = deliver_text_foreground(services, xterm.window, "hello there\n");
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_TRUE(velmoran::time::poll_until([&] { return read_file(typed_file) == "hello there\n"; }, 10s))
      << read_file(typed_file);
}

}  // namespace
}  // namespace quv::desktop::x11
