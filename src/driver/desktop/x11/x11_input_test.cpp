#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/loops.hpp"
#include "base/time.hpp"
#include "driver/desktop/ax_input.hpp"
#include "driver/desktop/keyboard.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/mouse.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "base/test_paths.hpp"

namespace quv::desktop::x11 {
namespace {

using namespace std::chrono_literals;
using testing::X11Session;

X11Session& session() { return X11Session::shared(); }

std::string fixture_script() { return ::velmoran::test_support::source_dir() + "/tests/fixtures/quv_fixture.py"; }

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
  Program fixture(const std::string& name, std::vector<std::string> flags = {}) {
    std::vector<std::string> command{"/usr/bin/python3", fixture_script(), "--title", name};
    command.insert(command.end(), flags.begin(), flags.end());
    Program p = launch(command, name);
    EXPECT_TRUE(velmoran::time::poll_until([&] { return p.said().find("ready\n") != std::string::npos; }, 30s));
    return p;
  }
  void bring_to_front(WindowId window) {
    // Asked again while waiting: a window that just appeared may still take
    // the front once the window manager has placed it.
    ASSERT_TRUE(velmoran::time::poll_until(
        [&] {
          if (port->foreground_window() == window && port->activation_processed(window)) return true;
          port->request_foreground(window);
          return false;
        },
        10s, 50ms))
        << fmt::format("0x{:x} did not come to the front: active 0x{:x}, focused {}", window,
                       port->foreground_window().value_or(0), port->activation_processed(window));
  }
  // Where the fixture's widget lies on the screen.
  ScreenRect widget(const Program& p, const std::string& name) {
    const std::string line = last_line_starting(p.said(), "at:" + name + ":");
    ScreenRect r;
    EXPECT_EQ(std::sscanf(line.c_str() + name.size() + 4, "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height), 4) << line;
    const auto outer = port->window_rect(p.window);
    const auto frame = port->frame_extents(p.window);
    EXPECT_TRUE(outer && frame);
    r.x += outer->left + frame->left;
    r.y += outer->top + frame->top;
    return r;
  }
  int slider_value(const Program& p) {
    const std::string line = last_line_starting(p.said(), "slider:");
    return line.empty() ? 20 : std::stoi(line.substr(7));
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
  EXPECT_TRUE(velmoran::time::poll_until([&] { return port->foreground_window() == xterm.window; }, 30s));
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
  // Characters that no key of the table stands for arrive as typed text,
  // one off the layout too.
  for (const char* c : {"!", "\xC3\xA9"}) {
    auto typed = deliver_keys_foreground(services, target.window, c, {});
    ASSERT_TRUE(typed) << c << ": " << typed.error().message();
  }
  EXPECT_EQ(last_line_starting(target.said(), "text:"), "text:!\xC3\xA9");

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
  EXPECT_EQ(typed.error().not_restored, DeliveryTurn::inserted_unread);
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

TEST_F(X11Input, ClicksDragsAndWheelReachTheWidgets) {
  Program xterm = launch({"xterm"}, "xterm-mouse");
  Program target = fixture("Mouse Target");
  bring_to_front(xterm.window);

  const ScreenRect ok = widget(target, "ok");
  auto clicked = foreground_click(services, target.window, ok.x + ok.width / 2, ok.y + ok.height / 2, 1, "left", {},
                                  ForegroundClickMode::activate_exact_target);
  ASSERT_TRUE(clicked) << clicked.error().full();
  EXPECT_TRUE(velmoran::time::poll_until([&] { return target.said().find("button:OK\n") != std::string::npos; }, 30s));
  EXPECT_EQ(port->foreground_window(), target.window);

  const ScreenRect slider = widget(target, "slider");
  const std::int32_t row = slider.y + slider.height / 2;
  auto dragged = foreground_drag(services, target.window, {slider.x + slider.width / 5, row},
                                 {slider.x + slider.width * 4 / 5, row}, 200, 10, "left", {}, true);
  ASSERT_TRUE(dragged) << dragged.error().full();
  EXPECT_TRUE(velmoran::time::poll_until([&] { return slider_value(target) >= 60; }, 30s)) << slider_value(target);

  const int before = slider_value(target);
  auto scrolled = foreground_scroll(services, target.window, slider.x + slider.width / 2, row, -3, false);
  ASSERT_TRUE(scrolled) << scrolled.error().full();
  EXPECT_TRUE(velmoran::time::poll_until([&] { return slider_value(target) != before; }, 30s));

  // No button stays pressed: a second click still clicks.
  auto again = foreground_click(services, target.window, ok.x + 2, ok.y + 2, 1, "left", {"ctrl"},
                                ForegroundClickMode::activate_exact_target_keep_cursor);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] {
        const std::string said = target.said();
        return said.find("button:OK\n") != said.rfind("button:OK\n");
      },
      5s));

  // The frame around the client area.
  const auto outer = port->window_rect(target.window);
  const auto frame = port->frame_extents(target.window);
  ASSERT_TRUE(outer && frame);
  EXPECT_EQ(window_frame_part(services, target.window, (outer->left + outer->right) / 2, outer->top + frame->top / 2),
            "caption / title bar");
  EXPECT_EQ(window_frame_part(services, target.window, ok.x + 1, ok.y + 1), std::nullopt);
  session().stop(target.pid);
  session().stop(xterm.pid);
}

TEST_F(X11Input, BackgroundActionsGoThroughAccessibilityAlone) {
  Program xterm = launch({"xterm"}, "xterm-background");
  Program target = fixture("Background Target", {"--hinted"});
  bring_to_front(xterm.window);
  const auto pointer = port->pointer_position();

  // The accelerator of an item in a menu that is not open.
  auto saved = invoke_accelerator(services, target.window, "s", {"ctrl"});
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_TRUE(saved->invoked);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return target.said().find("menu:Save\n") != std::string::npos; }, 30s));
  auto unknown = invoke_accelerator(services, target.window, "q", {"ctrl"});
  ASSERT_TRUE(unknown) << unknown.error().full();
  EXPECT_FALSE(unknown->invoked);
  EXPECT_GT(unknown->scanned, 0u);
  // A button that binds no key but names its accelerator.
  auto applied = invoke_accelerator(services, target.window, "j", {"control"});
  ASSERT_TRUE(applied) << applied.error().full();
  EXPECT_TRUE(applied->invoked);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return target.said().find("button:Apply\n") != std::string::npos; }, 30s));

  // Text at the caret of the focused text view.
  auto field = port->focused_editable(target.window);
  ASSERT_TRUE(field && *field);
  auto typed = port->insert_text_at_caret(**field, "quiet \xC3\xA9");
  ASSERT_TRUE(typed) << typed.error().full();
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] { return last_line_starting(target.said(), "text:") == "text:quiet \xC3\xA9"; }, 30s))
      << target.said();

  // Neither the front nor the pointer moved.
  EXPECT_EQ(port->foreground_window(), xterm.window);
  EXPECT_EQ(port->pointer_position(), pointer);

  // The OK button of a dialog, by a point inside it.
  auto dialog_pid = session().launch({"zenity", "--info", "--title", "Hit", "--text", "Press OK"});
  ASSERT_TRUE(dialog_pid);
  const auto dialog = session().wait_for_window(*dialog_pid);
  ASSERT_TRUE(dialog);
  std::optional<TreeElement> ok;
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        WalkBudget budget{.time_limit = 10s, .timeout_ms = 10000, .max_nodes = 5000};
        for (auto& e : fetch_uia_tree(*port, services.clock(), *dialog, std::nullopt, 25, budget).elements) {
          if (e.name == "OK" && e.index && e.has_rect) ok = e;
        }
        return ok.has_value();
      },
      30s, 100ms));
  auto pressed = invoke_at_point(services, *dialog, ok->left + 2, ok->top + 2);
  ASSERT_TRUE(pressed) << pressed.error().full();
  EXPECT_TRUE(velmoran::time::poll_until([&] { return !port->window_exists(*dialog); }, 10s));
  session().stop(target.pid);
  session().stop(xterm.pid);
}

// The keys held down on the display, as X reports them (32 bytes of bits).
std::vector<std::uint8_t> keys_down(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
  std::vector<std::uint8_t> out(reply ? reply->keys : nullptr, reply ? reply->keys + 32 : nullptr);
  std::free(reply);
  xcb_disconnect(c);
  return out;
}

TEST_F(X11Input, ACrashMidDeliveryReleasesKeysAndKeycodes) {
  Program target = fixture("Crash Target");
  const std::string layout = keymap();
  const std::vector<std::uint8_t> none(32, 0);
  ASSERT_EQ(keys_down(session().display()), none);

  const pid_t child = ::fork();
  if (child == 0) {
    // Shift held and a character off the layout pressed on a keycode of
    // its own, then a crash before either is let go.
    auto own = X11Desktop::connect(session().display());
    auto input = own->attach_input(target.window);
    if (!input) ::_exit(2);
    const std::array held{InputEvent::key(0xffe1, 0x10, true), InputEvent::key(character_keysym(0x263a), 0, true)};
    if ((*input)->send(held) != held.size()) ::_exit(3);
    if (keys_down(session().display()) == std::vector<std::uint8_t>(32, 0)) ::_exit(4);
    ::raise(SIGSEGV);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The child died only once the server had taken its release in.
  EXPECT_EQ(keys_down(session().display()), none);
  EXPECT_EQ(keymap(), layout) << "the temporary keycode was not emptied";
  session().stop(target.pid);
}

TEST_F(X11Input, BackgroundPostingIsRefusedOnX11) {
  auto click = background_click(services, 0x1234);
  ASSERT_FALSE(click);
  EXPECT_EQ(click.error().message.substr(0, 60), "background_unavailable: window 0x1234 drops mouse_click inpu");
  EXPECT_EQ(deliver_keys_background(services, 0x1234, "s", {"ctrl"}).error().message.substr(0, 59),
            "background_unavailable: window 0x1234 drops key_combo input");
  EXPECT_EQ(deliver_keys_background(services, 0x1234, "pause", {}).error().message, "Unknown key: pause");
}

}  // namespace
}  // namespace quv::desktop::x11
