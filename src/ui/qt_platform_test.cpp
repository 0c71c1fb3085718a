#include "ui/qt_platform.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QWindow>

#include <chrono>
#include <filesystem>

#include "base/proc.hpp"
#include "ui/div.hpp"
#include "ui/testing/text_field.hpp"
#include "ui/text/test_fonts.hpp"
#include "base/test_paths.hpp"
#include "base/time.hpp"

namespace velmoran::ui {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// An X server of its own, and the smoke program's window on it.
class SmokeWindow {
 public:
  void start(bool capture_output) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    proc::SpawnOptions smoke_options = options_;
    smoke_options.pipe_output = capture_output;
    auto smoke = proc::Child::spawn({smoke_program()}, smoke_options);
    ASSERT_TRUE(smoke.has_value()) << smoke.error().full();
    smoke_ = std::move(*smoke);
    if (capture_output) output_ = smoke_->take_output();

    auto found = proc::run_capture({"xdotool", "search", "--sync", "--pid", std::to_string(smoke_->pid())}, 30s, options_);
    ASSERT_TRUE(found.has_value()) << found.error().full();
    ASSERT_EQ(found->exit_code, 0) << found->output;
    id_ = found->output.substr(0, found->output.find('\n'));
    ASSERT_FALSE(id_.empty());
  }

  // Just the X server; programs run with run() see it.
  void start_server() {
    // The server picks a free display and writes its number, so parallel
    // runs and a display left behind by an earlier run never collide.
    proc::SpawnOptions xvfb_options;
    xvfb_options.pipe_output = true;
    xvfb_options.pipe_error = true;
    auto xvfb = proc::Child::spawn({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                   xvfb_options);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error().full();
    xvfb_ = std::move(*xvfb);
    xvfb_output_ = xvfb_->take_output();
    std::string digits;
    for (char c; digits.empty() || digits.back() != '\n';) {
      pollfd p{xvfb_output_.get(), POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 30000), 0) << "Xvfb did not start";
      ASSERT_EQ(::read(xvfb_output_.get(), &c, 1), 1) << "Xvfb did not start";
      digits += c;
    }
    const std::string name = ":" + digits.substr(0, digits.size() - 1);

    std::vector<std::string> env = proc::current_environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY=") || e.starts_with("QT_QPA_PLATFORM="); });
    env.push_back("DISPLAY=" + name);
    env.push_back("QT_QPA_PLATFORM=xcb");
    options_.env = env;
    // A layout with é on a key of its own: without one xdotool maps a spare
    // key for it just before typing, which a busy client can miss.
    ASSERT_EQ(run({"setxkbmap", "fr"}).exit_code, 0);
  }

  [[nodiscard]] static std::string smoke_program() { return ::velmoran::test_support::binary_dir() + "/src/velmoran_ui_smoke"; }

  ~SmokeWindow() {
    if (smoke_) smoke_->kill_group(SIGTERM), smoke_->wait();
    if (xvfb_) xvfb_->kill_group(SIGTERM), xvfb_->wait();
  }

  QImage screenshot() {
    const stdfs::path shot = stdfs::temp_directory_path() / ("velmoran_ui_smoke_" + std::to_string(getpid()) + ".png");
    QImage image;
    if (run({"import", "-window", id_, shot.string()}).exit_code == 0) image.load(QString::fromStdString(shot.string()));
    stdfs::remove(shot);
    return image;
  }

  // A screenshot once the first frame shows the pill, however long a loaded
  // machine takes to draw it.
  QImage first_frame() {
    QImage image;
    time::poll_until(
        [&] {
          image = screenshot();
          return !image.isNull() && image.pixelColor(60, 40) == QColor(0x3a, 0x7b, 0xd5);
        },
        60s, 200ms);
    return image;
  }

  proc::Captured run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 30s) {
    auto done = proc::run_capture(argv, timeout, options_);
    EXPECT_TRUE(done.has_value()) << done.error().full();
    return done ? *done : proc::Captured{1, {}, {}};
  }
  [[nodiscard]] const std::string& id() const { return id_; }

  // Reads the program's output until a line reads `expected`; what came meanwhile goes to `seen`.
  bool wait_for_line(const std::string& expected, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        seen += line + "\n";
        if (line == expected) return true;
      }
      pollfd p{output_.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[512];
      const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
      if (got <= 0) return false;
      pending_.append(buffer, std::size_t(got));
    }
    return false;
  }

 private:
  std::optional<proc::Child> xvfb_, smoke_;
  proc::SpawnOptions options_;
  proc::Fd output_, xvfb_output_;
  std::string id_, pending_;
};

// Opens the smoke program's window on an X server of its own, finds it by
// pid and takes a screenshot of it.
TEST(QtPlatformSmoke, ARealWindowDrawsUnderXvfb) {
  SmokeWindow smoke;
  ASSERT_NO_FATAL_FAILURE(smoke.start(false));
  QImage image = smoke.first_frame();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 400);
  EXPECT_EQ(image.height(), 300);
  EXPECT_EQ(image.pixelColor(5, 5), QColor(0xe8, 0xeb, 0xf0)) << "background";
  EXPECT_EQ(image.pixelColor(60, 40), QColor(0x3a, 0x7b, 0xd5)) << "the pill";
}

// Keys typed by xdotool through the X server and Qt's xcb platform reach
// the focused field as text, and ctrl+a as its bound action.
TEST(QtPlatformSmoke, TypedTextAndShortcutsReachTheFocusedField) {
  SmokeWindow smoke;
  ASSERT_NO_FATAL_FAILURE(smoke.start(true));
  ASSERT_FALSE(smoke.first_frame().isNull());
  ASSERT_EQ(smoke.run({"xdotool", "windowfocus", "--sync", smoke.id()}).exit_code, 0);
  std::string seen;
  ASSERT_EQ(smoke.run({"xdotool", "type", "--delay", "40", "h\u00e9llo w"}).exit_code, 0);
  EXPECT_TRUE(smoke.wait_for_line("field h\u00e9llo w 8 8", seen)) << seen;
  ASSERT_EQ(smoke.run({"xdotool", "key", "ctrl+a"}).exit_code, 0);
  EXPECT_TRUE(smoke.wait_for_line("field h\u00e9llo w 0 8", seen)) << seen;
  ASSERT_EQ(smoke.run({"xdotool", "type", "--delay", "40", "X!"}).exit_code, 0);
  EXPECT_TRUE(smoke.wait_for_line("field X! 2 2", seen)) << seen;

  // And the window draws what was typed: glyphs right of the caret's first place.
  int inked = 0;
  time::poll_until(
      [&] {
        const QImage shot = smoke.screenshot();
        for (int y = 74; !shot.isNull() && y < 94; ++y) {
          for (int x = 24; x < 60; ++x) inked += shot.pixelColor(x, y).lightness() < 128;
        }
        return inked > 0;
      },
      60s, 100ms);
  EXPECT_GT(inked, 0) << "the field shows no text";
}

// Assistive technology's view of the smoke window over AT-SPI, read by
// pyatspi in a D-Bus session of its own: the button and the field by role
// and name where they are drawn, the text typed into the field, and the
// events of its focus, its text and the rows a scroll brings and takes.
TEST(QtPlatformSmoke, AtSpiSeesTheButtonAndTheFieldWithItsText) {
  SmokeWindow smoke;
  ASSERT_NO_FATAL_FAILURE(smoke.start_server());
  const std::string probe = ::velmoran::test_support::source_dir() + "/src/ui/testing/atspi_probe.py";
  const auto read = smoke.run({"env", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "dbus-run-session", "--", "/usr/bin/python3",
                               probe, "velmoran ui smoke", "--type", "hi", "--scroll", "200,250", "--",
                               SmokeWindow::smoke_program()},
                              90s);
  ASSERT_EQ(read.exit_code, 0) << read.output << read.error;
  EXPECT_NE(read.output.find("1\tpush button\tSend\t20 108 80 28\n"), std::string::npos) << read.output;
  EXPECT_NE(read.output.find("1\ttext\tfield\t20 72 300 24\thi\n"), std::string::npos) << read.output;
  EXPECT_NE(read.output.find("event\tobject:state-changed:focused\tfield\t1\t"), std::string::npos) << read.output;
  // Only what was typed since the last frame, where it went.
  std::string inserted;
  const std::string insert = "event\tobject:text-changed:insert\tfield\t";
  for (std::size_t at = read.output.find(insert); at != std::string::npos; at = read.output.find(insert, at + 1)) {
    const std::size_t offset = at + insert.size(), tab = read.output.find('\t', offset);
    EXPECT_EQ(read.output.substr(offset, tab - offset), std::to_string(inserted.size())) << read.output;
    inserted += read.output.substr(tab + 1, read.output.find('\n', tab) - tab - 1);
  }
  EXPECT_EQ(inserted, "hi") << read.output;
  // The list scrolled: rows gone are removed from the window, and rows
  // below the first six shown are added to it.
  EXPECT_NE(read.output.find("event\tobject:children-changed:remove\tvelmoran ui smoke\t"), std::string::npos)
      << read.output;
  bool row_added = false;
  const std::string add = "event\tobject:children-changed:add\tvelmoran ui smoke\t";
  for (std::size_t at = read.output.find(add); at != std::string::npos; at = read.output.find(add, at + 1)) {
    const std::string line = read.output.substr(at, read.output.find('\n', at) - at);
    const std::size_t row = line.find("\trow ");
    row_added = row_added || (row != std::string::npos && std::stoi(line.substr(row + 5)) >= 6);
  }
  EXPECT_TRUE(row_added) << read.output;
}

struct Form {
  Entity<testing::TextField> field;
  AnyElement render(Window&, Context<Form>&) { return div().size_full().p(px(10)).child(AnyView(field)); }
};

// Qt's key and input-method events, and its input-method queries, in a
// window of the Qt platform (offscreen).
TEST(QtPlatform, KeysInputMethodEventsAndQueriesReachTheFocusedField) {
  text::test::pin_fontconfig();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "velmoran-qt-test";
  static char* argv[] = {name, nullptr};
  App app(std::make_unique<QtPlatform>(argc, argv));
  std::vector<KeyBinding> keys;
  keys.push_back(*KeyBinding::load("secondary-a", testing::SelectAll{}, "Field"));
  app.bind_keys(std::move(keys));
  std::vector<std::string> typed;
  auto observer = app.observe_keystrokes([&](const KeystrokeEvent& e, Window&, App&) { typed.push_back(e.keystroke.text()); });
  auto field = app.new_entity<testing::TextField>([](Context<testing::TextField>& c) {
    return testing::TextField(c.app().focus_handle());
  });
  auto handle = app.open_window(WindowOptions{.title = "ime test", .bounds = Bounds{{0, 0}, {300, 100}}},
                                [field](Window&, App& a) { return AnyView(a.insert_entity(Form{field})); });
  ASSERT_TRUE(handle);
  Window& window = *app.window(*handle);
  window.focus(app.read(field).focus_handle());
  window.draw();
  QWindow* qwindow = nullptr;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w->title() == "ime test") qwindow = w;
  }
  ASSERT_NE(qwindow, nullptr);
  auto send = [&](QEvent& e) { QCoreApplication::sendEvent(qwindow, &e); };

  QKeyEvent k(QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, "k");
  send(k);
  EXPECT_EQ(app.read(field).text(), "k");

  QInputMethodEvent preedit("a", {QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, 1, 1)});
  send(preedit);
  EXPECT_EQ(app.read(field).text(), "ka");
  EXPECT_EQ(app.read(field).marked(), (std::pair<std::size_t, std::size_t>{1, 2}));
  window.draw();

  QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImCursorRectangle | Qt::ImSurroundingText | Qt::ImCursorPosition);
  send(query);
  EXPECT_TRUE(query.value(Qt::ImEnabled).toBool());
  EXPECT_EQ(query.value(Qt::ImSurroundingText).toString(), "ka");
  EXPECT_EQ(query.value(Qt::ImCursorPosition).toInt(), 2);
  const auto caret = window.input_handler().bounds_for_range({2, 2});
  ASSERT_TRUE(caret);
  EXPECT_FLOAT_EQ(float(query.value(Qt::ImCursorRectangle).toRectF().x()), caret->left());
  EXPECT_GT(caret->left(), 10.f);

  QInputMethodEvent commit;
  commit.setCommitString("\u304b");  // か replaces the preedit
  send(commit);
  EXPECT_EQ(app.read(field).text(), "k\u304b");
  EXPECT_FALSE(app.read(field).marked());

  // The input method moves the selection in UTF-16 units, backwards too.
  QInputMethodEvent select("", {QInputMethodEvent::Attribute(QInputMethodEvent::Selection, 2, -1, QVariant())});
  send(select);
  EXPECT_EQ(app.read(field).selection(), (std::pair<std::size_t, std::size_t>{1, 4}));
  EXPECT_EQ(app.read(field).text(), "k\u304b");

  QKeyEvent select_all(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, "\x01");
  send(select_all);
  EXPECT_EQ(app.read(field).selection(), (std::pair<std::size_t, std::size_t>{0, 4}));
  EXPECT_EQ(app.read(field).text(), "k\u304b");  // bound: nothing typed

  // A shifted symbol names itself; control characters type nothing.
  QKeyEvent plus(QEvent::KeyPress, Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier, "+");
  send(plus);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::ShiftModifier, "\r");
  send(enter);
  EXPECT_EQ(typed, (std::vector<std::string>{"k", "ctrl-a", "ctrl-+", "shift-enter"}));
  EXPECT_EQ(app.read(field).text(), "k\u304b");

  window.blur();
  window.draw();
  QInputMethodQueryEvent unfocused(Qt::ImEnabled);
  send(unfocused);
  EXPECT_FALSE(unfocused.value(Qt::ImEnabled).toBool());
}

}  // namespace
}  // namespace velmoran::ui
